#pragma once
// What the server's telnet notices (ACP_MESSAGE_TELNETOPERATION to the
// clients bound to a telnet or TN3270 session) last said of the session's
// host connection, and the words a console and the telnet front end show
// for it. The state is shown beside the session's screen, never in it: the
// screen is what traps and scripts read.
#include <cstdint>
#include <string>

namespace kvn {

enum class HostLink { Unknown, Connected, Disconnected, ConnectFailed };

struct HostLinkState {
    HostLink link = HostLink::Unknown;
    std::string host; // as the notice named it (may be empty)
    uint32_t port = 0;

    bool operator==(const HostLinkState&) const = default;
};

// The state after a notice with this operation word; notices that say
// nothing of the connection (echo, screen size, failed disconnects...)
// leave it as it is.
HostLinkState NextHostLink(const HostLinkState& now, uint32_t operation, const std::string& host, uint32_t port);

// A word for a title or a status row: empty while connected (or before any
// notice), else "Disconnected" or "Connect failed".
std::string HostLinkWord(HostLink link);

// A sentence for a status bar: empty while connected (or before any
// notice), else "Disconnected from <host> port <port>" or "Connecting to
// <host> port <port> failed" (without a host or port, the words without
// them).
std::string HostLinkSentence(const HostLinkState& state);

} // namespace kvn
