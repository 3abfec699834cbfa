#pragma once
// CVt: the DEC VT100, VT220 and VT420 emulator. One object per host session.
// Host bytes arrive one at a time through Process (the session's current
// byte); the parser keeps its state between bytes, so a sequence may arrive
// split anywhere. Replies go to the host through the session's device-write
// callback; keys are turned into the bytes a VT terminal sends (vt_keys.cpp).
#include "emul2/emul2.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr int VT_MAX_PARMS = 20;
inline constexpr int VT_PARM_MAX = 9999;      // numeric parameters saturate here
inline constexpr int VT_SEQUENCE_MAX = 512;   // bytes of one collected sequence
inline constexpr int VT_PAGES = 7;
inline constexpr int VT_PAGE_MEMORY = 28000;  // seven pages of up to 4000 cells
inline constexpr int VT_UDK_SLOTS = 24;
inline constexpr int VT_CELLS_43 = 3520;      // 43 VT rows and the status row

// Terminal levels.
enum : int { VT_LEVEL_100 = 100, VT_LEVEL_220 = 220, VT_LEVEL_420 = 420 };

// Shift states.
enum : int { VT_CHARSET_G0 = 100, VT_CHARSET_G1 = 101 };

class CVt : public CEmul2 {
public:
    CVt();
    ~CVt() override;

    // Creates the session's emulator by its kind (vt_new): level from the
    // protocol settings, the 43-row screen for telnet, ready text, type name.
    static int Create(CEmulBase* session);

    bool Init(const char* readyText) override;
    int Keyput(int key, int reserved) override;
    int MouseClick(int click, int reserved) override;
    void SetVtType(int level) override;
    int Process() override;

    // Feeds one host byte (what Process does with the session's byte).
    int ProcessByte(int ch);
    // Feeds a block of host bytes; returns the OR of the results.
    int ProcessBlock(std::span<const uint8_t> bytes);
    // Feeds host bytes as Process does one by one, until the first byte
    // whose result the session must act on at once (error, line end or
    // scroll request: kStopFlags) or the end of the block. consumed: the
    // bytes taken; before: the results of the bytes taken before the last
    // one, ORed. Returns the last byte's result. Runs of printable bytes in
    // the ground state are written a row at a time.
    int FeedBlock(std::span<const uint8_t> bytes, int* consumed, int* before);
    static constexpr int kStopFlags = EMUL_PROCESS_ERROR | EMUL_PROCESS_LINE | EMUL_PROCESS_SCROLL;

    void Reset();
    void GoToPage(int page);
    void ShowMode();
    int GetParameterNumbers(const char* text);
    void Log(const char* text);

    // Keyboard (vt_keys.cpp).
    int KeyCharMode(int key);
    bool GetFkeySequence(int key, std::string* sequence);

    int& CurAttr() { return m_nWork1; }

    int m_nSequenceLen = 0;
    int m_nParmCount = 0;
    int m_aParm[VT_MAX_PARMS] = {};
    char m_szSequence[VT_SEQUENCE_MAX] = {};
    uint8_t m_abTabStop[LINE_LEN] = {};
    // Bit 0 of a cell's byte: protected from selective erase. Empty until
    // the host protects a cell (most never do).
    std::vector<uint8_t> m_abProtected;
    int m_nPage = 1;
    int m_iSavedLoc = 0;
    int m_nCharSet = VT_CHARSET_G0;
    uint8_t m_bWrapPending = 0;
    uint8_t m_bG0Graphics = 0;
    uint8_t m_bG1Graphics = 0;
    std::string m_astrUdk[VT_UDK_SLOTS];
    // Pages 1 to 7 beside the screen, made when the host first uses a page
    // other than the current one (empty until then: every page blank).
    std::vector<uint32_t> m_adwPageMemory;
    uint32_t m_dwPageBlank = (2u << 16) | ' ';
    using SequenceHandler = int (CVt::*)(int ch);
    SequenceHandler m_pfnSequence = nullptr;
    int m_nVtType = VT_LEVEL_100;

private:
    // Parser states.
    enum : int { kGround = 0, kEscape = 1, kSeqStart = 2, kInSeq = 3 };
    // Handler answers.
    enum : int { kChanged = 0, kMore = 1, kDone = 2 };

    int ProcessPlain(int ch);
    int Ground(int ch);
    int Escape(int ch);
    int Sequence(int ch);
    int ExecuteC0(int ch);
    int Print(int ch, bool plain);
    // Prints the printable ground-state bytes at the front of bytes, at most
    // to the end of the cursor's row and of the line text; the cursor is on
    // the VT screen and no wrap is pending. Returns how many it printed (at
    // least one); lineEnd: the last one completed the line text, whose new
    // line is the caller's.
    size_t PrintRun(std::span<const uint8_t> bytes, bool* lineEnd);
    void StartSequence(SequenceHandler handler);
    bool Collect(int ch);
    void TooLong();

    // Sequence handlers; each answers kMore, kDone or kChanged.
    int SeqCsi(int ch);
    int SeqCsiPrivate(int ch);
    int SeqCsiIntermediate(int ch);
    int SeqDiscardCsi(int ch);
    int SeqDcs(int ch);
    int SeqDiscardString(int ch);
    int SeqOsc(int ch);
    int SeqDropOne(int ch);
    int SeqDesignate(int ch);
    int SeqEscIntermediate(int ch);

    // CSI actions (vt_csi.cpp).
    int CsiFinal(int ch);
    int CsiPrivateFinal(int ch);
    int CsiSecondFinal(int ch);
    void CursorVertical(int ch);
    void CursorHorizontal(int ch);
    void CursorPosition();
    void EraseDisplay(int mode, bool selective);
    void EraseLine(int mode, bool selective);
    void InsertLines(int n);
    void DeleteLines(int n);
    void InsertChars(int n);
    void DeleteChars(int n);
    void EraseChars(int n);
    void BlankRange(int from, int to, bool selective);
    void ShiftCells(int from, int end, int count, bool insert);
    void SetScrollRegion();
    int SelectGraphicRendition();
    void DeviceStatus(bool dec);
    void TerminalParameters();
    void Rectangle(int ch);
    void CopyRectangle(int top, int left, int bottom, int right);
    void DefineUserKeys();

    // Screen helpers.
    int VtCells() const { return m_pEmul->m_nCells - LINE_LEN; }
    int VtRows() const { return VtCells() / LINE_LEN; }
    bool InRegion() const { return m_iLoc >= m_iScrollBegin && m_iLoc <= m_iScrollEnd; }
    int Parm(int i, int fallback) const;
    int SumMoves() const;
    void Blank(int cell);
    void Index();
    void ReverseIndex();
    void RegionUp();
    void RegionDown();
    void NextLine();
    void Reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrimaryAttributes();
    void SetRegionWhole();
    uint32_t* PageCell(int page, int cell);
    void UsePageMemory();

    bool m_bStringPending = false; // a DCS string is collected; ESC \ ends it
    bool m_bLogged = false;        // the current over-long sequence is logged
    int m_nDesignate = 0;          // '(' or ')' while a designation is pending
    bool m_bScrolled = false;      // the current byte scrolled the region
};
