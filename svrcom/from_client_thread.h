#pragma once
// CFromClientThread: the reader of one client connection. It blocks on the
// connection's device and reads exactly what the connection's wire
// (CAcpWire) wants next, a 24-byte header or the body, so the wire cuts the
// byte stream into ACP messages and checks each header; every message goes
// to its handler's PostMessageFromClient. Bytes read before the handler
// existed (a connection handed over after its logon) come first. The first read of a header is untimed (a
// client may stay silent between messages); every later read of the same
// message is timed, so the manager's read-health check cancels a client that
// stops in mid-message.
//
// The base InitInstance ends at once; each transport's reader replaces it to
// run ReceiveDataFromClient and then end. ExitInstance reports the end to
// client communications (ACP_CLIHNDLR_SHUTNOTIFYFROMCLI).
#include "basui/kvn_thread.h"
#include "svrcom/acp_wire.h"

#include <cstdint>
#include <string>
#include <vector>

class CClientCommHandler;

// Outcome of reading a fixed number of bytes from the device.
enum class ClientReadResult {
    Complete,
    Cancelled, // KV_DEVICE_CANCEL_BLOCKING
    Closed,    // KV_DEVICE_CONNECTION_CLOSED
    Failed,    // any other error, or nothing read without an error
};

class CFromClientThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CFromClientThread)

public:
    CFromClientThread();

    // The read loop; true when it ended because a read was cancelled.
    bool ReceiveDataFromClient();

    // Set by the handler's Enable.
    CClientCommHandler* m_pCommHandler = nullptr;
    // The user id for the reader's log lines.
    std::string m_strClientUserID;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    // Reads the bytes the wire wants (a header, or a body) into it; the
    // first read of a header is untimed. input is what the wire made of
    // them.
    ClientReadResult ReadExact(CAcpWire& wire, AcpWireInput& input);
    // Ends the reader after a read that did not complete: true when it was
    // cancelled (the line a time-out asks for written).
    bool ReadEnded(ClientReadResult result, bool header);

    int m_nLastError = 0; // of the last failed read
};
