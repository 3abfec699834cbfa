#pragma once
// The pages of the two configuration sheets, in the order they are shown.
// Each function adds the pages that exist to a sheet its caller runs; the
// pages edit the objects given and nothing else.
#include <string>

class CKvnClientConfig;
class CKvnPropertySheet;
class CServerListOwner;
class CSysCfg;
class CUserCfg;

// The server sheet: Users, User Groups, Host Sessions, Session Classes,
// Client Connections, Notification, Peers, General. The server's name lets
// the Users page find who is logged on there.
void AddServerConfigPages(CKvnPropertySheet& sheet, CUserCfg& users, CSysCfg& system, const std::string& serverName);

// The client sheet: Server Connections, General. The running client's main
// window, when given, loses the servers the first page removes.
void AddClientConfigPages(CKvnPropertySheet& sheet, CKvnClientConfig& config, CServerListOwner* frame = nullptr);
