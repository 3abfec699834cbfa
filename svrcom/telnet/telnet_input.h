#pragma once
// CTelnetInput: the input side of one telnet terminal. The reader thread
// hands it every read (the bytes and the size of the read that brought them
// in); it collects the user id and the password at the logon prompts,
// follows the telnet commands and option negotiation, recognises the VT100
// and ANSI escape sequences, and turns each recognised unit into one
// ACP_TOTELNETCLI_ thread message for the connection's to-client thread,
// which does every write to the terminal and every drawing.
//
// The class knows nothing of threads or devices: what it posts, the logon it
// asks for and the function keys it sends go to an ITelnetInputSink, so the
// whole machine is tested by feeding bytes and looking at what came out.
//
// The input state, the user id, the password's mark and the logged-on flag
// are changed and read under one lock: the reader fills them, the to-client
// thread reads the user id for the password prompt, sets the logon result
// and empties both after a refusal. The password itself is handed to the
// sink and never kept.
//
// Snapshot and Restore carry the machine's state from one reader to another
// (a terminal whose logon was read before its connection had a handler):
// never the password, nor half of one.
#include "svrcom/telnet_input_state.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// How long the reader waits for the byte after ESC ESC before it takes the
// two as the double escape.
inline constexpr int kTelnetEscEscPauseMs = 50;

// Telnet commands and options the front end names.
enum : uint8_t {
    TELNET_SE = 0xF0,
    TELNET_NOP = 0xF1,
    TELNET_DM = 0xF2,
    TELNET_BRK = 0xF3,
    TELNET_IP = 0xF4,
    TELNET_AO = 0xF5,
    TELNET_AYT = 0xF6,
    TELNET_EC = 0xF7,
    TELNET_EL = 0xF8,
    TELNET_GA = 0xF9,
    TELNET_SB = 0xFA,
    TELNET_WILL = 0xFB,
    TELNET_WONT = 0xFC,
    TELNET_DO = 0xFD,
    TELNET_DONT = 0xFE,
    TELNET_IAC = 0xFF,
    TELOPT_ECHO = 1,
    TELOPT_SGA = 3,
    TELOPT_TTYPE = 24,
    TELOPT_NAWS = 31,
    TELOPT_LINEMODE = 34,
};

// Where the input side's results go.
class ITelnetInputSink {
public:
    virtual ~ITelnetInputSink() = default;
    // One thread message for the to-client thread. text is the owned copy a
    // ACP_TOTELNETCLI_SENDSTRING carries (wParam, lParam are then unused).
    virtual void PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text) = 0;
    // Both strings are complete: post the logon request.
    virtual void PostLogin(const std::string& userId, const std::string& password) = 0;
    // A function key typed as ESC and a digit or sign, for the selected
    // session.
    virtual void SendKey(uint32_t key) = 0;
    virtual bool IsCuaDisplayed() const = 0;
    virtual bool IsSessionActive() const = 0;
    // The terminal's address, for log lines.
    virtual std::string Address() const = 0;
};

class CTelnetInput {
public:
    static constexpr size_t kInputSize = 4096;
    static constexpr size_t kMaxIdLength = 32;

    // What the machine has made of the bytes so far.
    using State = TelnetInputState;

    explicit CTelnetInput(ITelnetInputSink& sink);

    // Reader thread: every byte of one read, then the echo of the read.
    void Feed(const uint8_t* bytes, size_t count);
    // One byte of a read of readSize bytes; true.
    bool ProcessCurrentCharacter(uint8_t byte, size_t readSize);

    int GetState() const;
    // Reader thread: whether the last bytes await the next one to tell what
    // they mean (ESC ESC), so the reader waits only a short pause for more;
    // EndOfBurst is that pause having passed without a byte.
    bool AwaitsMore() const;
    void EndOfBurst();
    bool IsLoggedOn() const;
    std::string GetUserId() const;
    // To-client thread: the logon result.
    void LogonAccepted();
    void LogonRefused();

    // The machine's state between two reads (a read's echo is flushed by
    // then). A half-typed password is left out.
    State Snapshot() const;
    // Before the first Feed: continues from a snapshot.
    void Restore(const State& state);

    // The reply the front end writes for a telnet option command (IAC,
    // command, option), or nothing.
    static std::vector<uint8_t> OptionReply(uint8_t option, int state);
    // The option's name in log lines ("ECHO", ...), or empty.
    static const char* OptionName(uint8_t option);

private:
    void SetState(int state);     // under m_lock
    int LogonState() const;       // under m_lock
    void Post(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0, const std::string& text = {});
    void FlushEcho();
    void Append(uint8_t byte);    // under m_lock
    void PromptByte(uint8_t byte, bool userId);
    void AfterEscape(uint8_t byte, size_t readSize);
    // The byte after IAC that is no option command.
    void TelnetCommand(uint8_t byte);
    void FunctionKey(int n);
    void DecDigits(uint8_t byte);
    std::string DigitsText() const;

    ITelnetInputSink& m_sink;
    mutable std::mutex m_lock;
    int m_nInputState = TELNET_STATE_USERID;
    bool m_bLoggedOn = false;
    std::string m_strUserId;
    bool m_bPasswordTaken = false;
    std::string m_szInput;        // at most kInputSize - 1 bytes
    // Subnegotiation data, apart from a half-typed user id or password.
    std::string m_subneg;
    std::string m_echo;           // the user id's echo of the current read
    std::vector<uint8_t> m_decDigits; // the digits of an ESC [ sequence
};
