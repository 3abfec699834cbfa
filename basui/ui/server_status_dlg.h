#pragma once
// CServerStatusDlg: the server status panel of the main window: a title
// and one line per area of the server whose icon shows the highest severity
// of the messages seen (CServerStatusRows holds the states). A right click on
// a row offers Reset, which takes a warning or error back to information.
#include "basui/ui/kvn_dlg_bar.h"
#include "basui/ui/server_status_rows.h"

#include <functional>
#include <string>

class QLabel;
class QListWidget;

class CServerStatusDlg : public CKvnDlgBar {
public:
    static constexpr int IDD = 304;
    static constexpr int ID_STATUS_RESET = 59401;

    explicit CServerStatusDlg(QWidget* parent = nullptr);

    void InitDlgItems(const std::string& serverName);
    void UpdateServerName(const std::string& serverName);
    // Raises the row of the message's component.
    void UpdateServerStatusPanel(uint32_t hAcp, uint32_t messageNumber);
    void Reset(int row, int32_t state);
    // The Reset command on a row; calls the status-update callback when the
    // row changed.
    void OnStatusReset(int row);

    const CServerStatusRows& Rows() const { return m_rows; }
    std::string GetTitle() const;
    // Called after the operator reset a row (the server then tells clients).
    void SetStatusChanged(std::function<void()> callback) { m_onChanged = std::move(callback); }

protected:
    bool CreateControls() override;

private:
    void ShowRow(int row);
    void OnContextMenu(const QPoint& pos);

    CServerStatusRows m_rows;
    std::string m_strServerName;
    QLabel* m_pTitle = nullptr;
    QListWidget* m_pList = nullptr;
    std::function<void()> m_onChanged;
};
