#pragma once
// CRexDlg: the Scripts bar of the client's main window. For now an empty
// bar of its template (minimum 200 x 120 pixels); the members the main
// window calls are placeholders until the bar gets its script list.
#include "basui/ui/kvn_dlg_bar.h"

#include <cstdint>

class CAcpScriptStatus;
class CServerDescriptor;

class CRexDlg : public CKvnDlgBar {
public:
    static constexpr int IDD = 141;
    static constexpr int IDC_START = 1218;
    static constexpr int kTemplateWidth = 260;
    static constexpr int kTemplateHeight = 200;

    explicit CRexDlg(QWidget* parent = nullptr);

    bool InitDlgItems() { return true; }
    // Empties the bar (it is being hidden).
    void RemoveAll() {}
    // Drops the rows of a server whose link ended.
    void DeleteServer(CServerDescriptor* server) { (void)server; }
    // Applies a script status update; the message stays the caller's.
    bool UpdateScrStatus(const CAcpScriptStatus* status, CServerDescriptor* server)
    {
        (void)status, (void)server;
        return false;
    }
    // Whether Start applies to the current server.
    bool CanStartScript(const CServerDescriptor* server) const
    {
        (void)server;
        return false;
    }
    QSize sizeHint() const override { return {kTemplateWidth, kTemplateHeight}; }
};
