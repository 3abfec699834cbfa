/*
 * Turns telnet operation words into a host connection state, and that state into display texts.
 * NextHostLink hands its result back to the caller, who passes it in again with the next notice
 * and to the two text functions, so no state is kept here.
 */
#include "acp/telnet_link.h"

#include "acp/acp_msg_session.h"

namespace kvn {

HostLinkState NextHostLink(const HostLinkState& now, uint32_t operation, const std::string& host, uint32_t port)
{
    HostLink link;
    switch (operation) {
    case KV_TELNET_CONNECT:
    case KV_TELNET_RECONNECT: link = HostLink::Connected; break;
    case KV_TELNET_CONNECTFAILED:
    case KV_TELNET_RECONNECTFAILED: link = HostLink::ConnectFailed; break;
    case KV_TELNET_DISCONNECT: link = HostLink::Disconnected; break;
    default: return now;
    }
    return {link, host, port};
}

std::string HostLinkWord(HostLink link)
{
    switch (link) {
    case HostLink::Disconnected: return "Disconnected";
    case HostLink::ConnectFailed: return "Connect failed";
    case HostLink::Unknown:
    case HostLink::Connected: break;
    }
    return {};
}

std::string HostLinkSentence(const HostLinkState& state)
{
    std::string where;
    // The port is named only beside a host: "h1" with port 23 gives " h1 port 23", with port 0
    // just " h1", and an empty host leaves the port out too.
    if (!state.host.empty()) {
        where = " " + state.host;
        if (state.port != 0)
            where += " port " + std::to_string(state.port);
    }
    switch (state.link) {
    case HostLink::Disconnected: return where.empty() ? "Disconnected from the host" : "Disconnected from" + where;
    case HostLink::ConnectFailed:
        return where.empty() ? "Connecting to the host failed" : "Connecting to" + where + " failed";
    case HostLink::Unknown:
    case HostLink::Connected: break;
    }
    return {};
}

} // namespace kvn
