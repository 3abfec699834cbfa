#pragma once
// CUserControlDlg: the Users bar of the client's main window. For now an
// empty bar of its template (minimum 200 x 120 pixels); the members the main
// window calls are placeholders until the bar gets its user list.
#include "basui/ui/kvn_dlg_bar.h"

#include <cstdint>

class CAcpUserStatus;
class CServerDescriptor;
class CUserDescriptor;

class CUserControlDlg : public CKvnDlgBar {
public:
    static constexpr int IDD = 142;
    static constexpr int kTemplateWidth = 442;
    static constexpr int kTemplateHeight = 120;

    explicit CUserControlDlg(QWidget* parent = nullptr);

    bool InitDlgItems() { return true; }
    void DeleteServer(CServerDescriptor* server) { (void)server; }
    bool InsertUserItem(CUserDescriptor* user, CServerDescriptor* server)
    {
        (void)user, (void)server;
        return false;
    }
    bool DeleteUserItem(uint32_t hUser, CServerDescriptor* server)
    {
        (void)hUser, (void)server;
        return false;
    }
    bool UpdateUsrStatus(const CAcpUserStatus* status, CServerDescriptor* server)
    {
        (void)status, (void)server;
        return false;
    }
    bool FindActiveUserEntry(uint32_t hUser, const CServerDescriptor* server) const
    {
        (void)hUser, (void)server;
        return false;
    }
    QSize sizeHint() const override { return {kTemplateWidth, kTemplateHeight}; }
};
