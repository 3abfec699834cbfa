/*
 * Builds the two telnet connect dialogs and carries values between their widgets and members. The
 * base constructor makes the host box and the port spin box; each derived constructor lays them
 * out with its own field and wires the buttons. On OK, accept() reads the port again from its text
 * and either shows a warning and leaves the dialog open, or stores the port, calls TakeValues and
 * closes. Host and LU names are read straight from their boxes at any time, whereas Port() and
 * Echo() return members that a user's edits reach only through a successful OK.
 */
#include "consol/ui/connect_dialogs.h"

#include "basui/ui/whole_combo_entries.h"
#include "log/trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cctype>
#include <charconv>

namespace kvn::consol {

namespace {

// Compares byte by byte. The casts matter because tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

QComboBox* NameBox(QWidget* parent, int id)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::number(id));
    box->setEditable(true);
    // Typed text is not added to the list when Enter is pressed; the list holds just what Fill
    // puts there.
    box->setInsertPolicy(QComboBox::NoInsert);
    KeepComboEntriesWhole(box);
    // lineEdit() is null until the box is editable, so setEditable must come earlier.
    box->lineEdit()->setMaxLength(CConnectDlgBase::kMaxName);
    return box;
}

void Fill(QComboBox* box, const std::deque<std::string>& names)
{
    // Starting from an empty box lets the dialog be filled repeatedly. The first name is then
    // preselected, or the edit field is emptied when nothing is offered.
    box->clear();
    for (const std::string& name : OfferedNames(names))
        box->addItem(QString::fromStdString(name));
    if (box->count() > 0)
        box->setCurrentIndex(0);
    else
        box->setEditText(QString());
}

} // namespace

// The first spelling wins and order is kept: "Host", "", "HOST", "b" gives "Host", "b".
std::vector<std::string> OfferedNames(const std::deque<std::string>& names)
{
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        bool known = false;
        for (const std::string& have : out)
            known = known || SameName(have, name);
        if (!known)
            out.push_back(name);
    }
    return out;
}

uint32_t PortFromText(const std::string& text)
{
    uint32_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not skip leading blanks itself.
    while (first < last && *first == ' ')
        ++first;
    const auto result = std::from_chars(first, last, value);
    // The whole text must be consumed: " 23" gives 23, while "23a", "-1", an empty text and a
    // number too large for 32 bits give 0. A typed "0" gives 0 too, so callers cannot tell it from
    // a bad text, and accept() refuses both.
    if (result.ec != std::errc() || result.ptr != last || first == last)
        return 0;
    return value;
}

CConnectDlgBase::CConnectDlgBase(QWidget* parent, const char* caption, uint32_t protocol)
    : QDialog(parent), m_nProtocol(protocol)
{
    setWindowTitle(QString::fromLatin1(caption));
    setWindowModality(Qt::WindowModal);
    // The derived part is not constructed yet, so the protocol argument picks the object names. A
    // protocol other than CTelConDlg::kProtocol gets the 3270 ids.
    m_pHost = NameBox(this, protocol == CTelConDlg::kProtocol ? CTelConDlg::IDC_HOST : CTN3270ConDlg::IDC_HOST);
    m_pPort = new QSpinBox(this);
    m_pPort->setObjectName(
        QString::number(protocol == CTelConDlg::kProtocol ? CTelConDlg::IDC_PORT : CTN3270ConDlg::IDC_PORT));
    m_pPort->setRange(1, kMaxPort);
    // Stepping up from 32767 goes to 1, and down from 1 to 32767.
    m_pPort->setWrapping(true);
    // A separator would reach PortFromText as a non-digit and turn the port into 0.
    m_pPort->setGroupSeparatorShown(false);
    m_pPort->setValue(23);
}

std::string CConnectDlgBase::HostName() const
{
    return m_pHost->currentText().toStdString();
}

void CConnectDlgBase::SetHosts(const std::deque<std::string>& hosts)
{
    Fill(m_pHost, hosts);
}

void CConnectDlgBase::SetPort(uint32_t port)
{
    // The member takes the value as given, while the box shows 23 for a port outside its range.
    // Port() returns the given value until OK stores the box's own.
    m_nPort = port;
    m_pPort->setValue(port >= 1 && port <= kMaxPort ? static_cast<int>(port) : 23);
}

void CConnectDlgBase::accept()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConnectDlgBase::OnOK");
    // The text is parsed rather than value() used, because an emptied box should be refused
    // instead of falling back on an earlier number.
    const uint32_t port = PortFromText(m_pPort->cleanText().toStdString());
    if (port < 1 || port > static_cast<uint32_t>(kMaxPort)) {
        KVN_LOG(LOG_TRACE, "Port refused: not a number from 1 to %d.", kMaxPort);
        // open() returns at once, so the box must outlive this call: it lives on the heap and
        // deletes itself when closed.
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                    QStringLiteral("Please enter a port number from 1 to 32767."), QMessageBox::Ok,
                                    this);
        box->setObjectName(QStringLiteral("portRefused"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        return;
    }
    // Both stores come before QDialog::accept(), which emits the accepted signal; a listener
    // reading the dialog then finds the new values.
    m_nPort = port;
    TakeValues();
    QDialog::accept();
}

CTelConDlg::CTelConDlg(QWidget* parent) : CConnectDlgBase(parent, "Connect", kProtocol)
{
    setObjectName(QString::number(IDD));
    m_pEcho = new QCheckBox(QStringLiteral("&Local Echo"), this);
    m_pEcho->setObjectName(QString::number(IDC_ECHO));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Host Address:"), m_pHost);
    form->addRow(QStringLiteral("&Port:"), m_pPort);
    form->addRow(m_pEcho);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    // accept is virtual, so this connection reaches CConnectDlgBase::accept and its port check.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // Sets the member and the check box together, so they agree from the start.
    SetEcho(1);
}

void CTelConDlg::SetEcho(uint32_t echo)
{
    // The number is kept as given, but the box knows just on and off: 5 shows as checked and
    // becomes 1 once OK runs TakeValues.
    m_nEcho = echo;
    m_pEcho->setChecked(echo != 0);
}

// Runs from accept() after the port has passed, so a cancelled dialog leaves m_nEcho as it was.
void CTelConDlg::TakeValues()
{
    m_nEcho = m_pEcho->isChecked() ? 1 : 0;
}

// There is no TakeValues override here: the LU name is read live by LuName(), and echo has no
// widget, so SetEcho alone changes it.
CTN3270ConDlg::CTN3270ConDlg(QWidget* parent) : CConnectDlgBase(parent, "TN3270E Connect", kProtocol)
{
    setObjectName(QString::number(IDD));
    m_pLu = NameBox(this, IDC_LU);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Host Address"), m_pHost);
    form->addRow(QStringLiteral("&Port"), m_pPort);
    form->addRow(QStringLiteral("&LU Name/Resource"), m_pLu);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void CTN3270ConDlg::SetLuNames(const std::deque<std::string>& names)
{
    Fill(m_pLu, names);
}

std::string CTN3270ConDlg::LuName() const
{
    return m_pLu->currentText().toStdString();
}

} // namespace kvn::consol
