#pragma once
// CEmulTelnetVt: the telnet host session whose screen the VT emulator plug-in
// draws (session kind 3): a character-mode host reached over TCP/IP. On top
// of the telnet base it handles the telnet commands in the host's stream
// (through CTelnetParser): options are refused or offered, the terminal type
// follows the VT level ("DEC-VT100", "DEC-VT220", "DEC-VT440"), the window
// size is the session's, and the echo negotiation answers connects and echo
// requests. Every other host byte goes to the plug-in.
#include "host/telnet/emul_telnet.h"
#include "host/host_mgr.h"
#include "host/telnet/telnet_parser.h"

class CEmulTelnetVt : public CEmulTelnet, private ITelnetParserSink {
public:
    static constexpr int kEchoTimerMs = 10000;
    static constexpr int kNegotiationEchoTimerMs = 5000;
    // The reader's bound on the wait for the to-host thread's echo timer.
    static constexpr uint32_t kEchoTimerWaitMs = 5000;

    // rows: 43 for the 43-row screen, anything else 24.
    CEmulTelnetVt(const CEmulContext& context, int rows);
    ~CEmulTelnetVt() override;

    bool Init(const CEmulSessionConfig& config) override;
    // ACP_MESSAGE_TELNETOPERATION from a client; the session releases it.
    bool TelnetOperation(CAcpBuf* message, uint32_t hUser) override;
    int ProcessHostData() override;
    bool ProcessProtocol(CTelnetInfo* request) override;
    bool GetProtocol(CTelnetInfo* request) override;
    // Asks the host to echo (1) or not (0); with scroll the plug-in's
    // scroll region moves up a line first; with wait (the reader) the echo
    // timer has been started by the to-host thread before the request goes.
    void ProcessEcho(uint8_t echo, bool scroll, bool wait);
    void SendEchoSucceeded();
    void SendEchoFailed();
    CTelnetInfo* FindEchoTelnetInfo(const std::string& host, uint8_t echo);
    // An echo request the host has not answered in time fails (result 4):
    // the script that asked would otherwise wait for ever.
    void EchoTimerExpired() override;
    int ReportMemory(int argument) override;
    void OnConnectionStart() override;
    void OnReaderStop() override;

    // The terminal type the host is told, from the protocol text or the
    // session's protocol settings (which then set the text); none when
    // neither names a VT level.
    std::string TerminalType();

protected:
    void OpEchoSet(CTelnetInfo* request) override;

private:
    void OnTelnetData(std::span<const uint8_t> bytes) override;
    void OnTelnetReply(std::span<const uint8_t> bytes) override;
    void OnTelnetEvent(TelnetEvent event) override;
    void SendTerminalType();
    void StopEchoTimerHere();

    CTelnetParser m_parser{*this}; // reader thread
    bool m_bRedraw = false;        // marks of the block being processed (reader)
    bool m_bCursor = false;
};

// The host manager's starter of connection kind 3 (telnet client).
CHostMgr::SessionStarter MakeTelnetSessionStarter(const CEmulContext& context);
