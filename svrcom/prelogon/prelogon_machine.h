#pragma once
// IPreLogonMachine: a connection's protocol before logon other than ACP
// (the telnet terminal's screen and input), driven by its connection on the
// loop. The connection keeps the device, the send buffer and its bound, the
// gate's place, the logon time-out, the logon try and its held answer, and
// the hand-over; the machine turns bytes read into bytes to write and logon
// requests, and a refusal into what the terminal is shown.
//
// Everything here runs on the loop's thread.
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/prelogon/prelogon_service.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

class CAcpBuf;

// The version a telnet terminal is taken for: it sends no connect request.
inline constexpr uint32_t kPreLogonTelnetAcpVersion = 18;

// What a machine may ask of its connection.
class IPreLogonLink {
public:
    virtual ~IPreLogonLink() = default;
    // Queued to the client under the bound before logon (the connection may
    // close on it).
    virtual void Send(const std::string& bytes) = 0;
    // The machine's one timer: PauseDue after this long (re-arming moves it).
    virtual void ArmPause(std::chrono::milliseconds after) = 0;
    virtual void CancelPause() = 0;
    // A logon request (the connection owns it from here); its outcome comes
    // back as Refused or a hand-over.
    virtual void BeginLogon(uint32_t messageId, CAcpBuf* request) = 0;
    virtual PreLogonClient& Client() = 0;
};

class IPreLogonMachine {
public:
    virtual ~IPreLogonMachine() = default;
    // At admission: what the client is greeted with.
    virtual void Start() = 0;
    // Bytes read (all of one read); while a logon's answer waits the
    // machine decides what they mean.
    virtual void Feed(std::span<const uint8_t> bytes) = 0;
    virtual void PauseDue() = 0;
    // A refused logon, once its delay has passed: show it and take the next.
    virtual void Refused(const PreLogonOutcome& outcome) = 0;
    // The connection leaves the loop with its logon accepted: the machine's
    // state goes with it.
    virtual void HandingOver(CHandOver& handOver) = 0;
};
