/*
 * Builds the log filter's window, fills it with start values and runs the filter when asked. The
 * constructor creates and wires the controls, then OnInitDialog fills them from the installation
 * path and the recent files in the key store. Processing reads everything back from the controls,
 * so they are the only state between clicks: names are resolved and checked first, then both files
 * are opened and handed to FilterLines. Viewing uses the same name rules, so it opens the file
 * that processing would read or write. Refusals appear in the status line or in a message box.
 */
#include "tools/logrd/kv_log_rd_dlg.h"

#include "basui/comm_handler.h"
#include "basui/ui/whole_combo_entries.h"
#include "tools/common/file_case.h"
#include "tools/logrd/recent_files.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstdio>

#include <strings.h>
#include <sys/stat.h>

namespace kvn::logrd {
namespace {

// The position is the link: entry i labels m_types[i], whose state goes to types[i] of the filter
// options. Reordering the texts alone would make a box select another record type.
const char* const kTypeTexts[8] = {"Priority", "Errors", "Warnings", "Info",
                                   "Fn entries", "Fn exits", "Trace", "State"};
// The programs' logs as the installation names them in its logs folder:
// the server's, the client's, the service host's and the service manager's.
const char* const kLogNames[4] = {"kvserver.log", "kvclient.log", "kvsvc.log", "kvsvcmgr.log"};
// Has no folder on purpose, so OutputPath can put it beside whichever input is chosen.
const char* const kOutputName = "KvLogOut.Log";

const char* const kHelpText =
    "Use KvLogRd to filter lines from an input ZYRMO KV log file,\n"
    "creating a smaller output log file.  Steps:\n\n"
    "- Select input log file to process and output file location.\n"
    "- Check the desired record types to extract from the input log.\n"
    "- Optionally specify search text to filter within record types.\n"
    "- Press the 'Process' button to create the output log file.\n"
    "- Press either 'View' button to display the input or output log.";

// Q and S convert with the local 8-bit encoding in both directions, so a file name goes from disk
// to control and back in one encoding.
QString Q(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }
std::string S(const QString& s) { return s.toLocal8Bit().toStdString(); }

// stat follows symbolic links, so a link whose target is gone counts as not existing.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A name as it exists on disk: the same path, or its last part in another
// letter case.
std::string Resolve(const std::string& name) {
    // When nothing matches, the name comes back unchanged. A result is therefore no proof that the
    // file exists, and callers test that themselves.
    std::string found;
    if (kvn::tools::FindPathIgnoringCase(name, found)) return found;
    return name;
}

// Compares whole entries. The caller picks the case rule: recent files are matched exactly, a
// browsed file without regard to case.
bool InList(const QComboBox* box, const QString& text, Qt::CaseSensitivity cs) {
    for (int i = 0; i < box->count(); ++i) {
        if (box->itemText(i).compare(text, cs) == 0) return true;
    }
    return false;
}

} // namespace

// Widgets are created without a parent; adding them to the grid hands them to the dialog, which
// then deletes them.
CKvLogRdDlg::CKvLogRdDlg(KeyStore& store, QWidget* parent) : QDialog(parent), m_store(store) {
    setWindowTitle("KvLogRd");
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(230, 245, 230));
    setPalette(pal);
    setAutoFillBackground(true);

    auto* grid = new QGridLayout(this);
    int row = 0;
    grid->addWidget(new QLabel("Input File Name:"), row, 0);
    m_input = new QComboBox;
    m_input->setEditable(true);
    m_input->setInsertPolicy(QComboBox::InsertAlphabetically);
    KeepComboEntriesWhole(m_input);
    grid->addWidget(m_input, row, 1, 1, 4);
    auto* browse = new QPushButton("Browse...");
    auto* viewIn = new QPushButton("View");
    grid->addWidget(browse, row, 5);
    grid->addWidget(viewIn, row, 6);
    ++row;
    grid->addWidget(new QLabel("Output File Name:"), row, 0);
    m_output = new QComboBox;
    m_output->setEditable(true);
    m_output->setInsertPolicy(QComboBox::InsertAlphabetically);
    KeepComboEntriesWhole(m_output);
    grid->addWidget(m_output, row, 1, 1, 4);
    auto* viewOut = new QPushButton("View");
    grid->addWidget(viewOut, row, 6);
    ++row;
    grid->addWidget(new QLabel("Filters:"), row, 0);
    // Two rows of four: i = 5, "Fn exits", lands in the second row (5 / 4 = 1) at grid column 2 (1
    // + 5 % 4).
    for (int i = 0; i < 8; ++i) {
        m_types[i] = new QCheckBox(kTypeTexts[i]);
        grid->addWidget(m_types[i], row + i / 4, 1 + i % 4);
    }
    row += 2;
    grid->addWidget(new QLabel("Checked, containing key:"), row, 1, 1, 2);
    // All four fields must exist before the rows below place them. Key 0 belongs to the checked
    // types, key 1 to Any, and keys 2 and 3 to the two And/Or rows.
    for (auto& key : m_keys) key = new QLineEdit;
    grid->addWidget(m_keys[0], row, 3, 1, 4);
    ++row;
    m_any = new QCheckBox("Any, containing key:");
    grid->addWidget(m_any, row, 1, 1, 2);
    grid->addWidget(m_keys[1], row, 3, 1, 4);
    ++row;
    auto* editor = new QGroupBox("Editor");
    auto* editorLayout = new QVBoxLayout(editor);
    m_notePad = new QRadioButton("NotePad");
    m_textPad = new QRadioButton("TextPad");
    editorLayout->addWidget(m_notePad);
    editorLayout->addWidget(m_textPad);
    // Spans two rows, so both And/Or pairs sit to its right.
    grid->addWidget(editor, row, 1, 2, 1);
    m_firstAnd = new QRadioButton("And:");
    m_firstOr = new QRadioButton("Or:");
    m_secondAnd = new QRadioButton("And:");
    m_secondOr = new QRadioButton("Or:");
    // Radio buttons with the same parent exclude each other, and these four share the dialog.
    // Without a group for each pair, choosing in the second would clear the choice in the first.
    for (auto [a, b] : {std::pair{m_firstAnd, m_firstOr}, std::pair{m_secondAnd, m_secondOr}}) {
        auto* group = new QButtonGroup(this);
        group->addButton(a);
        group->addButton(b);
    }
    auto* pair1 = new QHBoxLayout;
    pair1->addWidget(m_firstAnd);
    pair1->addWidget(m_firstOr);
    grid->addLayout(pair1, row, 2);
    grid->addWidget(m_keys[2], row, 3, 1, 4);
    ++row;
    auto* pair2 = new QHBoxLayout;
    pair2->addWidget(m_secondAnd);
    pair2->addWidget(m_secondOr);
    grid->addLayout(pair2, row, 2);
    grid->addWidget(m_keys[3], row, 3, 1, 4);
    ++row;
    grid->addWidget(new QLabel("Status:"), row, 0);
    m_status = new QLabel;
    grid->addWidget(m_status, row, 1, 1, 6);
    ++row;
    m_process = new QPushButton("Process");
    m_process->setDefault(true);
    auto* close = new QPushButton("Close");
    auto* help = new QPushButton("Help");
    grid->addWidget(m_process, row, 0);
    grid->addWidget(close, row, 1);
    grid->addWidget(help, row, 6);

    connect(m_process, &QPushButton::clicked, this, &CKvLogRdDlg::OnProcess);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, &CKvLogRdDlg::OnHelp);
    connect(browse, &QPushButton::clicked, this, &CKvLogRdDlg::OnBrowse);
    connect(viewIn, &QPushButton::clicked, this, &CKvLogRdDlg::OnViewInput);
    connect(viewOut, &QPushButton::clicked, this, &CKvLogRdDlg::OnViewOutput);
    // Must stay last, since it writes into the controls created above.
    OnInitDialog();
}

void CKvLogRdDlg::OnInitDialog() {
    // The installation's logs, the server's first; without an installation
    // the plain names, found in the current folder.
    std::string install;
    // Stands only if no installation path is stored or the stored one is empty.
    QString input = kLogNames[0];
    if (m_store.GetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, install) &&
        !install.empty()) {
        // Accepts the path with or without a closing slash: "/opt/kv" and "/opt/kv/" both give
        // "/opt/kv/logs/".
        const std::string logs = install + (install.back() == '/' ? "logs/" : "/logs/");
        for (const char* name : kLogNames) m_input->addItem(Q(Resolve(logs + name)));
        input = Q(Resolve(logs + kLogNames[0]));
        m_output->addItem(Q(logs + kOutputName));
    } else {
        for (const char* name : kLogNames) m_input->addItem(name);
    }
    RecentFiles recent(m_store);
    for (const std::string& name : recent.Load()) {
        // Case counts here, because two paths differing only in case can be two files.
        if (!InList(m_input, Q(name), Qt::CaseSensitive)) m_input->addItem(Q(name));
    }
    // Sorting may put another entry first, so the shown text is set afterwards and the server's
    // log stays the start value.
    m_input->model()->sort(0);
    m_input->setEditText(input);
    // The output goes beside the input (a name without a folder, see
    // OutputPath).
    m_output->addItem(kOutputName);
    m_output->model()->sort(0);
    // Shows the plain name, not the full path added above, so the output follows the input when
    // the user picks another one.
    m_output->setEditText(kOutputName);
    // Only a preset: the Any box stays unchecked.
    m_keys[1]->setText("msgid");
    SetStatus("Ready");
    m_types[1]->setChecked(true);
    m_firstAnd->setChecked(true);
    m_secondAnd->setChecked(true);
    m_notePad->setChecked(true);
}

// With input "/a/in.log", "out.log" becomes "/a/out.log", while "x/out.log" stays as given. Input
// "in.log" has no folder to lend, so the name stays plain. An empty output stays empty, which lets
// OnProcess refuse it instead of taking the folder for a file.
std::string CKvLogRdDlg::OutputPath(const std::string& input, const std::string& output) {
    if (output.empty() || output.find('/') != std::string::npos) return output;
    const size_t slash = input.rfind('/');
    return slash == std::string::npos ? output : input.substr(0, slash + 1) + output;
}

const char* CKvLogRdDlg::Usage() {
    return "KvLogRd: copies chosen lines of a ZYRMO KV log file into a smaller output log file.\n"
           "usage:----------------------------------------------------------------\n"
           "KvLogRd [-?]\n"
           "    -? = This help text\n"
           "\n"
           "The window offers the installation's logs, <base>/logs/kvserver.log,\n"
           "kvclient.log, kvsvc.log and kvsvcmgr.log, and writes its output file\n"
           "(KvLogOut.Log unless another is named) beside the input file.\n";
}

void CKvLogRdDlg::SetStatus(const QString& text) { m_status->setText(text); }

void CKvLogRdDlg::ShowMessage(const QString& text) { QMessageBox::information(this, "KvLogRd", text); }

// Cancel yields an empty string, which OnBrowse takes as no choice.
std::string CKvLogRdDlg::ChooseInputFile() {
    return S(QFileDialog::getOpenFileName(this, "Open", QDir::currentPath(),
                                          "log files (*.log);;All (*.*)"));
}

// Reading the And buttons is enough, as each group leaves Or as the only alternative. The keys
// pass through KeyText, so a key of blanks counts as empty in OnProcess's check.
FilterOptions CKvLogRdDlg::ReadOptions() const {
    FilterOptions o;
    for (int i = 0; i < 8; ++i) o.types[i] = m_types[i]->isChecked();
    o.any = m_any->isChecked();
    o.k0 = KeyText(S(m_keys[0]->text()));
    o.k1 = KeyText(S(m_keys[1]->text()));
    o.k2 = KeyText(S(m_keys[2]->text()));
    o.k3 = KeyText(S(m_keys[3]->text()));
    o.firstPairAnd = m_firstAnd->isChecked();
    o.secondPairAnd = m_secondAnd->isChecked();
    return o;
}

// The checks run before any file is opened, so a refusal leaves an existing output file as it was.
void CKvLogRdDlg::OnProcess() {
    const std::string inputName = S(m_input->currentText());
    if (inputName.empty()) {
        SetStatus("Missing input file");
        return;
    }
    const std::string input = Resolve(inputName);
    if (!FileExists(input)) {
        SetStatus(Q(inputName + " not found"));
        return;
    }
    // Takes the folder from the resolved input, the path that is really opened.
    const std::string output = OutputPath(input, S(m_output->currentText()));
    if (output.empty()) {
        SetStatus("Missing output file name.");
        return;
    }
    const FilterOptions options = ReadOptions();
    if (!options.AnyTypeChecked() && !options.any) {
        ShowMessage("Missing selection.");
        return;
    }
    // Tests the key after KeyText; the preset "msgid" passes unless the user clears it.
    if (options.any && options.k1.empty()) {
        ShowMessage("You must specify text for the Any filter");
        return;
    }
    // Opening the output empties it: it must not be the input.
    struct stat inSt {};
    struct stat outSt {};
    // Device and inode identify the file itself, so symbolic and hard links to the input are
    // caught where comparing paths would miss them. An output that does not exist yet fails its
    // stat and passes the check.
    if (::stat(input.c_str(), &inSt) == 0 && ::stat(output.c_str(), &outSt) == 0 &&
        inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino) {
        SetStatus("The output file is the input file.");
        return;
    }
    FILE* in = std::fopen(input.c_str(), "rb");
    if (!in) {
        ShowMessage(Q("Unable to open " + input));
        return;
    }
    FILE* out = std::fopen(output.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        ShowMessage(Q("Unable to create " + output));
        return;
    }
    // Names the input as entered, not as resolved.
    const std::string header = HeaderLine(inputName) + "\r\n";
    std::fwrite(header.data(), 1, header.size(), out);
    // The progress callback runs the event loop, so clicks arrive during filtering. With the
    // button enabled, a second click would start another run inside this one.
    m_process->setEnabled(false);
    const FilterCounts counts = FilterLines(in, out, options, [this](long in, long out) {
        SetStatus(QString::asprintf("Processing %li selected %li ", in, out));
        QApplication::processEvents();
    });
    SetStatus(QString::asprintf("Filtering complete: %li lines in, %li lines out.", counts.linesIn,
                                counts.linesOut));
    std::fclose(in);
    std::fclose(out);
    m_process->setEnabled(true);
}

// The case-blind check avoids a second entry for a name already listed in other letters, yet the
// box shows the path as chosen. The path is remembered even when it was already listed.
void CKvLogRdDlg::BrowseChosen(const std::string& path) {
    const QString text = Q(path);
    if (!InList(m_input, text, Qt::CaseInsensitive)) m_input->addItem(text);
    m_input->model()->sort(0);
    m_input->setEditText(text);
    RecentFiles(m_store).Remember(path);
}

void CKvLogRdDlg::OnBrowse() {
    const std::string path = ChooseInputFile();
    if (path.empty()) return;
    BrowseChosen(path);
}

void CKvLogRdDlg::ViewFile(const std::string& name) {
    const std::string path = Resolve(name);
    // An empty name is refused here, and the message repeats the name as given, not as resolved.
    if (name.empty() || !FileExists(path)) {
        ShowMessage(Q(name + " not found"));
        return;
    }
    // Both editor choices open the user's editor.
    LaunchNotepadProcess(path);
}

void CKvLogRdDlg::OnViewInput() { ViewFile(S(m_input->currentText())); }
void CKvLogRdDlg::OnViewOutput() {
    // Resolves the input first, as OnProcess does, so a plain output name leads to the same
    // folder.
    ViewFile(OutputPath(Resolve(S(m_input->currentText())), S(m_output->currentText())));
}
void CKvLogRdDlg::OnHelp() { ShowMessage(kHelpText); }

} // namespace kvn::logrd
