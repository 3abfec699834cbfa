#pragma once
// What a telnet terminal is shown before its logon, and the replies to its
// option commands: one text for the connection's event loop before logon
// and for the connection's handler.
#include <cstdint>
#include <string>
#include <vector>

// This server's name as the welcome shows it.
std::string TelnetServerName();
// The option offer (IAC WILL ECHO, IAC WILL SGA), the welcome screen and the
// user id prompt, byte for byte.
std::string TelnetWelcomeText(const std::string& serverName);
std::string TelnetUserIdPrompt();
std::string TelnetPasswordPrompt(const std::string& userId);
// A refused logon's line for the terminal ("\n\r" and the reason), or empty
// for a code without one; writes the refusal's log line either way.
std::string TelnetRefusalText(uint32_t code);
inline constexpr char kTelnetPasswordVerified[] = "\n\r\n\rPassword verified.\n\r";
// One option command (the byte after IAC DO/DONT/WILL/WONT/SB/SE, in the
// input machine's state): writes its log line and gives the reply to write,
// or nothing.
std::vector<uint8_t> TelnetOptionUnit(uint8_t byte, int state);
