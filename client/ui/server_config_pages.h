#pragma once
// The pages of the two configuration sheets, in the order they are shown.
// Each function adds the pages that exist to a sheet its caller runs; the
// pages edit the objects given and nothing else.
class CKvnClientConfig;
class CKvnPropertySheet;
class CSysCfg;
class CUserCfg;

// The server sheet: Users, User Groups, Host Sessions, Session Classes,
// Client Connections, Notification, Peers, General.
void AddServerConfigPages(CKvnPropertySheet& sheet, CUserCfg& users, CSysCfg& system);

// The client sheet: Server Connections, General.
void AddClientConfigPages(CKvnPropertySheet& sheet, CKvnClientConfig& config);
