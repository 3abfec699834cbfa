#pragma once
// How the connections' event loop frames the ACP messages of a connection
// before its logon: the header checks of a received message with the
// reader's lines, the upgrade of a connect request, and the images of
// immediate and extended messages to the client (downgraded for its
// version, compressed when agreed). Bytes in, bytes out: no device, thread
// or clock.
//
// This stands in for the connection handler's own codec until that codec
// moves out of the handler's threads into one shared class; the loop then
// frames through it and this file goes (the one place to switch).
#include "acp/acp_buf.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class CPreLogonWire {
public:
    // A received header: its fields when it passes the checks; none (with
    // the reader's lines about the bad header) when it does not.
    static std::optional<AcpHeader> CheckHeader(std::span<const uint8_t> header);

    // Upgrades a received connect request in place for the link of
    // clientType (KV_CLIENT_TYPE_TCPIP, _LOCAL). Any other message passes as
    // it is. False when it cannot be upgraded.
    static bool UpgradeFromClient(std::vector<uint8_t>& image, int clientType, uint32_t version);

    // The wire image of an immediate message to a client of version; none
    // when that version is not sent it.
    static std::optional<std::vector<uint8_t>> FrameImmediate(uint32_t messageId, uint32_t hAcp, uint32_t lParam,
                                                              uint32_t version);
    // The wire image of an extended message (the caller keeps it), downgraded
    // for version and compressed when compress; none when it cannot be sent.
    static std::optional<std::vector<uint8_t>> FrameExtended(const CAcpBuf& message, uint32_t version, bool compress);
};
