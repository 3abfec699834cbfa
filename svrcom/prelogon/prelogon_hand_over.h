#pragma once
// CPreLogonHandOver: what the connections' event loop gives up with a
// connection whose logon was accepted: the device (no longer watched, in
// blocking mode again), what the connection agreed and read, its place
// among the connections before logon and the accepted logon. Whoever takes
// it builds the connection's handler and user; dropping it closes the
// device and frees the place.
//
// The minimal form the loop needs until the handler starts from the shared
// hand-over of the communications manager; its fields are that hand-over's
// (the loop fills them the same way).
#include "device/device.h"
#include "log/log_context.h"
#include "svrcom/logon_wait_gate.h"
#include "svrcom/prelogon/accepted_logon.h"
#include "svrcom/prelogon/prelogon_service.h"
#include "svrcom/telnet/telnet_input.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CPreLogonHandOver {
    std::unique_ptr<CDevice> device;
    PreLogonPort kind = PreLogonPort::Tcpip;
    std::string location;
    std::shared_ptr<kvn::LogConnection> logConnection;
    std::unique_ptr<CLogonWaitGate::Place> place;
    uint32_t version = 0;
    bool compressionProposed = false;
    bool compress = false;   // to the client, as its connect request asked
    bool decompress = false; // from the client
    // Bytes the loop read past the accepted logon request: the handler's
    // reader takes them before anything it reads itself.
    std::vector<uint8_t> readAhead;
    // A telnet terminal's input machine as the loop left it (no password).
    std::optional<CTelnetInput::State> telnetInput;
    std::unique_ptr<CAcceptedLogon> accepted;
};
