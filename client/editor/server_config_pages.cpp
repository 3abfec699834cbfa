// The pages of the server and client configuration sheets. A page joins its
// sheet here, at its place in the order, once it is written. The server
// pages edit the exchange's configuration, which is the registered one while
// the sheet runs.
#include "client/editor/server_config_pages.h"

#include "client/editor/client_sheet_pages.h"
#include "client/editor/clients_page.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/notification_page.h"
#include "client/editor/peers_page.h"
#include "client/editor/session_attr_dlg.h"
#include "client/editor/session_page.h"
#include "client/editor/system_page.h"
#include "client/editor/user_pages.h"

void AddServerConfigPages(CKvnPropertySheet& sheet, CUserCfg&, CSysCfg&, const std::string& serverName)
{
    auto* users = new CAllUsersDlg;
    users->SetServerName(serverName);
    sheet.AddPage(users, "Users");
    sheet.AddPage(new CAllGroupsDlg, "User Groups");
    auto* sessions = new CSessionPropertyPage;
    sessions->SetPropertiesDialog([](QWidget* parent, CHostCfg& host, bool isNew) {
        CSessionAttrDlg dialog(host, isNew, parent);
        return dialog.exec() == QDialog::Accepted;
    });
    sheet.AddPage(sessions, "Host Sessions");
    sheet.AddPage(new CClassPropertyPage, "Session Classes");
    sheet.AddPage(new CClientsPropertyPage, "Client Connections");
    sheet.AddPage(new CNotificationPropertyPage, "Notification");
    sheet.AddPage(new CPeersPropertyPage, "Peers");
    sheet.AddPage(new CSystemPropertyPage, "General");
}

void AddClientConfigPages(CKvnPropertySheet& sheet, CKvnClientConfig& config, CServerListOwner* frame)
{
    sheet.AddPage(new CServerDescPropertyPage(config, frame), "Server Connections");
    sheet.AddPage(new CCliGeneralPropertyPage(config), "General");
}
