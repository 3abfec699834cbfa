// The Server Connection dialog of the client sheet.
#include "client/editor/server_desc_dlg.h"

#include "client/client_config.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/serial_dlgs.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "config/serial_cfg.h"
#include "device/device_modem.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cstring>

namespace {

constexpr const char* kModemInitFailure =
    "Modem device initialization failure.  Cannot proceed with modem selection dialog.";
constexpr const char* kNoModems = "No modems configured on the local PC.";

// Sets the control id as object name and returns the widget with its own type, so that creating,
// naming and storing fit in one expression.
template <class W>
W* Named(W* widget, int id)
{
    widget->setObjectName(QString::number(id));
    return widget;
}

// The result is UTF-8, so its size in bytes can exceed the number of characters the field shows.
std::string Text(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

} // namespace

// m_pSerialCfg is the dialog's working copy of the serial line. It exists from construction on,
// which lets OnInitDialog, OnSerialProp and OnOK use it without a null test.
CServerDescDlg::CServerDescDlg(QWidget* parent) : QDialog(parent), m_pSerialCfg(std::make_unique<CSerialCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Server Connection");
    Build();
}

// Defined in this file, where the included config header makes CSerialCfg a complete type, as
// deleting the working copy requires.
CServerDescDlg::~CServerDescDlg() = default;

// Builds the controls and their connections. Stored values come later, in OnInitDialog; the three
// widget groups gathered here are what EnableCommControls switches.
void CServerDescDlg::Build()
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pName = Named(new QLineEdit(this), IDC_NAME);
    // The length limits of the fields hold while the user types; OnOK tests the same limits again
    // on the converted text.
    m_pName->setMaxLength(static_cast<int>(kMaxName));
    m_pDescription = Named(new QLineEdit(this), IDC_DESCRIPTION);
    m_pDescription->setMaxLength(static_cast<int>(kMaxText));
    form->addRow("&Name:", m_pName);
    form->addRow("&Description:", m_pDescription);
    layout->addLayout(form);

    m_pAutoConnect = Named(new QCheckBox("Enable Auto Connect", this), IDC_AUTO_CONNECT);
    m_pAutoLogon = Named(new QCheckBox("Enable Auto Logon", this), IDC_AUTO_LOGON);
    m_pAutoSelect = Named(new QCheckBox("Enable Auto Select", this), IDC_AUTO_SELECT);
    connect(m_pAutoConnect, &QCheckBox::clicked, this, [this] { OnAutoConnect(); });
    connect(m_pAutoLogon, &QCheckBox::clicked, this, [this] { OnAutoLogon(); });
    connect(m_pAutoSelect, &QCheckBox::clicked, this, [this] { OnAutoSelect(); });
    layout->addWidget(m_pAutoConnect);
    layout->addWidget(m_pAutoLogon);
    layout->addWidget(m_pAutoSelect);

    layout->addWidget(new QLabel("Connect to the server using:", this));
    m_pRadios = new QButtonGroup(this);
    // The position in this table is the button id, the grid row and the value of m_nRadio: 0
    // local, 1 TCP/IP, 2 modem, 3 serial. A change of order must also be made in the switch below,
    // in OnInitDialog and in the rows where the three field layouts are added.
    const std::pair<const char*, int> radios[] = {{"&Local Communication", IDC_LOCAL},
                                                  {"&TCP/IP Communication", IDC_TCPIP},
                                                  {"&Modem Communication", IDC_MODEM},
                                                  {"&Serial Communication", IDC_SERIAL}};
    auto* grid = new QGridLayout;
    for (int i = 0; i < 4; ++i) {
        auto* radio = Named(new QRadioButton(radios[i].first, this), radios[i].second);
        m_pRadios->addButton(radio, i);
        grid->addWidget(radio, i, 0, Qt::AlignTop);
    }
    // Only a user click arrives here. setChecked in OnInitDialog does not emit idClicked, which is
    // why that method enables the matching fields itself.
    connect(m_pRadios, &QButtonGroup::idClicked, this, [this](int id) {
        switch (id) {
        case 0: OnLocalComm(); break;
        case 1: OnTcpipComm(); break;
        case 2: OnModemComm(); break;
        case 3: OnSerialComm(); break;
        default: break;
        }
    });

    // TCP/IP: host and port with its spin.
    auto* tcpip = new QGridLayout;
    auto* hostLabel1 = Named(new QLabel("Hostname or", this), 1340);
    auto* hostLabel2 = Named(new QLabel("IP Address:", this), 1335);
    m_pHost = Named(new QLineEdit(this), IDC_HOST);
    m_pHost->setMaxLength(static_cast<int>(kMaxHost));
    auto* portLabel = Named(new QLabel("Port:", this), 1336);
    m_pPort = Named(new QLineEdit(this), IDC_PORT);
    m_pSpin = Named(new QSpinBox(this), IDC_PORT_SPIN);
    m_pSpin->setRange(static_cast<int>(kMinPort), static_cast<int>(kMaxPort));
    m_pSpin->setMaximumWidth(20);
    // The port field, not the spin, is what OnOK reads, so each step of the arrows is copied into
    // it.
    connect(m_pSpin, &QSpinBox::valueChanged, this, [this](int value) { m_pPort->setText(QString::number(value)); });
    // The arrows step from what was typed when it is a port of the range.
    connect(m_pPort, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const int value = text.trimmed().toInt(&ok);
        if (ok && value >= m_pSpin->minimum() && value <= m_pSpin->maximum()) {
            // Without the blocker, valueChanged would write the number back into the field during
            // typing: "05000", if in range, would become "5000" under the cursor. The other
            // direction needs no blocker, since setText does not emit textEdited.
            const QSignalBlocker block(m_pSpin);
            m_pSpin->setValue(value);
        }
    });
    tcpip->addWidget(hostLabel1, 0, 0);
    tcpip->addWidget(hostLabel2, 1, 0);
    tcpip->addWidget(m_pHost, 1, 1, 1, 2);
    tcpip->addWidget(portLabel, 2, 0);
    tcpip->addWidget(m_pPort, 2, 1);
    tcpip->addWidget(m_pSpin, 2, 2);
    // The labels belong to the group too, so they are greyed together with their fields.
    m_tcpipGroup = {hostLabel2, hostLabel1, portLabel, m_pHost, m_pPort, m_pSpin};
    grid->addLayout(tcpip, 1, 1);

    // Modem: phone number and modem name with its chooser.
    auto* modem = new QGridLayout;
    auto* phoneLabel = Named(new QLabel("Phone Number:", this), 1337);
    m_pPhone = Named(new QLineEdit(this), IDC_PHONE);
    m_pPhone->setMaxLength(static_cast<int>(kMaxText));
    auto* modemLabel = Named(new QLabel("Modem:", this), 1338);
    m_pModemName = Named(new QLineEdit(this), IDC_MODEM_NAME);
    m_pModemName->setMaxLength(static_cast<int>(kMaxText));
    auto* modemButton = Named(new QPushButton("...", this), IDC_MODEM_BUTTON);
    connect(modemButton, &QPushButton::clicked, this, [this] { OnModemNameButton(); });
    modem->addWidget(phoneLabel, 0, 0);
    modem->addWidget(m_pPhone, 0, 1, 1, 2);
    modem->addWidget(modemLabel, 1, 0);
    modem->addWidget(m_pModemName, 1, 1);
    modem->addWidget(modemButton, 1, 2);
    m_modemGroup = {modemButton, m_pModemName, modemLabel, phoneLabel, m_pPhone};
    grid->addLayout(modem, 2, 1);

    // Direct serial line: the Properties button.
    auto* serial = new QHBoxLayout;
    auto* serialButton = Named(new QPushButton("Properties", this), IDC_SERIAL_PROP);
    connect(serialButton, &QPushButton::clicked, this, [this] { OnSerialProp(); });
    auto* serialNote = Named(
        new QLabel("Click the Properties button to specify serial properties for this connection.", this), 1339);
    serialNote->setWordWrap(true);
    serial->addWidget(serialButton);
    serial->addWidget(serialNote);
    m_serialGroup = {serialButton, serialNote};
    grid->addLayout(serial, 3, 1);
    layout->addLayout(grid);

    layout->addWidget(MakeOkCancel(this, [this] { OnOK(); }));
}

// Loads the values at the first show only, so hiding and showing the dialog again does not discard
// what was typed.
void CServerDescDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// A configuration set on the dialog takes precedence over the registered one. The result can be
// null, and callers test for it.
CKvnClientConfig* CServerDescDlg::Config() const
{
    return m_pConfig ? m_pConfig : CKvnClientConfig::GetRegistered();
}

// Copies the server, if there is one, into the members and then the members into the controls.
// Without a server the controls show the members as they stand, with the port at kMinPort.
void CServerDescDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescDlg::OnInitDialog");
    m_bInitDone = true;
    // The port field gets a valid value whatever the connection type is, because OnOK tests its
    // range for modem, serial and local connections as well. A TCP/IP server replaces it below.
    m_nPort = kMinPort;
    if (m_pServer) {
        m_strName = m_pServer->m_strName;
        m_strDescription = m_pServer->m_strDescription;
        m_bAutoConnect = m_pServer->m_nEnableAutoConnect != 0;
        m_bAutoLogon = m_pServer->m_nEnableAutoLogon != 0;
        m_bAutoSelect = m_pServer->m_nEnableAutoSelect != 0;
        const CServerConnection* connection = m_pServer->GetConnection();
        // A server without a connection is treated as SVRCON_NONE and ends in the default branch.
        switch (connection ? connection->GetType() : SVRCON_NONE) {
        case SVRCON_IPC:
            m_nConnectionType = COMM_LOCAL;
            m_nRadio = 0;
            break;
        case SVRCON_TCPIP:
            // The type number and the class must agree before fields are read. If the cast fails,
            // the connection type and the radio choice stay as they were.
            if (const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(connection)) {
                m_nConnectionType = COMM_TCPIP;
                m_nRadio = 1;
                m_strHost = tcpip->m_strHost;
                m_nPort = tcpip->m_nPort;
            }
            break;
        case SVRCON_SERIAL:
            if (const auto* serial = dynamic_cast<const CSvrConSerial*>(connection)) {
                m_nConnectionType = COMM_SERIAL;
                m_nRadio = 3;
                // The settings are copied, not shared, so editing them does not touch the server's
                // connection until OnOK stores a new one.
                if (serial->m_pSerialCfg)
                    m_pSerialCfg->Copy(*serial->m_pSerialCfg);
            }
            break;
        case SVRCON_MODEM:
            if (const auto* modem = dynamic_cast<const CSvrConModem*>(connection)) {
                m_nConnectionType = COMM_MODEM;
                m_nRadio = 2;
                m_strPhone = modem->m_strPhoneNumber;
                m_strModemName = modem->m_strModemName;
            }
            break;
        default:
            m_nConnectionType = COMM_NONE;
            break;
        }
    }
    m_pName->setText(QString::fromStdString(m_strName));
    m_pDescription->setText(QString::fromStdString(m_strDescription));
    m_pHost->setText(QString::fromStdString(m_strHost));
    m_pPhone->setText(QString::fromStdString(m_strPhone));
    m_pModemName->setText(QString::fromStdString(m_strModemName));
    m_pAutoConnect->setChecked(m_bAutoConnect);
    m_pAutoLogon->setChecked(m_bAutoLogon);
    m_pAutoSelect->setChecked(m_bAutoSelect);
    // A negative value means no connection type is known, and no radio is checked.
    if (m_nRadio >= 0)
        m_pRadios->button(m_nRadio)->setChecked(true);
    // A stored port outside the spin's range is shown as stored; OK refuses it.
    {
        // setValue clamps to the spin's range, and its signal would write the clamped number into
        // the port field. The field is set separately below, from the stored port.
        const QSignalBlocker block(m_pSpin);
        m_pSpin->setValue(static_cast<int>(m_nPort));
    }
    m_pPort->setText(QString::number(m_nPort));
    EnableCommControls(m_nConnectionType);
    // An existing server keeps its name: in edit mode the field shows it but cannot be changed.
    m_pName->setEnabled((m_nMode & MODE_EDIT) == 0);
}

// Enables the fields of one connection type and disables the other groups; local or no connection
// disables all three. Disabled fields keep their text, so switching back and forth between types
// loses nothing.
void CServerDescDlg::EnableCommControls(uint32_t type)
{
    for (QWidget* w : m_tcpipGroup)
        w->setEnabled(type == COMM_TCPIP);
    for (QWidget* w : m_modemGroup)
        w->setEnabled(type == COMM_MODEM);
    for (QWidget* w : m_serialGroup)
        w->setEnabled(type == COMM_SERIAL);
}

// This and the three handlers after it record the type chosen. m_nConnectionType, not m_nRadio,
// decides in OnOK which connection is built and which blank fields are refused.
void CServerDescDlg::OnLocalComm()
{
    m_nConnectionType = COMM_LOCAL;
    EnableCommControls(m_nConnectionType);
}

void CServerDescDlg::OnTcpipComm()
{
    m_nConnectionType = COMM_TCPIP;
    EnableCommControls(m_nConnectionType);
}

void CServerDescDlg::OnModemComm()
{
    m_nConnectionType = COMM_MODEM;
    EnableCommControls(m_nConnectionType);
}

void CServerDescDlg::OnSerialComm()
{
    m_nConnectionType = COMM_SERIAL;
    EnableCommControls(m_nConnectionType);
}

// The click has already toggled the box when this runs. The member is flipped and the box set to
// match it, so the two agree as long as they agreed before. setChecked does not emit clicked, so
// the handler does not call itself. The next two handlers work the same way.
void CServerDescDlg::OnAutoConnect()
{
    m_bAutoConnect = !m_bAutoConnect;
    m_pAutoConnect->setChecked(m_bAutoConnect);
}

void CServerDescDlg::OnAutoLogon()
{
    m_bAutoLogon = !m_bAutoLogon;
    m_pAutoLogon->setChecked(m_bAutoLogon);
}

void CServerDescDlg::OnAutoSelect()
{
    m_bAutoSelect = !m_bAutoSelect;
    m_pAutoSelect->setChecked(m_bAutoSelect);
}

// Modal: the caller goes on after the user has closed the message.
void CServerDescDlg::ShowStop(const std::string& text)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    box.exec();
}

// Fills the vector in the form CClientModemCfgDlg expects. False means the device did not start; a
// started device without modems gives true and an empty vector, and OnModemNameButton shows a
// different message for each case.
bool CServerDescDlg::ListLocalModems(std::vector<std::string>& modems)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescDlg::ListLocalModems");
    modems.clear();
    // The device only starts the telephony layer (once per process); the
    // layer itself stays up until the client ends.
    auto device = std::make_unique<CDeviceModem>();
    if (!device->Init()) {
        KVN_LOG(LOG_ERROR, "Modem device initialization failure.");
        return false;
    }
    // The list ends with a null pointer and has to go back through FreeModemList, so every entry
    // is copied before that.
    if (char** list = CDeviceModem::GetModemList()) {
        for (char** entry = list; *entry; ++entry) {
            const char* name = *entry;
            // The digits start right behind the name's terminating zero: for a name of 6
            // characters they begin at offset 7.
            const char* digits = name + std::strlen(name) + 1;
            // The zero is appended as a char. As a string literal it would count as empty, and
            // name and digits would run together.
            modems.push_back(std::string(name) + '\0' + digits);
        }
        CDeviceModem::FreeModemList(list);
    }
    return true;
}

// Lets the user pick a local modem and takes over its name alone; the port part of the entry is
// dropped.
void CServerDescDlg::OnModemNameButton()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescDlg::OnModemNameButton");
    std::vector<std::string> modems;
    if (!ListLocalModems(modems)) {
        ShowStop(kModemInitFailure);
        return;
    }
    if (modems.empty()) {
        ShowStop(kNoModems);
        return;
    }
    // The dialog points into the vector above, both for its list and for the chosen entry, so the
    // vector must outlive it and stay unchanged until the name is copied out.
    CClientModemCfgDlg dialog(this);
    // Mode 2 has bit 0 clear, so OK does not test the modem's port against the server
    // configuration.
    dialog.SetMode(2);
    dialog.SetModemList(&modems);
    if (dialog.exec() == QDialog::Accepted && dialog.GetChosen())
        m_pModemName->setText(QString::fromStdString(CClientModemCfgDlg::ModemName(*dialog.GetChosen())));
}

// Edits the working copy of the serial line in the shared dialog. The server itself gets the
// result when OnOK builds its connection.
void CServerDescDlg::OnSerialProp()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescDlg::OnSerialProp");
    CSerialDirectCfgDlg dialog(this);
    if (const CKvnClientConfig* config = Config())
        config->CommPortGetAll(dialog.m_arrayPortUsage);
    else
        dialog.m_arrayPortUsage.assign(CKvnClientConfig::kCommPorts, 0);
    const CSerialCfg& line = *m_pSerialCfg;
    // A stored port of 0 means none chosen, but the dialog would read 0 as a line without a port
    // list and hide it. So 0 becomes -1 on the way in, and a negative value becomes 0 on the way
    // out.
    dialog.m_nPort = line.m_nComPort == 0 ? -1 : static_cast<int32_t>(line.m_nComPort);
    dialog.SetLineSettings(line);
    if (dialog.exec() != QDialog::Accepted)
        return;
    s_nConfigChanged = 1;
    KVN_LOG(LOG_TRACE, "Update Serial Properties.");
    CSerialCfg& out = *m_pSerialCfg;
    out.m_nComPort = dialog.m_nPort < 0 ? 0 : static_cast<uint32_t>(dialog.m_nPort);
    dialog.GetLineSettings(out);
}

// Tests the name against the configuration and for being blank. Each failed test sets the message,
// so an empty text means the name is accepted; without a configuration only the blank test is
// left.
bool CServerDescDlg::DDV_ServerName(const std::string& name)
{
    std::string text;
    const CKvnClientConfig* config = Config();
    if (config && config->FindServerByName(name))
        text = "Server \"" + name + "\" already exists.  Please enter a unique server name.";
    else if (name.empty())
        text = "The name field cannot be blank.  Please enter a unique server name.";
    if (text.empty())
        return true;
    ShowConfigCheckMessage(this, text);
    m_pName->setFocus();
    return false;
}

// A blank modem name matters for a modem connection alone; with another type the disabled field
// may stay empty.
bool CServerDescDlg::DDV_ModemName(const std::string& modemName)
{
    if (m_nConnectionType != COMM_MODEM || !modemName.empty())
        return true;
    ShowConfigCheckMessage(this, "The modem name field cannot be blank.");
    m_pModemName->setFocus();
    return false;
}

// Refuses a blank host for TCP/IP. The text is not examined further, so a host name passes as well
// as an address.
bool CServerDescDlg::DDV_IpAddr(const std::string& host)
{
    if (m_nConnectionType != COMM_TCPIP || !host.empty())
        return true;
    ShowConfigCheckMessage(this, "The IP address field cannot be blank.");
    m_pHost->setFocus();
    return false;
}

// Reads the controls into the members, checks them and then writes the server. A refusal returns
// false with the dialog still open; by then some members have changed, but m_pServer is not
// touched until every check has passed.
bool CServerDescDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescDlg::OnOK");
    // Without this, OK on a dialog that was not shown would read empty controls and overwrite the
    // server's stored values with them.
    if (!m_bInitDone)
        OnInitDialog();
    // The exchange, field by field in its order; the first refusal ends it.
    m_strDescription = Text(m_pDescription);
    if (!DDV_MaxChars(true, this, m_strDescription, kMaxText))
        return false;
    m_strHost = Text(m_pHost);
    if (!DDV_MaxChars(true, this, m_strHost, kMaxHost))
        return false;
    m_nRadio = m_pRadios->checkedId();
    m_strModemName = Text(m_pModemName);
    if (!DDV_MaxChars(true, this, m_strModemName, kMaxText))
        return false;
    m_strName = Text(m_pName);
    if (!DDV_MaxChars(true, this, m_strName, kMaxName))
        return false;
    m_strPhone = Text(m_pPhone);
    if (!DDV_MaxChars(true, this, m_strPhone, kMaxText))
        return false;
    int32_t port = 0;
    // The number goes to a local first, so m_nPort keeps its old value when the text is refused.
    if (!DDX_IntRange(this, Text(m_pPort), static_cast<int32_t>(kMinPort), static_cast<int32_t>(kMaxPort), port)) {
        m_pPort->setFocus();
        return false;
    }
    m_nPort = static_cast<uint32_t>(port);
    m_bAutoSelect = m_pAutoSelect->isChecked();
    m_bAutoLogon = m_pAutoLogon->isChecked();
    m_bAutoConnect = m_pAutoConnect->isChecked();
    // The tests run for a new server. In edit mode the name test would find the server's own entry
    // and refuse it. The || stops at the first failure, so the user sees one message per OK.
    if ((m_nMode & MODE_NEW) != 0 &&
        (!DDV_ServerName(m_strName) || !DDV_ModemName(m_strModemName) || !DDV_IpAddr(m_strHost)))
        return false;

    // Without a server to write to, the checked values stay in the dialog's members and OK still
    // succeeds.
    if (m_pServer) {
        m_pServer->m_strName = m_strName;
        m_pServer->m_strDescription = m_strDescription;
        m_pServer->m_nEnableAutoConnect = m_bAutoConnect ? 1 : 0;
        m_pServer->m_nEnableAutoLogon = m_bAutoLogon ? 1 : 0;
        m_pServer->m_nEnableAutoSelect = m_bAutoSelect ? 1 : 0;
        m_pServer->m_nRegAutoConnect = m_pServer->m_nEnableAutoConnect;
        m_pServer->m_nRegAutoLogin = m_pServer->m_nEnableAutoLogon;
        // A new connection object is built at each OK, even when the type has not changed, so no
        // field of the former type is left over.
        std::unique_ptr<CServerConnection> connection;
        switch (m_nConnectionType) {
        case COMM_TCPIP: {
            auto tcpip = std::make_unique<CSvrConTcpIp>();
            tcpip->m_strHost = m_strHost;
            tcpip->m_nPort = m_nPort;
            connection = std::move(tcpip);
            break;
        }
        case COMM_MODEM: {
            auto modem = std::make_unique<CSvrConModem>();
            modem->m_strModemName = m_strModemName;
            modem->m_strPhoneNumber = m_strPhone;
            connection = std::move(modem);
            break;
        }
        case COMM_SERIAL: {
            auto serial = std::make_unique<CSvrConSerial>();
            // Copies into the settings object the new connection already holds; the dialog keeps
            // its own copy.
            serial->m_pSerialCfg->Copy(*m_pSerialCfg);
            connection = std::move(serial);
            break;
        }
        // Local communication ends here, and so does a dialog in which no type was chosen.
        default:
            connection = std::make_unique<CSvrConIpc>();
            break;
        }
        // The connection is handed over to the server and the local pointer is empty afterwards,
        // so the log line asks the server for the type.
        m_pServer->SetConnection(std::move(connection));
        // The name is free text from the user, so it is escaped before it goes into the log.
        KVN_LOG(LOG_TRACE, "Server connection %s saved, connection type %d.", kvn::EscapeForLog(m_strName).c_str(),
                static_cast<int>(m_pServer->GetConnection()->GetType()));
    }
    done(QDialog::Accepted);
    return true;
}
