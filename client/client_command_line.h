#pragma once
// CClientCommandLine: the switches kvclient takes (user id, password, host,
// port, transport, keyboard, session to open, buffer dump), collected once at
// start and read by the configuration, the client manager, the main window
// and the session consoles afterwards.
//
// An argument is a switch when it begins with "-" or "/"; its first letter
// (either case) selects the switch and the rest of the same argument is the
// value. Other arguments are ignored. A switch given twice keeps the later
// value. The password is never logged.
#include <cstdint>
#include <string>

class CClientCommandLine {
public:
    static constexpr size_t kMaxPhoneNumber = 40;
    static constexpr size_t kMaxUserId = 16;
    static constexpr size_t kMaxSessionName = 32;
    static constexpr size_t kMaxKeyboardType = 8;
    static constexpr size_t kMaxHostName = 128;
    // As long as a user's password may be: the user dialog takes 32
    // characters, and the logon message carries each text with its own
    // length, so a shorter limit here would refuse passwords the server
    // accepts.
    static constexpr size_t kMaxPassword = 32;
    static constexpr size_t kMaxPort = 8;
    // Where the password may come from instead of -P, so that it need not
    // show in the process list. Read when -P is absent, then removed from the
    // environment either way, so child processes never inherit it.
    static constexpr const char* kPasswordVariable = "KVCLIENT_PASSWORD";

    CClientCommandLine() = default;

    // One argument as the framework hands it over: flag is set when the
    // argument began with "-" or "/", which has been removed.
    void ParseParam(const char* param, bool flag, bool last);
    // Every argument after the program name, then the password variable.
    void ParseCommandLine(int argc, const char* const* argv);
    // The password from the environment when -P gave none (same limit and
    // refusal line as -P); the variable is removed in any case.
    void TakePasswordFromEnvironment();

    bool IsTcpip() const { return m_bTcpip; }
    bool IsLocal() const { return m_bLocal; }
    bool IsModem() const { return m_bModem; }
    bool IsModemNoDial() const { return m_bModemNoDial; }
    bool IsBufferDump() const { return m_bBufferDump; }
    const std::string& GetPhoneNumber() const { return m_strPhoneNumber; }
    const std::string& GetUserId() const { return m_strUserId; }
    const std::string& GetSessionName() const { return m_strSessionName; }
    const std::string& GetKeyboardType() const { return m_strKeyboardType; }
    const std::string& GetHostName() const { return m_strHostName; }
    const std::string& GetPassword() const { return m_strPassword; }
    int32_t GetPort() const { return m_nPort; }

private:
    void ParseModem(const std::string& value);
    void ParseNetwork(const std::string& value);
    void ParsePort(const std::string& value);

    bool m_bTcpip = true;
    bool m_bLocal = false;
    bool m_bModem = false;
    bool m_bModemNoDial = false;
    bool m_bBufferDump = false;
    bool m_bPasswordSwitch = false; // -P was given (taken or refused)
    std::string m_strPhoneNumber;
    std::string m_strUserId;
    std::string m_strSessionName;
    std::string m_strKeyboardType;
    std::string m_strHostName;
    std::string m_strPassword;
    int32_t m_nPort = 0;
};
