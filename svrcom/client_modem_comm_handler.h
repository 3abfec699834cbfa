#pragma once
// CClientModemCommHandler: the connection handler of one call a client
// modem line answered. The device is shared with the modem's listen thread
// (reference counted: the handler holds the second reference from
// InitSystem to Destroy, on the manager's thread); compression is proposed
// from the start. Its stop cancels the device's waits, which the listen
// thread takes for the end of the call.
//
// The dial-back runs on the reader: a user whose logon was answered with the
// dial-back code asks for it, the call is dropped, and after a pause the
// device dials the user's number (up to three times); the reader then reads
// on from the new call.
#include "svrcom/client_comm_handler.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/to_client_thread.h"

class CDeviceModem;
class IClientUser;

class CModemToClientThread : public CToClientThread {
    KVN_DECLARE_THREAD_CLASS(CModemToClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CModemFromClientThread : public CFromClientThread {
    KVN_DECLARE_THREAD_CLASS(CModemFromClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

// The dial-back's waits, in milliseconds; tests shorten them.
struct ModemDialBackDelays {
    uint32_t delayMs = 10000;     // after the hang-up, before the first dial
    uint32_t retryPauseMs = 3000; // between failed dials
};

class CClientModemCommHandler : public CClientCommHandler {
public:
    // Client states of the user the dial-back reads and sets.
    static constexpr int kStateLoggedOn = 5;       // logon answered, no dial-back
    static constexpr int kStateDialBackAnswer = 6; // logon answered with the dial-back code
    static constexpr int kStateDisconnected = 9;
    static constexpr int kDialAttempts = 3;

    explicit CClientModemCommHandler(CDeviceModem* device, kvn::Clock& clock = kvn::DefaultClock());
    ~CClientModemCommHandler() override;

    static void SetDialBackDelays(const ModemDialBackDelays& delays);
    static ModemDialBackDelays GetDialBackDelays();

    // Takes the handler's reference on the device, then the base's start.
    bool InitSystem() override;
    bool ShutSystemFromClientThread() override;
    // Drops the handler's reference, then the base's.
    bool Destroy() override;
    const CKvnThreadClass& GetToClientThreadClass() const override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;
    int HandleDialBackRequest(uint32_t hAcp) override;

private:
    // The dial step; true when the user's number answered.
    bool DialBack(uint32_t hAcp, IClientUser& user);

    CDeviceModem* m_pModem = nullptr;
    bool m_bHoldsDevice = false;
    ModemDialBackDelays m_delays;
};
