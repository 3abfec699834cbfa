#pragma once
// Raising a catalogue message: it is logged (components below 30), shown by
// the main thread (server messages only) and relayed by the user manager to
// the users it concerns (numbers whose level says so). Any thread may call.
#include <cstdint>
#include <string>

class CCommHandler;

// hAcp of a message that belongs to no session.
inline constexpr uint32_t KV_HACP_NOSESSION = 4095;
// Session handle of an application-level message to one client.
inline constexpr uint16_t KV_HACP_APPLICATION = 4094;

// Who a relayed message is for; handed with ACP_MESSAGE_LOGNOTIFY(EX) to the
// user manager, which owns (and deletes) it from then on.
struct CMsgTarget {
    enum Kind : int {
        KIND_SERVER = 1,      // every user
        KIND_CLIENT = 2,      // a client message without user id
        KIND_CLIENT_USER = 3, // the user m_strUserId
    };
    uint32_t m_hAcp = 0;
    int m_nKind = KIND_SERVER;
    std::string m_strUserId;
    int m_nValue = 0;
};

// A message about the server. Parameter text (Ex) replaces "%1". False when
// the number has no catalogue text.
bool LogServerMessage(uint32_t number, uint32_t hAcp);
bool LogServerMessageEx(uint32_t number, uint32_t hAcp, const char* parameter);

// A message about or for one user (empty user id: no particular user).
bool LogClientMessage(const char* userId, uint32_t number, uint32_t hAcp, int value);
bool LogClientMessageEx(const char* userId, uint32_t number, uint32_t hAcp, const char* parameter, int value);
// A message for the client of one connection.
bool LogClientMessageEx(CCommHandler* handler, uint32_t number, uint32_t hAcp, const char* parameter);
// A message for the one user whose request it answers (the user id and, when
// not 0, the user's handle as value), whatever its number's level says
// about users: a failure of what that user asked for (a script start).
bool TellUserMessageEx(const char* userId, uint32_t number, uint32_t hAcp, const char* parameter, int value);

// The work behind the functions above (kind is a CMsgTarget::Kind).
bool ProcessServerMessage(int kind, uint32_t number, uint32_t hAcp, const std::string& parameter);
bool ProcessClientMessage(CCommHandler* handler, const std::string& userId, uint32_t number, uint32_t hAcp,
                          const std::string& parameter, int value);

// Sends the status panel to clients through the main window; true.
bool ServerStatusUpdate(uint32_t hAcp, CCommHandler* handler);
