#pragma once
// CEmul2: base of every emulator object. One object per host session, made by
// the plug-in's new entry and deleted by the session. It holds the cursor, the
// scroll region, the session's callbacks, locale and code pages, and offers
// text placement, scrolling, the status row, sending to the host and the byte
// journal. The order of the virtual operations is part of the contract with
// the server.
#include "emul2/emul_session.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Process flags (bits of a process result).
enum : int {
    EMUL_PROCESS_SCREEN = 0x02,
    EMUL_PROCESS_ERROR = 0x04,
    EMUL_PROCESS_LINE = 0x08,
    EMUL_PROCESS_CURSOR = 0x10,
    EMUL_PROCESS_CURSOR2 = 0x20,
    EMUL_PROCESS_SCROLL = 0x40,
};

// Key results (whole values of a keyput or mouseclick result).
enum : int {
    EMUL_KEY_SCREEN = 2,
    EMUL_KEY_CURSOR = 8,
    EMUL_KEY_FKEY = 64,
    EMUL_KEY_CURSOR2 = 128,
};

inline constexpr int EMUL_KEYS_MAX = 2048;
inline constexpr int EMUL_STATUS_ATTR = 0x74;
inline constexpr int EMUL_STATUS_LINE_ATTR = 0x70;

class CEmul2 {
public:
    CEmul2();
    virtual ~CEmul2();
    CEmul2(const CEmul2&) = delete;
    CEmul2& operator=(const CEmul2&) = delete;

    // Virtual operations, in contract order.
    virtual bool Init(const char* readyText);
    virtual int Keyput(int key, int reserved);
    virtual int MouseClick(int click, int reserved);
    virtual void SetType(const char* name);
    virtual void SetVtType(int level);
    virtual int Process();
    virtual int ReportMemory(int marker);

    void PutText(const char* text, bool fromNextLine);
    bool PutChar(char ch);
    bool CarriageReturn();
    void NewLine();
    void HomeCursorLoc() { m_iLoc = 0; }
    void ClearScreen();
    void ScrollUp(int attribute);
    void ScrollDown(int attribute);
    void SetStatus(const char* text);
    void SendString(const char* text);
    void SendChar(char ch);
    // Journals the bytes (a non-zero byte of journalMask hides the byte at the
    // same offset in the journal) and writes them to the host.
    void MemToHost(const uint8_t* bytes, int length, const uint8_t* journalMask = nullptr);
    void Journal(char kind, const uint8_t* bytes, int length, const uint8_t* mask = nullptr);
    int Error(const char* text);
    void SetRexxID(int number);
    static int KeyType(int key);

    // One journal record as it is written to the file; a byte whose mask byte
    // is non-zero shows as "**" instead of its value.
    static std::string FormatJournalRecord(char kind, const uint8_t* bytes, int length,
                                           const uint8_t* mask = nullptr);
    // The journal file name of a session: the name with every character other
    // than letters, digits, '-', '_' and '.' replaced by '_'.
    static std::string JournalFileName(const std::string& sessionName);

    char m_chEyeCatcherEmul2[12];
    CEmulBase* m_pEmul = nullptr;
    int m_iLoc = 0;
    int m_iLineCol = 0;
    int m_nChar = 0;
    int m_nWork1 = 0;           // free for the derived emulator
    uint8_t m_bWork = 0;        // free for the derived emulator
    int m_nWork2 = 0;           // free for the derived emulator
    int m_nState = 0;
    int m_iScrollBegin = 0;
    int m_iScrollEnd = 1919;
    uint8_t m_bEscapePending = 0; // free flag: 3151 escape pending, HP/Tandem command mode
    uint8_t m_bJournal = 0;
    std::FILE* m_fileJournal = nullptr;
    char m_achKeys[EMUL_KEYS_MAX];
    PfnEmulClearScreen m_pfnClearScreen = nullptr;
    PfnEmulNewLine m_pfnNewLine = nullptr;
    PfnEmulDeviceWrite m_pfnDeviceWrite = nullptr;
    int m_bAnsiEmulation = 1;
    int m_nFKMap = -1;
    char m_szLanguage[256] = {};
    char m_szCountry[256] = {};
    int m_lcidUser = 0;
    int m_lcidInput = 0;
    int m_lcidSystem = 0;
    int m_nOemCodePage = 0;
    int m_nAnsiCodePage = 0;
    int m_nCodePage = 0;
    int m_nEbcdicCodePage = -1;

protected:
    // Cell helpers: the character half and the attribute half of a cell.
    void SetCellChar(int index, char ch);
    void SetCell(int index, int ch, int attribute);
    int StatusRowStart() const { return m_pEmul->m_nCells - LINE_LEN; }
    int DefaultAttr(int attribute) const { return attribute ? attribute : m_pEmul->m_wDefaultAttr; }

private:
    void ReadLocale();
    void OpenJournal();
};
