#pragma once
// CScriptPortsCfgDlg ("Script COM Ports"): which COM ports the server's
// scripts may use. It lists the free ports and the script ports; while it
// is open the script ports are out of the COM-port register and out of the
// script list, and OK or Cancel brings both into their final state.
#include <QDialog>

#include <array>
#include <cstdint>

class QListWidget;

class CScriptPortsCfgDlg : public QDialog {
public:
    static constexpr int IDD = 179;
    static constexpr int IDC_LIST = 1305;
    static constexpr uint32_t kTaken = 2;

    explicit CScriptPortsCfgDlg(QWidget* parent = nullptr);

    void OnInitDialog();
    void OnOK();
    void OnCancel();

    QListWidget* List() const { return m_pList; }

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

private:
    bool m_bInitDone = false;
    bool m_bClosed = false;
    // Set for each port that was a script port when the dialog opened.
    std::array<bool, 33> m_bWasScriptPort{};
    QListWidget* m_pList = nullptr;
};
