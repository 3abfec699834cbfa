// The pages of the server and client configuration sheets. A page joins its
// sheet here, at its place in the order, once it is written. The server
// pages edit the exchange's configuration, which is the registered one while
// the sheet runs.
#include "client/ui/server_config_pages.h"

#include "client/ui/kvn_property_sheet.h"
#include "client/ui/notification_page.h"
#include "client/ui/peers_page.h"

void AddServerConfigPages(CKvnPropertySheet& sheet, CUserCfg&, CSysCfg&)
{
    sheet.AddPage(new CNotificationPropertyPage, "Notification");
    sheet.AddPage(new CPeersPropertyPage, "Peers");
}

void AddClientConfigPages(CKvnPropertySheet&, CKvnClientConfig&)
{
}
