#pragma once
// CRexDlg: the "Scripts" bar of the client's main window. Its list shows
// the REXX scripts of every logged-on server whose script reports the
// client asked for, one row per script, kept current from the servers'
// script status updates; its "Run Script" box starts a script on a chosen
// server. The popup of a row halts or deletes the selected scripts after a
// confirmation (CScriptConfirmDlg).
//
// A row holds its CScriptDescriptor (the script as its server reported it)
// and a CScriptlistEntry (the row's texts and times, by which it sorts).
// A descriptor keeps its server's link only as an identity: an operation is
// posted through the link of the logged-on server in the server box that
// has it, so nothing is sent once the link has ended.
//
// Main (GUI) thread only. Status updates keep arriving while the
// confirmation runs its modal loop; the walk over the selected rows visits
// each selected row once whatever rows come and go meanwhile.
#include "basui/ui/kvn_dlg_bar.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CAcpScriptStatus;
class CCommHandler;
class CServerDescriptor;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The seven column texts of one row, and the start and stop times as day
// counts (0 when not set) for sorting by time.
class CScriptlistEntry {
public:
    std::array<std::string, 7> m_text;
    double m_dStartTime = 0;
    double m_dStopTime = 0;
};

// One script a server reported. Every descriptor of the process is in one
// list, appended at construction; Delete and DestroyScriptDescriptors
// destroy them.
class CScriptDescriptor {
public:
    CScriptDescriptor(uint32_t hSession, std::string name, std::string owner, std::string parms, std::string server,
                      uint32_t status, const CCommHandler* link);
    ~CScriptDescriptor();
    CScriptDescriptor(const CScriptDescriptor&) = delete;
    CScriptDescriptor& operator=(const CScriptDescriptor&) = delete;

    // The first descriptor with the handle that came over the link.
    static CScriptDescriptor* Find(const CCommHandler* link, uint32_t hSession);
    // False when the descriptor is not in the list.
    static bool Delete(CScriptDescriptor* descriptor);
    static void DestroyScriptDescriptors();
    static size_t GetCount();

    // Stores the status and the time of the change.
    void UpdateStatus(uint32_t status);

    uint32_t m_hSession = 0;
    std::string m_strName;
    std::string m_strOwner;
    std::string m_strParms;
    std::string m_strServer;
    uint32_t m_nStatus = 0;
    int64_t m_tChanged = 0;
    int m_nListIndex = -1;
    const CCommHandler* m_pLink = nullptr; // identity only, never called
    CScriptlistEntry* m_pEntry = nullptr;
};

class CScriptConfirmDlg;

class CRexDlg : public CKvnDlgBar {
public:
    static constexpr int IDD = 141;
    static constexpr int IDC_CAPTION = 1350;
    static constexpr int IDC_SCRIPTLIST = 1005;
    static constexpr int IDC_RUNSCRIPT = 1217;
    static constexpr int IDC_START = 1218;
    static constexpr int IDC_SERVERLIST = 1276;
    static constexpr int IDC_SCRIPTNAME = 1418;
    static constexpr int IDR_SCRIPT_MENU = 106;
    enum : int {
        ID_SCRIPT_RESTART = 32931,
        ID_SCRIPT_HALT = 32932,
        ID_SCRIPT_DELETE = 32933,
        ID_SCRIPT_TRACE = 32934,
    };
    // Operations sent to a server.
    enum : uint32_t { OP_RESTART = 1, OP_TRACE = 2, OP_HALT = 3, OP_DELETE = 4 };
    // Update codes of a status message.
    enum : uint32_t { UPDATE_ADDED = 1, UPDATE_REMOVED = 2, UPDATE_CHANGED = 3 };
    // Columns.
    enum : int {
        COL_SCRIPT = 0,
        COL_STATUS,
        COL_SERVER,
        COL_PARMS,
        COL_OWNER,
        COL_START,
        COL_STOP,
        COL_COUNT
    };
    // Catalogue messages of refused operations.
    enum : uint32_t {
        MSG_DELETE_RUNNING = 6202,
        MSG_RESTART_RUNNING = 6203,
        MSG_TRACE_NOT_RUNNING = 6204,
        MSG_HALT_NOT_RUNNING = 6301,
    };
    static constexpr int kRecentNames = 10;
    static constexpr int kTemplateWidth = 260;
    static constexpr int kTemplateHeight = 200;

    explicit CRexDlg(QWidget* parent = nullptr);
    ~CRexDlg() override;

    bool InitDlgItems();
    // A server logged on: its entry joins the server box and is selected.
    bool AddServer(CServerDescriptor* server);
    // Its rows and its box entry go; false when it is not in the box.
    bool DeleteServer(CServerDescriptor* server);
    // Applies a script status update from the server; the message stays the
    // caller's.
    bool UpdateScrStatus(const CAcpScriptStatus* status, CServerDescriptor* server);
    // A server's word that a start failed (message 10206, "<script>:
    // <reason>"): the reason becomes the tooltip of that server's row of the
    // script, which keeps its last one. The word can come before the row
    // (the server sends the two by different roads): it is kept, a few at
    // most, until that server's row of the script is added. False when no
    // row names the script yet.
    bool NoteStartFailure(const CServerDescriptor* server, const std::string& text);
    // Every row, entry and descriptor goes (the bar is being hidden).
    void RemoveAll();
    // A name typed, a server chosen and no start pending. The argument (the
    // main window's current server) does not change the answer.
    bool CanStartScript(const CServerDescriptor* server = nullptr) const;

    // The Start button (and Enter in the name box).
    void OnStartScript();
    // The command update of Start: takes the typed name, enables the button.
    void OnUpdateStart();
    void OnSelchangeScriptServerList();
    // Sorts by the column; the walk's cursor follows its row.
    void OnColumnClickScriptlist(int column);
    // The right button at a point of the list (viewport coordinates): the
    // row there is selected and focused; the popup to show, null off a row.
    QMenu* ContextMenuAt(const QPoint& point);
    bool ScriptRestart() { return ProcessScriptOperation(OP_RESTART); }
    bool ScriptTrace() { return ProcessScriptOperation(OP_TRACE); }
    bool ScriptHalt() { return ProcessScriptOperation(OP_HALT); }
    bool ScriptDelete() { return ProcessScriptOperation(OP_DELETE); }
    bool ProcessScriptOperation(uint32_t operation);

    // The walk over the selected rows: the next selected row not yet visited
    // in this walk, its fields copied; the cursor (-1 when none is left).
    int UpdateItemCurrency();
    // 0 when the current script's state allows the pending operation, the
    // number of the message that refuses it otherwise.
    uint32_t ValidateItemOperation() const;
    // Validates and posts the pending operation for the current script, or
    // shows the refusal; nothing when the current row has gone.
    void ProcessCurrentItem();

    CServerDescriptor* GetServer() const;
    void SetEnabled();

    int GetCursor() const { return m_nCurrentItem; }
    uint32_t GetOperation() const { return m_nOperation; }
    bool GetConfirm() const { return m_bConfirm; }
    void SetConfirm(bool confirm) { m_bConfirm = confirm; }
    bool IsStartPending() const { return m_bStartPending; }
    const std::string& GetCurrentScriptName() const { return m_strCurScriptName; }
    const std::string& GetCurrentServerName() const { return m_strCurServerName; }
    size_t GetEntryCount() const { return m_listEntries.size(); }
    // The state image of a row (0 for none).
    int GetRowImage(int row) const;
    CScriptDescriptor* GetRowScript(int row) const;

    QTreeWidget* List() const { return m_pList; }
    QComboBox* NameBox() const { return m_pNameBox; }
    QComboBox* ServerBox() const { return m_pServerBox; }
    QPushButton* StartButton() const { return m_pStart; }
    QMenu* PopupMenu() const { return m_pMenu; }
    CScriptConfirmDlg* ConfirmDialog() const { return m_pConfirmDlg; }

    QSize sizeHint() const override { return m_sizeTemplate; }

protected:
    bool CreateControls() override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTreeWidgetItem* RowOf(const CScriptDescriptor* descriptor) const;
    void SetRowState(QTreeWidgetItem* item, int image);
    void RemoveEntry(CScriptlistEntry* entry);
    // Deletes a row; the cursor moves up when it was at or below the row.
    void DeleteRow(QTreeWidgetItem* item);
    // The cursor after rows moved: the current row's index now.
    void SyncCursor();
    void SortList(int column);
    void PostOperation(uint32_t hSession, const CCommHandler* link, uint32_t operation) const;
    CServerDescriptor* ServerOfLink(const CCommHandler* link) const;
    // A row just added takes the reason of a start failure kept for it.
    void TakeKeptFailure(QTreeWidgetItem* row, const std::string& serverName, const std::string& scriptName);

    QLabel* m_pCaption = nullptr;
    QTreeWidget* m_pList = nullptr;
    QGroupBox* m_pGroup = nullptr;
    QComboBox* m_pNameBox = nullptr;
    QComboBox* m_pServerBox = nullptr;
    QPushButton* m_pStart = nullptr;
    QMenu* m_pMenu = nullptr;
    CScriptConfirmDlg* m_pConfirmDlg = nullptr;

    bool m_bConfirm = true;
    uint32_t m_nOperation = 0;
    int m_nCurrentItem = -1;
    QTreeWidgetItem* m_pCurrentRow = nullptr;
    uint32_t m_nWalk = 1; // never 0: a row not yet visited holds 0
    std::string m_strCurServerName;
    std::string m_strCurScriptName;
    uint32_t m_hCurSession = 0;
    uint32_t m_nCurStatus = 0;
    const CCommHandler* m_pCurLink = nullptr;
    bool m_bStartPending = false;
    bool m_bInSize = false;
    bool m_bInitialised = false;
    int m_nGroupWidth = 0;
    int m_nGroupMargin = 0;
    QSize m_sizeLast;
    // The template's size, taller where the platform's boxes and button
    // need more than the template's 20 pixels.
    QSize m_sizeTemplate{kTemplateWidth, kTemplateHeight};
    std::vector<std::unique_ptr<CScriptlistEntry>> m_listEntries;
    std::string m_strScriptName;
    // Start failures whose row had not come: (server, "<script>: <reason>"),
    // the oldest first.
    static constexpr size_t kKeptFailuresMax = 16;
    std::deque<std::pair<std::string, std::string>> m_keptFailures;
};
