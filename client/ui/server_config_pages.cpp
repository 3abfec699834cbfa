// The pages of the server and client configuration sheets. A page joins its
// sheet here, at its place in the order, once it is written.
#include "client/ui/server_config_pages.h"

#include "client/ui/kvn_property_sheet.h"

void AddServerConfigPages(CKvnPropertySheet&, CUserCfg&, CSysCfg&)
{
}

void AddClientConfigPages(CKvnPropertySheet&, CKvnClientConfig&)
{
}
