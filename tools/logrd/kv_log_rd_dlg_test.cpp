// The dialog headless: its start values, Process with its status texts and
// refusals, Browse into the recently-used list, and View through the user's
// editor.
#include "basui/ui/combo_test_support.h"
#include "tools/logrd/kv_log_rd_dlg.h"
#include "tools/logrd/recent_files.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn;
using namespace kvn::logrd;

namespace {

// Qt needs one application object before any widget exists. It keeps references to argc and argv,
// so these are static and live as long as it does. It is created on first use and shared by the
// tests.
QApplication& App() {
    static int argc = 1;
    static char name[] = "logrd_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Replaces the two modal windows, which would otherwise wait for a user. Base construction calls
// neither of them, which matters because these overrides are not in effect until it has finished.
class TestDlg : public CKvLogRdDlg {
public:
    using CKvLogRdDlg::CKvLogRdDlg;
    // Left empty, it stands for a cancelled file chooser.
    std::string chosen;
    QString lastMessage;

protected:
    void ShowMessage(const QString& text) override { lastMessage = text; }
    std::string ChooseInputFile() override { return chosen; }
};

// Gives each test a new folder holding its files and both paths of its key store, so no settings
// carry over from one test to the next.
class KvLogRdDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/logrd_dlgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store = std::make_unique<KeyStore>(m_dir + "/m", m_dir + "/u");
    }
    void TearDown() override { fs::remove_all(m_dir); }
    static void Write(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is written before
        // the dialog reads the file.
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with the expected text
    // fails.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // findText matches the whole entry and its case by default, so a name without its folder does
    // not match a full path.
    static bool Has(const QComboBox* box, const std::string& text) {
        return box->findText(QString::fromStdString(text)) >= 0;
    }
    std::string m_dir;
    std::unique_ptr<KeyStore> m_store;
};

// Only the server's log is created. The other three must be listed all the same, as their names
// stay unchanged when no file matches.
TEST_F(KvLogRdDlgTest, StartValuesAndInstallationLogs) {
    fs::create_directories(m_dir + "/inst/logs");
    Write(m_dir + "/inst/logs/kvserver.log", "");
    ASSERT_TRUE(m_store->SetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, m_dir + "/inst"));
    // The recent list is stored as a count and values named by number; here one name, under "0".
    ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kRecentKey, "NumberFileNames", 1));
    ASSERT_TRUE(m_store->SetString(KeyRoot::User, kRecentKey, "0", "/var/old.log"));
    TestDlg dlg(*m_store);
    // The installation's logs by the names the programs give them, the
    // server's first; the output goes beside the input.
    EXPECT_EQ(dlg.m_input->currentText().toStdString(), m_dir + "/inst/logs/kvserver.log");
    EXPECT_EQ(dlg.m_output->currentText(), "KvLogOut.Log");
    for (const char* name : {"kvserver.log", "kvclient.log", "kvsvc.log", "kvsvcmgr.log"})
        EXPECT_TRUE(Has(dlg.m_input, m_dir + "/inst/logs/" + name)) << name;
    // Fails if the list offers another spelling than the one on disk, since the lookup minds the
    // case.
    EXPECT_FALSE(Has(dlg.m_input, "KvServer.Log"));
    EXPECT_FALSE(Has(dlg.m_input, "kvserver.log")) << "no name of the current folder";
    EXPECT_TRUE(Has(dlg.m_input, "/var/old.log"));
    EXPECT_TRUE(Has(dlg.m_output, m_dir + "/inst/logs/KvLogOut.Log"));
    EXPECT_EQ(dlg.m_keys[1]->text(), "msgid");
    EXPECT_EQ(dlg.m_status->text(), "Ready");
    EXPECT_TRUE(dlg.m_types[1]->isChecked());
    EXPECT_FALSE(dlg.m_types[0]->isChecked());
    EXPECT_TRUE(dlg.m_firstAnd->isChecked());
    EXPECT_TRUE(dlg.m_secondAnd->isChecked());
    EXPECT_TRUE(dlg.m_notePad->isChecked());
    uint32_t max = 0;
    // The test stores no such value itself, so it must be there as a result of building the
    // dialog.
    EXPECT_TRUE(m_store->GetDword(KeyRoot::User, kRecentKey, "MaxFileNames", max));
    EXPECT_EQ(max, 8u);
    // The paths show whole in their boxes.
    kvn_test::ShowLaidOut(&dlg);
    // An empty list means that no entry was cut off, even with the long temporary paths.
    EXPECT_EQ(kvn_test::CutComboEntries(&dlg), std::vector<std::string>{});
}

// Started from the programs' folder as the README says, Process with the
// start values filters the installation's server log into KvLogOut.Log
// beside it, not into the programs' folder.
TEST_F(KvLogRdDlgTest, StartValuesFilterTheInstallationsLogBesideIt) {
    fs::create_directories(m_dir + "/inst/logs");
    fs::create_directories(m_dir + "/inst/bin");
    const std::string err = "12/15/2026 01:02:03.45E   7 [ CX::Run ] bad";
    Write(m_dir + "/inst/logs/kvserver.log", "12/15/2026 01:02:03.45I   7 [ CX::Run ] fine\r\n" + err + "\r\n");
    ASSERT_TRUE(m_store->SetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, m_dir + "/inst"));
    const fs::path start = fs::current_path();
    // Makes the current folder differ from the log's folder; an output name taken relative to it
    // would end up in bin.
    fs::current_path(m_dir + "/inst/bin");
    TestDlg dlg(*m_store);
    // Goes through the button, so the signal connection is tested along with OnProcess.
    dlg.m_process->click();
    // Put back before the checks, because TearDown deletes the folder and later tests share the
    // process's current folder.
    fs::current_path(start);
    EXPECT_EQ(dlg.m_status->text(), "Filtering complete: 2 lines in, 1 lines out.");
    // The header comes first and is not in the count of lines out. "#0002" is the line's place in
    // the input, not in the output.
    EXPECT_EQ(Slurp(m_dir + "/inst/logs/KvLogOut.Log"),
              "[KvLogRd] Original File : " + m_dir + "/inst/logs/kvserver.log\r\n#0002: " + err + "\r\n");
    EXPECT_FALSE(fs::exists(m_dir + "/inst/bin/KvLogOut.Log"));
}

// Without an installation the plain names are of the current folder, and
// the output still goes beside the input chosen.
TEST_F(KvLogRdDlgTest, WithoutAnInstallationPlainNamesAndOutputBesideTheInput) {
    // The store is new and holds no installation path, so the dialog takes its other branch.
    TestDlg dlg(*m_store);
    EXPECT_EQ(dlg.m_input->currentText(), "kvserver.log");
    EXPECT_TRUE(Has(dlg.m_input, "kvsvcmgr.log"));
    const std::string in = m_dir + "/in.log";
    Write(in, "12/15/2026 01:02:03.45E   7 [ CX::Run ] bad\r\n");
    dlg.m_input->setEditText(QString::fromStdString(in));
    dlg.m_process->click();
    // The output box was not touched: its plain start name followed the input into the temporary
    // folder.
    EXPECT_TRUE(fs::exists(m_dir + "/KvLogOut.Log"));
}

// Walks through the refusals in the order OnProcess checks them, mending one cause at a time so
// that the next check is reached.
TEST_F(KvLogRdDlgTest, ProcessRefusalsAndRun) {
    TestDlg dlg(*m_store);
    const std::string in = m_dir + "/in.log";
    const std::string out = m_dir + "/out.log";
    const std::string err = "12/15/2026 01:02:03.45E   7 [ CX::Run ] bad";
    Write(in, "12/15/2026 01:02:03.45I   7 [ CX::Run ] fine\r\n" + err + "\r\n");

    dlg.m_input->setEditText("");
    dlg.OnProcess();
    EXPECT_EQ(dlg.m_status->text(), "Missing input file");
    dlg.m_input->setEditText(QString::fromStdString(m_dir + "/none.log"));
    dlg.OnProcess();
    EXPECT_EQ(dlg.m_status->text().toStdString(), m_dir + "/none.log not found");
    dlg.m_input->setEditText(QString::fromStdString(in));
    // Must be reported as missing, not joined to the input's folder.
    dlg.m_output->setEditText("");
    dlg.OnProcess();
    EXPECT_EQ(dlg.m_status->text(), "Missing output file name.");

    dlg.m_output->setEditText(QString::fromStdString(out));
    // Errors is the only type checked at the start, so clearing it leaves nothing selected while
    // Any is off.
    dlg.m_types[1]->setChecked(false);
    dlg.OnProcess();
    EXPECT_EQ(dlg.lastMessage, "Missing selection.");
    dlg.m_any->setChecked(true);
    // Blanks only, to show that they count as no text.
    dlg.m_keys[1]->setText("   ");
    dlg.OnProcess();
    EXPECT_EQ(dlg.lastMessage, "You must specify text for the Any filter");
    // None of the refusals so far may have created the output file.
    EXPECT_FALSE(fs::exists(out));

    dlg.m_any->setChecked(false);
    dlg.m_types[1]->setChecked(true);
    dlg.OnProcess();
    EXPECT_EQ(dlg.m_status->text(), "Filtering complete: 2 lines in, 1 lines out.");
    EXPECT_EQ(Slurp(out), "[KvLogRd] Original File : " + in + "\r\n#0002: " + err + "\r\n");
    // The button is disabled during the run and must be usable again afterwards.
    EXPECT_TRUE(dlg.m_process->isEnabled());

    // The output may not be the input: opening it would empty it first.
    fs::create_symlink(in, m_dir + "/same.log");
    // The two paths differ and only the link's target is the same, so a comparison of names would
    // let this through.
    dlg.m_output->setEditText(QString::fromStdString(m_dir + "/same.log"));
    dlg.OnProcess();
    EXPECT_EQ(dlg.m_status->text(), "The output file is the input file.");
    // The "fine" line is in the input alone, so finding it shows that the input was not emptied.
    EXPECT_NE(Slurp(in).find("fine"), std::string::npos);
}

TEST_F(KvLogRdDlgTest, BrowseTwiceKeepsOneEntry) {
    TestDlg dlg(*m_store);
    dlg.chosen = m_dir + "/a.log";
    // Called twice with the same path: the first adds the entry, the second must find it.
    dlg.OnBrowse();
    dlg.OnBrowse();
    EXPECT_EQ(dlg.m_input->currentText().toStdString(), dlg.chosen);
    int seen = 0;
    for (int i = 0; i < dlg.m_input->count(); ++i) seen += dlg.m_input->itemText(i).toStdString() == dlg.chosen;
    EXPECT_EQ(seen, 1);
    uint32_t n = 0;
    ASSERT_TRUE(m_store->GetDword(KeyRoot::User, kRecentKey, "NumberFileNames", n));
    // The stored list must hold the path once too, not just the combo box.
    EXPECT_EQ(n, 1u);
    // Cancel does nothing.
    dlg.chosen.clear();
    dlg.OnBrowse();
    EXPECT_EQ(dlg.m_input->currentText().toStdString(), m_dir + "/a.log");
}

TEST_F(KvLogRdDlgTest, ViewStartsTheEditorWithThePathAsOneArgument) {
    const std::string record = m_dir + "/args.txt";
    const std::string script = m_dir + "/editor.sh";
    // Writes one argument per line to a temporary name and then renames it, so the record file
    // appears only when complete and the wait below cannot read half of it.
    Write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".tmp'\nmv '" +
                      record + ".tmp' '" + record + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    // The blank is the point: a path split at it would be recorded as two lines.
    const std::string file = m_dir + "/my log.log";
    Write(file, "x\r\n");
    // Cleared so that a value from the user's environment cannot compete with the script set in
    // EDITOR.
    unsetenv("VISUAL");
    setenv("EDITOR", script.c_str(), 1);
    TestDlg dlg(*m_store);
    dlg.m_textPad->setChecked(true); // either choice starts the same editor
    dlg.m_input->setEditText(QString::fromStdString(file));
    dlg.OnViewInput();
    // The editor runs as its own process, so the test polls for the record: at most 1000 waits of
    // 10 ms, about ten seconds, ending early once it appears.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Slurp(record), file + "\n");
    dlg.m_output->setEditText(QString::fromStdString(m_dir + "/nothing.log"));
    dlg.OnViewOutput();
    // The name has a folder, so it is used as given and not moved beside the input.
    EXPECT_EQ(dlg.lastMessage.toStdString(), m_dir + "/nothing.log not found");
    unsetenv("EDITOR");
}

} // namespace
