#pragma once
// CHandOver: a connection whose logon was accepted before it had a handler,
// as the port's loop hands it to the communications manager: everything the
// handler started from it takes over instead of greeting the client and
// reading its logon itself.
#include "svrcom/logon_wait_gate.h"
#include "svrcom/telnet_input_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CAcceptedLogon;
class CDevice;
namespace kvn {
class LogConnection;
}

struct CHandOver {
    CHandOver();
    ~CHandOver();
    CHandOver(CHandOver&&) noexcept;
    CHandOver& operator=(CHandOver&&) noexcept;

    // The device as the transport's class; null (the device kept) when it
    // is another kind.
    template <class Device>
    std::unique_ptr<Device> TakeDevice()
    {
        auto* typed = dynamic_cast<Device*>(device.get());
        if (!typed)
            return nullptr;
        device.release();
        return std::unique_ptr<Device>(typed);
    }

    // The connected device: a CDeviceTcpip for the client and telnet ports,
    // a CDeviceIpc for the pipe.
    std::unique_ptr<CDevice> device;
    // KV_CLIENT_TYPE_TCPIP, KV_CLIENT_TYPE_LOCAL or KV_CLIENT_TYPE_TELNET.
    int kind = 0;
    // The client's dotted address, or "Local".
    std::string location;
    // The connection as the log sees it, kept from its accept on.
    std::shared_ptr<kvn::LogConnection> logConnection;
    // Its place among the connections before logon, given back once the
    // users component has answered.
    std::unique_ptr<CLogonWaitGate::Place> place;
    // The client's ACP version from its connect request.
    int version = 0;
    // Compression as proposed in CONNECTREADY and as the connect request
    // agreed it: the server compresses what it sends, the client what it
    // sends.
    bool compressionProposed = false;
    bool compress = false;
    bool decompress = false;
    // Bytes read past the logon request (what the client sent behind it),
    // read before anything from the device.
    std::vector<uint8_t> readAhead;
    // A telnet terminal's input machine as the loop left it (no password);
    // none for an ACP client.
    std::optional<TelnetInputState> telnetInput;
    // The logon accepted, for the users component.
    std::unique_ptr<CAcceptedLogon> accepted;
};
