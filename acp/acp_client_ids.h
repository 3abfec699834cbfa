#pragma once
// The message ids a client may send to a server, the one list the
// connection's reader, its tests and fuzz targets share. Every other id of
// the wire range (above all the server's own thread messages, some of which
// carry pointers) is dropped by the reader.
#include "acp/acp_ids.h"

#include <cstdint>
#include <vector>

struct AcpIdRange {
    uint32_t first;
    uint32_t last;
};

inline constexpr AcpIdRange kAcpClientIds[] = {
    {ACP_INPUT_KEYSTROKE, ACP_INPUT_MOUSECLICK},
    {ACP_INPUT_STRING, ACP_INPUT_STRING},
    {ACP_REQUEST_SELECTSESSION, ACP_REQUEST_SELECTSESSION},
    {ACP_REQUEST_DIALBACKCLIENT, ACP_REQUEST_LOGTRACELEVEL},
    {ACP_REQUEST_LOGINCLIENT, ACP_REQUEST_LOGINCLIENT},
    {ACP_REQUEST_STARTSCRIPT, ACP_REQUEST_LOGINPSWCLIENT},
    {ACP_RESPONSE_KVNPROMPT, ACP_RESPONSE_USEROPERATION},
    {ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_MESSAGE_SCRSTATUSNOTIFY},
    {ACP_MESSAGE_SCRIPTOPERATION, ACP_MESSAGE_SCRIPTOPERATION},
    {ACP_MESSAGE_DESELECTSESSION, ACP_MESSAGE_DESELECTSESSION},
    {ACP_MESSAGE_RESTARTSERVER, ACP_MESSAGE_UPDATEUSERCFG},
    {ACP_MESSAGE_UPDATESRVRLOGLVL, ACP_MESSAGE_UPDATESRVRLOGLVL},
    {ACP_MESSAGE_TELNETOPERATION, ACP_MESSAGE_TELNETOPERATION},
};

constexpr bool IsAcpClientId(uint32_t id)
{
    for (const AcpIdRange& r : kAcpClientIds)
        if (id >= r.first && id <= r.last)
            return true;
    return false;
}

// Every id of the list, in order.
inline std::vector<uint32_t> AcpClientIdList()
{
    std::vector<uint32_t> ids;
    for (const AcpIdRange& r : kAcpClientIds)
        for (uint32_t id = r.first; id <= r.last; ++id)
            ids.push_back(id);
    return ids;
}

// The most key codes one ACP_INPUT_STRING may carry. Its body is that many
// 16-bit key codes (little-endian); the count is the header's lParam.
inline constexpr uint32_t kAcpInputStringMaxKeys = 2000;
