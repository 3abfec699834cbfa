#pragma once
// The server sheet's "Peers" page: whether peer servers may connect, the
// port they connect to, and the addresses whose connections are accepted;
// CPeerDialog ("Peer Properties") edits one address and its description.
// Both work on the configuration's single peer settings object; list
// changes go into it as soon as a command is confirmed, the flag and the
// port when the page's data are saved.
#include "client/editor/kvn_property_sheet.h"
#include "config/peer_cfg.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QCheckBox;
class QLineEdit;
class QMenu;
class QTreeWidget;

// Resolves a host name as FindPeerByName needs it, giving up after two
// seconds so an unreachable name server cannot freeze the window.
bool ResolvePeerNameWithLimit(const std::string& host, std::string& address);

class CPeerDialog : public QDialog {
public:
    static constexpr int IDD = 191;
    static constexpr int IDC_ADDRESS = 1385;
    static constexpr int IDC_DESCRIPTION = 1386;
    static constexpr size_t kMaxText = 64;
    // Mode bits: the address must be new and not empty; the address is fixed.
    static constexpr uint32_t MODE_UNIQUE = 1;
    static constexpr uint32_t MODE_FIXED = 2;

    explicit CPeerDialog(QWidget* parent = nullptr);
    ~CPeerDialog() override;

    void SetMode(uint32_t mode) { m_nMode = mode; }
    uint32_t GetMode() const { return m_nMode; }
    void SetPeer(const CPeerCfg& peer);
    void GetPeer(CPeerCfg& peer) const;
    // How stored host names are resolved for the uniqueness check.
    void SetResolver(CConfiguredPeers::Resolver resolve) { m_resolve = std::move(resolve); }

    void OnInitDialog();
    // The saving exchange; false (its message shown) keeps the dialog open.
    bool OnOK();

    QLineEdit* AddressEdit() const { return m_pAddress; }
    QLineEdit* DescriptionEdit() const { return m_pDescription; }

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    bool DDV_PeerName(const std::string& address);

    std::unique_ptr<CPeerCfg> m_pPeer;
    uint32_t m_nMode = MODE_UNIQUE;
    CConfiguredPeers::Resolver m_resolve;
    bool m_bInitDone = false;
    QLineEdit* m_pAddress = nullptr;
    QLineEdit* m_pDescription = nullptr;
};

class CPeersPropertyPage : public CKvnSheetPage {
public:
    static constexpr int IDD = 185;
    static constexpr int IDC_ALLOW = 1376;
    static constexpr int IDC_PORT = 1374;
    static constexpr int IDC_LIST = 1382;
    static constexpr uint32_t kMinPort = 1025;
    static constexpr uint32_t kMaxPort = 32767;

    explicit CPeersPropertyPage(QWidget* parent = nullptr);
    ~CPeersPropertyPage() override;

    void OnInitDialog() override;
    // The saving exchange: the port's range, then flag and port written
    // into the configuration.
    bool OnKillActive() override;
    void OnOK() override { OnKillActive(); }

    // Refills the rows; the row of the address (a peer just added or
    // changed) becomes the current and selected row, none without it.
    void UpdatePeerList(const std::string& currentAddress = {});
    // Sorts the shown rows by a column (0 address, 1 description), ignoring case.
    void SortByColumn(int column);
    // Enables the menu's commands for the row hit (-1: none).
    void PeerContextMenu(int hitRow);
    void OnPeerAdd();
    void OnPeerEdit();
    void OnPeerCopy();
    void OnPeerDelete();

    // How the dialogs resolve stored host names (tests give their own).
    void SetResolver(CConfiguredPeers::Resolver resolve) { m_resolve = std::move(resolve); }

    QCheckBox* AllowCheck() const { return m_pAllow; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QTreeWidget* List() const { return m_pList; }
    QAction* AddAction() const { return m_pAdd; }
    QAction* EditAction() const { return m_pEdit; }
    QAction* CopyAction() const { return m_pCopy; }
    QAction* DeleteAction() const { return m_pDelete; }

    bool m_bAllow = false;
    uint32_t m_nPort = CConfiguredPeers::kDefaultPort;

private:
    std::string HitAddress() const;
    // The configured peer the address names (its index, -1 when none).
    int FindPeer(const std::string& address, CPeerCfg& peer) const;
    bool RunDialog(CPeerDialog& dialog) const;
    void AddFromDialog(const CPeerDialog& dialog);
    void FillRows();
    // Makes the row of the address the current and selected one.
    void SelectPeerRow(const std::string& address);

    CConfiguredPeers* m_pPeers = nullptr;
    // One record per shown row: address and description.
    std::vector<std::pair<std::string, std::string>> m_rows;
    int m_nSortColumn = 0;
    int m_nHitItem = -1;
    CConfiguredPeers::Resolver m_resolve;
    QCheckBox* m_pAllow = nullptr;
    QLineEdit* m_pPort = nullptr;
    QTreeWidget* m_pList = nullptr;
    QMenu* m_pMenu = nullptr;
    QAction* m_pAdd = nullptr;
    QAction* m_pEdit = nullptr;
    QAction* m_pCopy = nullptr;
    QAction* m_pDelete = nullptr;
};
