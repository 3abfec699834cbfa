#pragma once
// What the session functions reach of the host session a script has
// selected (IRexxHostSession, implemented by the script's CRexxSession), and
// the pure parts of those functions: the key-string translation, the console
// type names and the status words.
//
// Threads: the functions call IRexxHostSession on the script's interpreter
// thread; an implementation reads the host session through a reference it
// copies under its own lock, so a session the host manager lets go of stays
// readable until the script's thread has handled its release.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What KVN_SET_TRAP2 asks for, checked by the function (columns from 0,
// lines from 1).
struct RexxTrap2Args {
    int historyId = 0;
    int keyOffset = 0;
    int keyLength = 0;
    std::u16string target;
    int targetOffset = 0;
    int returnOffset = 0;
    int returnLength = 0;
    std::u16string continuation; // empty: none
    int continuationOffset = 0;
    int beginLine = 1;
    int endLine = 24;
};

class IRexxHostSession {
public:
    virtual ~IRexxHostSession() = default;

    // The bound session's name; empty when none is bound.
    virtual std::string GetSessionName() const = 0;
    // Whether a host session is bound (a release or a detach clears it).
    virtual bool IsBound() const = 0;

    // ---- Keys ----
    // Text as key codes (ASCII emulations only), Enter (0xE086) added when
    // enter is 1: 0, or 1 when refused.
    virtual int KvnSendAscii(const std::string& text, int enter) = 0;
    // A 3270 key string through the script's thread: 0, or 1 when refused
    // or not all sent.
    virtual int KvnSend3270(const std::string& keys) = 0;
    // One scan code (3270 emulations only): 0, or 1 when refused.
    virtual int KvnSendScan(uint16_t code) = 0;

    // ---- Reads ----
    // Character (resp. attribute) words of the cells offset.. (at most
    // length of them, the status row excluded); length becomes the count.
    virtual bool KvnLoad(uint16_t* buffer, int offset, int& length) = 0;
    virtual bool KvnLoadColor(uint16_t* buffer, int offset, int& length) = 0;
    virtual int KvnCursor() = 0;
    virtual std::string KvnConsoleType() = 0;
    // Seconds since the last key (or since the server's start).
    virtual long KvnKeyEt() = 0;
    // 0 when a screen came (also one before the call), 1 after ms; -1 when
    // the session is no longer bound (let go before or during the wait).
    virtual int KvnScreenWait(long ms) = 0;
    // The next console line for this script into 81 units; false when none.
    virtual bool KvnGetLine(std::span<uint16_t> buffer) = 0;
    // The status word, with "::" and the screen text from offset when
    // offset >= 0 (length characters at most).
    virtual std::string KvnGetStatus(int option, int offset, int length) = 0;

    // ---- Traps (the defaults answer as a session without traps) ----
    // Columns per row and rows above the status row.
    virtual void KvnScreenSize(int& columns, int& rows)
    {
        columns = 80;
        rows = 24;
    }
    // Each sets a trap on this session for the script and gives its handle,
    // or -1 when it was refused. Texts are the script's (ANSI) characters.
    virtual int KvnSetTrap(const std::u16string& target, int begin, int end, int offset, int length)
    {
        (void)target, (void)begin, (void)end, (void)offset, (void)length;
        return -1;
    }
    virtual int KvnSetTrap2(const RexxTrap2Args& args)
    {
        (void)args;
        return -1;
    }
    virtual int KvnSetWtor(const std::u16string& target, int begin, int end, int length)
    {
        (void)target, (void)begin, (void)end, (void)length;
        return -1;
    }
    virtual int KvnAsyncWtor(const std::u16string& target, int begin, int end, const std::string& script,
                             int timeoutMs)
    {
        (void)target, (void)begin, (void)end, (void)script, (void)timeoutMs;
        return -1;
    }
};

// Emulation types as the session functions name them.
enum : int {
    REXX_EMUL_ADAPTER3270 = 1,
    REXX_EMUL_GLASS = 2,
    REXX_EMUL_VT = 4,
    REXX_EMUL_REXX = 6,
    REXX_EMUL_TN3270E = 10,
};

// Key codes of the key-string escapes.
enum : uint16_t {
    REXX_KEY_ENTER_ASCII = 0xE086,
    REXX_KEY_ENTER_3270 = 0x001E,
};

// KVN_SEND's key string as 16-bit key codes, each in an int as its unsigned
// value: "@@" one "@", "@" and a key letter its key (table below), "@" and
// any other byte nothing, a final "@" itself, every other byte its signed
// 8-bit value widened (0x80 gives 0xFF80). "@E" is 0xE086 on emulation types
// 2 to 6 and 0x001E on the others.
std::vector<int> TranslateKeyString(const std::string& keys, int emulType);

// KVN_CONSOLE_TYPE's name of a configured console type; empty when none.
std::string ConsoleTypeName(int consoleType, bool beeper, bool telnetVt);

// What a status word is chosen by.
struct RexxStatusFacts {
    enum Kind { Other, Telnet, Tn3270, Adapter3270 };
    int state = 3;           // the session's life-cycle state, 1 to 6
    Kind kind = Other;
    bool connected = false;  // telnet and TN3270 sessions
    bool connecting = false;
    bool negotiating = false;     // TN3270
    bool failed = false;          // TN3270: failure code 9999
    bool keyboardLocked = false;  // 3270 adapter and TN3270
};
std::string StatusWord(const RexxStatusFacts& facts);
// Whether a status word takes the screen text ("AVAILABLE-RUNNING" and the
// keyboard words).
bool StatusTakesText(const std::string& word);
