#pragma once
// CHp: the HP 2392A block-mode terminal. A 24-row window on a 96-row display
// memory, character and block modes with line and page transfers, format
// mode with unprotected fields, display enhancements, tab stops, the
// line-drawing set, eight soft keys with host-defined labels and strings,
// system menus, status and identification replies, ENQ/ACK and the DC1/DC2
// handshake.
#include "emul2/emul2.h"

#include <deque>
#include <string>

inline constexpr int HP_MEMORY_ROWS = 96;
inline constexpr int HP_MEMORY_CELLS = HP_MEMORY_ROWS * LINE_LEN;
inline constexpr int HP_SCREEN_ROWS = 24;
inline constexpr int HP_SCREEN_CELLS = HP_SCREEN_ROWS * LINE_LEN;
inline constexpr int HP_WINDOW_TOP_MAX = HP_MEMORY_ROWS - HP_SCREEN_ROWS; // 72
inline constexpr int HP_PARMS_MAX = 99;
inline constexpr int HP_KEYS = 8;
inline constexpr int HP_LABEL_MAX = 6;
inline constexpr int HP_STRING_MAX = 80;

// Mode bits (m_dwModes).
enum : int {
    HP_MODE_BLOCK = 0x001,
    HP_MODE_FORMAT = 0x002,
    HP_MODE_PAGE = 0x004,
    HP_MODE_SHIFT_OUT = 0x040,
    HP_MODE_KEYS_LOCKED = 0x080,
    HP_MODE_MEMORY_LOCK = 0x100,
    HP_MODE_COMMAND = 0x400,
};

// Label and key state (m_dwLabels).
enum : int {
    HP_LABELS_SYSTEM = 0x1,
    HP_LABELS_USER = 0x2,
    HP_KEYS_USER = 0x4,
    HP_LABELS_MESSAGE = 0x8,
};

// Transfer state (m_dwTransfer).
enum : int {
    HP_XFER_KEY_STRING = 0x01,
    HP_XFER_REPLY_DC1 = 0x02,
    HP_XFER_REPLY_DC2 = 0x04,
    HP_XFER_BLOCK = 0x10,
    HP_XFER_STATUS = 0x20,
};

// Straps (m_dwStraps).
enum : int {
    HP_STRAP_B = 0x1,
    HP_STRAP_G = 0x2,
    HP_STRAP_H = 0x4,
};

// Parameter-handler results.
enum : int {
    HP_PARM_MORE = 1,
    HP_PARM_DONE = 2,
    HP_PARM_SCREEN = 3,
    HP_PARM_COLLECT = 4,
    HP_PARM_ERROR = 5,
    HP_PARM_QUIET = 6,
};

class CHp : public CEmul2 {
public:
    using ParmHandler = int (CHp::*)(int ch);

    CHp();
    ~CHp() override;

    static int Create(CEmulBase* session);

    bool Init(const char* readyText) override;
    int Keyput(int key, int reserved) override;
    int Process() override;

    void HardReset();
    void ShowIndicators();
    void ShowLabels();
    bool ShowRowIndicator();

    // Display memory and paging.
    void HomeUp();
    void HomeDown();
    int PreviousPage();
    int NextPage();
    int RollUp();
    void MemoryLock(bool on);
    int WindowRow() const { return m_nWindowTop + m_nWindowOffset; }

    int m_nRestoreTop = 0;
    int m_iRestoreLoc = 0;
    int m_dwModes = 0;
    int m_dwLabels = HP_LABELS_SYSTEM;
    int m_nMenuKey = 0;
    int m_iRightMargin = 0;
    int m_iLeftMargin = 0;
    int m_dwTransfer = 0;
    int m_dwStraps = 0;
    int m_nPage = 0;
    int m_nWindowTop = 0;
    int m_nWindowOffset = 0;
    int m_nShownRow = 0;
    int m_nParmCount = 0;
    int m_iTransferPos = 0;
    std::string m_achReply;
    std::string m_achText;
    char m_achParms[HP_PARMS_MAX + 1] = {};
    uint8_t m_abTabs[LINE_LEN] = {};
    uint32_t m_aMemory[HP_MEMORY_CELLS] = {};
    uint32_t m_aLocked[HP_SCREEN_CELLS] = {};
    uint8_t m_abFields[HP_MEMORY_CELLS] = {};
    uint8_t m_abEnhance[HP_MEMORY_CELLS] = {};
    char m_achLabels[HP_KEYS][HP_LABEL_MAX + 1] = {};
    char m_achKeyStrings[HP_KEYS][HP_STRING_MAX + 1] = {};
    int m_nDefKey = 1;
    int m_nDefLabelLen = 0;
    int m_nDefStringLen = 1;
    ParmHandler m_pfnParm = nullptr;
    std::deque<std::string> m_pendingTransfer; // parts of a block transfer waiting for DC1

private:
    // Host stream (hp.cpp).
    int TextByte(int ch);
    int EscapeByte(int ch);
    int CollectByte(int ch);
    void ScrollOff();
    void RestoreLive();
    void Handshake();
    void SendStatus(const std::string& reply);
    void SendPrimaryStatus();
    void SendSecondaryStatus();
    void SendCursorSense();
    int DefaultAttr() const { return m_pEmul->m_wDefaultAttr; }
    void BlankCell(int cell);
    void SaveScreenToMemory(int fromCell);
    void ShowMemory(int memoryRow, int fromCell);
    void ClearToEnd();
    void ClearRow();
    void ClearMemory();
    bool InField(int cell) const;
    int FieldStart(int cell) const;
    int FieldEnd(int cell) const;
    int NextFieldStart(int cell) const;
    int FirstField() const;
    void Tab();
    void BackTab();

    // Block transfers (hp.cpp).
    std::string ReadCells(int from, int to, bool stopAfterRs, int* stoppedAt) const;
    void TransferCharacterMode();
    void BlockTransfer();
    std::deque<std::string> BuildPageTransfer() const;

    // Parameter handlers (hp_parms.cpp).
    bool TakeNumber(int ch);
    int TakeParm(int ch, const char* suffix);
    int ParmA(int ch);
    int ParmD(int ch);
    int ParmE(int ch);
    int ParmF(int ch);
    int ParmFData(int ch);
    int ParmJ(int ch);
    int ParmJMessage(int ch);
    int ParmK(int ch);
    int ParmP(int ch);
    int ParmQ(int ch);
    int ParmS(int ch);
    int ParmW(int ch);
    int ParmX(int ch);
    int ParmId(int ch);
    void ResetNumber();

    // Keyboard and menus (hp_keys.cpp).
    int KeyCommandMode(int key);
    int KeyCharMode(int key);
    int KeyBlockMode(int key);
    int SoftKey(int index);
    int MenuKey(int index);
    int TypeBlock(int key);
    const char* SystemLabel(int index) const;

    // The number being collected: sign, value, digits seen; and the pending
    // cursor address of ESC &a.
    int m_nNumSign = 0;
    int m_nNumValue = 0;
    bool m_bNumDigits = false;
    int m_nAddrCol = -1;
    int m_nAddrRow = -1;
    int m_nAddrMemRow = -1;
    int m_nDataLeft = 0;
    int m_nDataDone = 0;
    std::string m_strDefLabel;
    std::string m_strDefString;
};

// The line-drawing set: the character shown for a byte under shift-out.
uint8_t HpLineDrawing(uint8_t byte);
