/*
 * Builds what a telnet terminal reads around its logon as plain strings and bytes: the welcome,
 * the prompts, the line for a refused logon and the answer to an option command. Nothing here
 * writes to a connection or remembers one, so the caller must send what it gets back. The welcome
 * already ends with the user id prompt, built by the same function that gives the prompt alone.
 * Refusals are looked up in a fixed table, and option replies come from CTelnetInput after the
 * command is logged.
 */
#include "svrcom/telnet/telnet_texts.h"

#include "acp/acp_msg_logon.h"
#include "log/trace.h"
#include "server/server_mgr.h"
#include "svrcom/telnet/telnet_input.h"

namespace {

constexpr char ESC = 27;

// Puts the escape byte in front of a sequence's tail: "[2J" becomes the four bytes 27, '[', '2',
// 'J'.
std::string Esc(const char* rest)
{
    return std::string(1, ESC) + rest;
}

// A refusal has two wordings, one for the log and one for the user, so the terminal never shows
// the code's name.
struct AuthText {
    uint32_t code;
    const char* log;
    const char* terminal;
};

// Searched from the top by TelnetRefusalText. The log wording is not always the constant's exact
// name (PASSWORDCHANGE logs CANTCHANGEPASSWORD), so search a log for the text given here.
constexpr AuthText s_authTexts[] = {
    {KV_NOTAUTHORIZED, "Received KV_NOTAUTHORIZED", "You entered an invalid user id or password."},
    {KV_AUTHORIZED_DIALBACK, "Received KV_AUTHORIZED_DIALBACK",
     "User id requires dial-back. Not supported on TELNET connection."},
    {KV_NOTAUTHORIZED_IP_ADDRESS, "Received KV_NOTAUTHORIZED_IP_ADDRESS",
     "User id restricted to specific IP address. Not supported on TELNET connection."},
    {KV_NOTAUTHORIZED_LOCAL_ONLY, "Received KV_NOTAUTHORIZED_LOCAL_ONLY",
     "User id restricted to local access. Not supported on TELNET connection."},
    {KV_NOTAUTHORIZED_PASSWORD, "Received KV_NOTAUTHORIZED_PASSWORD", "You entered an invalid password."},
    {KV_NOTAUTHORIZED_DUPLICATEUSERID, "Received KV_NOTAUTHORIZED_DUPLICATEUSERID",
     "This user id is already logged on to the Korvane server."},
    {KV_NOTAUTHORIZED_SERVERNOTSUPPORTED, "Received KV_NOTAUTHORIZED_SERVERNOTSUPPORTED",
     "The Korvane server does not support TELNET connection."},
    {KV_NOTAUTHORIZED_USERID, "Received KV_NOTAUTHORIZED_USERID", "You entered an invalid user id."},
    {KV_NOTAUTHORIZED_ACCOUNTDISABLED, "Received KV_NOTAUTHORIZED_ACCOUNTDISABLED", "You entered a disabled user id."},
    {KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD, "Received KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD",
     "Try again. You must change the password as you log in."},
    {KV_NOTAUTHORIZED_PASSWORDCHANGE, "Received KV_NOTAUTHORIZED_CANTCHANGEPASSWORD",
     "Try again. You are not permitted to change the password as you log in."},
    {KV_NOTAUTHORIZED_PRIVILEGE, "Received KV_NOTAUTHORIZED_PRIVILEGE_NOT_HELD",
     "You entered a user id that does not have the logon privilege."},
    {KV_NOTAUTHORIZED_ACCOUNTNAME, "Received KV_NOTAUTHORIZED_INVALID_ACCOUNT_NAME",
     "You entered an invalid account name."},
    {KV_NOTAUTHORIZED_LOGONFAILURE, "Received KV_NOTAUTHORIZED_LOGON_FAILURE", "Logon failure."},
    {KV_NOTAUTHORIZED_WRONGPASSWORD, "Received KV_NOTAUTHORIZED_WRONG_PASSWORD", "Wrong password."},
    {KV_NOTAUTHORIZED_PASSWORDEXPIRED, "Received KV_NOTAUTHORIZED_PASSWORD_EXPIRED", "Password expired."},
};

} // namespace

// Empty while there is no server manager; the welcome's name line then simply ends after its
// colon.
std::string TelnetServerName()
{
    CServerMgr* mgr = CServerMgr::GetServerMgr();
    return mgr ? mgr->GetServerName() : std::string();
}

std::string TelnetWelcomeText(const std::string& serverName)
{
    // Six raw bytes come before any text. The casts are needed because IAC is 255, which a signed
    // char in a braced list cannot take without one.
    std::string text{static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_WILL), static_cast<char>(TELOPT_ECHO),
                     static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_WILL), static_cast<char>(TELOPT_SGA)};
    text += Esc("[55;55m");
    text += Esc("[0m");
    text += Esc("[1;32m");
    // Clearing the screen does not by itself move the cursor, so the home sequence has to follow
    // before the first line is written.
    text += Esc("[2J") + Esc("[H");
    text += "\n\r**\n\r**\n\r**";
    text += "\n\r** Korvane Telnet Server: " + serverName;
    text += "\n\r**\n\r**\n\r**";
    text += "\n\r";
    text += "** Configure for: ";
    // Only the terminal settings are shown in red; the next colour sequence returns to the green
    // of the banner.
    text += Esc("[1;31m");
    text += "25 lines, ANSI, Local echo OFF.";
    text += Esc("[1;32m");
    text += "\n\r**";
    // Attributes are reset before the prompt, so that what follows the banner appears in the
    // terminal's default colours.
    text += Esc("[0m");
    text += "\n\r\n\r";
    return text + TelnetUserIdPrompt();
}

std::string TelnetUserIdPrompt()
{
    return "\n\rKorvane ID ? ";
}

// For the user id OPER1 the line reads "OPER1's password ? ", on a new line.
std::string TelnetPasswordPrompt(const std::string& userId)
{
    return "\n\r" + userId + "'s password ? ";
}

std::string TelnetRefusalText(uint32_t code)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "TelnetRefusalText");
    for (const AuthText& t : s_authTexts) {
        if (t.code == code) {
            KVN_LOG(LOG_TRACE, "%s", t.log);
            return "\n\r" + std::string(t.terminal);
        }
    }
    // A code outside the table leaves only this log line, and the caller gets an empty string with
    // no line break in it.
    KVN_LOG(LOG_TRACE, "Received m_uAuthCode: %d", static_cast<int>(code));
    return {};
}

std::vector<uint8_t> TelnetOptionUnit(uint8_t byte, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "TelnetOptionUnit");
    // Empty for an option without a known name; the four negotiation cases then log the byte in
    // hexadecimal, so 0x2a after DO gives "Received DO 2a".
    const std::string name = CTelnetInput::OptionName(byte);
    switch (state) {
    case TELNET_STATE_DO:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received DO %x", byte);
        else
            KVN_LOG(LOG_TRACE, "Received DO %s request", name.c_str());
        break;
    case TELNET_STATE_DONT:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received DONT %x", byte);
        else
            KVN_LOG(LOG_TRACE, "Received DONT %s request", name.c_str());
        break;
    case TELNET_STATE_WILL:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received WILL %x", byte);
        else
            KVN_LOG(LOG_TRACE, "Received WILL %s notification", name.c_str());
        break;
    case TELNET_STATE_WONT:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received WONT %x notification", byte);
        else
            KVN_LOG(LOG_TRACE, "Received WONT %s notification", name.c_str());
        break;
    case TELNET_STATE_SB: KVN_LOG(LOG_TRACE, "Received SB %x", byte); break;
    case TELNET_STATE_SB_TTYPE: KVN_LOG(LOG_TRACE, "Received SB TERMINAL_TYPE"); break;
    case TELNET_STATE_SB_NAWS: KVN_LOG(LOG_TRACE, "Received SB WINDOW_SIZE"); break;
    case TELNET_STATE_SE: KVN_LOG(LOG_TRACE, "Received SE %x", byte); break;
    default: KVN_LOG(LOG_TRACE, "Received %x", byte); break;
    }
    // The reply depends on the byte and the state alone; the switch above only chooses the log
    // line.
    return CTelnetInput::OptionReply(byte, state);
}
