/*
 * Runs the telnet listeners on the server side. InitSystem reads the port from the profile and
 * starts, for each configured listener, a thread with its own listening device and a CPreLogonPort
 * loop that serves terminals until their logon. Accepted logons come back through the manager as
 * ACP_TELNETASST_STARTLOGGEDON, and MakeLoggedOnHandler then builds their handler. One stop event
 * is shared by the listener threads, and each loop is held both here and by its thread. Init must
 * come first, because it sets how many listeners are started.
 */
#include "svrcom/client_telnet_asst.h"

#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "svrcom/telnet/telnet_prelogon.h"

CClientTelnetAsst::CClientTelnetAsst(CCommMgr& mgr)
    : CClientListenAsst(mgr, "CClientTelnetAsst", "Telnet", KV_COMMASST_TELNET)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::CClientTelnetAsst");
}

CClientTelnetAsst::~CClientTelnetAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::~CClientTelnetAsst");
    // A loop still running (the manager is deleted without its stop) ends
    // on its own thread, which keeps it.
    m_stopEvent->set();
    // Stop only asks the loop to end. The thread holds its own shared pointer to the loop, so
    // dropping m_ports here does not free a loop that is still running.
    for (auto& port : m_ports) {
        port->Stop();
        KVN_LOG(LOG_ERROR, "Telnet listening loop %p left to its running thread.", static_cast<void*>(port.get()));
    }
}

bool CClientTelnetAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::Init");
    KVN_LOG(LOG_TRACE, "Telnet Client configuration retrieval succeeded");
    m_nConfiguredListeners = 1;
    // One start notification is expected for each listener, so this count must match the number of
    // turns the start loop makes.
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

bool CClientTelnetAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::InitSystem");
    if (!BeginInitSystem())
        return false;
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    // With a profile of another type the port keeps the value it already had.
    if (profile)
        m_nListeningPort = profile->m_nTelnetListeningPort;
    LogListenersStarted(StartTelnetListeningThread());
    return true;
}

bool CClientTelnetAsst::StartTelnetListeningThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartTelnetListeningThread");
    KVN_LOG(LOG_STATE, "Number of configured Telnet listeners to be started: %d", m_nConfiguredListeners);
    const int port = m_nListeningPort;
    for (int n = 0; n < m_nConfiguredListeners; ++n) {
        auto device = std::make_unique<CDeviceTcpip>();
        KVN_LOG(LOG_STATE, "Configured listener: %d Listening on port: %d", n, port);
        device->SetConfig(DEVICE_MODE_SERVER, port, nullptr);
        // The thread object is made only once the device listens. CreateThread(true) leaves the
        // thread suspended until ResumeThread, and a thread that could not be created is deleted
        // here by hand.
        auto* thread = device->Init() ? new CPreLogonLoopThread : nullptr;
        if (thread && !thread->CreateThread(true)) {
            delete thread;
            thread = nullptr;
        }
        if (!thread) {
            // A listener that fails still reports to the manager, with a zero result. The device
            // is freed on the way out, and the next listener is tried.
            KVN_LOG(LOG_ERROR, "Failed to initialize the Telnet environment. nLastError: %d", device->m_nLastError.load());
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, 0, 0);
            continue;
        }
        // Every terminal before its logon is served by the port's loop,
        // which speaks telnet to it; an accepted logon comes back as
        // ACP_TELNETASST_STARTLOGGEDON.
        PreLogonLoopConfig config = CPreLogonPort::ClientConfig(
            m_mgr, PreLogonPort::Telnet, "the telnet port " + std::to_string(port), ClientDescriptorReserve());
        config.machine = &CTelnetPreLogon::Make;
        auto loop = std::make_shared<CPreLogonPort>(m_mgr, std::move(config), ACP_TELNETASST_STARTLOGGEDON);
        // The thread's fields are filled while it is suspended; resumed earlier, it could run with
        // an empty device or port.
        thread->m_kind = PreLogonPort::Telnet;
        thread->m_pListener = std::move(device);
        thread->m_pPort = loop;
        thread->m_stopEvent = m_stopEvent;
        thread->m_nPort = port;
        m_ports.push_back(std::move(loop));
        AddListener(thread);
        thread->ResumeThread();
    }
    return true;
}

bool CClientTelnetAsst::ShutSystemListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::ShutSystemTelnetListenerThreads");
    if (m_ports.empty()) {
        KVN_LOG(LOG_TRACE, "No Telnet client listeners exist");
        return true;
    }
    // The event is set before the loops are told to stop, so a thread that wakes from its loop
    // finds the stop already signalled.
    m_stopEvent->set();
    for (auto& port : m_ports)
        port->Stop();
    return true;
}

// The index must lie within m_ports. Later entries move down: with three ports, erasing index 1
// puts the third at index 1.
void CClientTelnetAsst::RemoveListenerDevice(size_t index)
{
    // The thread closed its listener as it ended.
    m_ports.erase(m_ports.begin() + static_cast<std::ptrdiff_t>(index));
}

// The handler takes the device out of the hand-over. Nothing here keeps the new object, so it
// belongs to the caller.
CClientCommHandler* CClientTelnetAsst::MakeLoggedOnHandler(CHandOver& handOver, kvn::Clock& clock)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::MakeLoggedOnHandler");
    auto* handler = new CClientTelnetCommHandler(handOver, clock);
    KVN_LOG(LOG_STATE, "CClientTelnetCommHandler created at %p", static_cast<void*>(handler));
    return handler;
}

bool CClientTelnetAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartCommHandler");
    // The port's loop hands over only terminals whose logon was accepted
    // (ACP_TELNETASST_STARTLOGGEDON).
    KVN_LOG(LOG_ERROR, "A Telnet connection not handed over by the port's loop closed.");
    // The device was passed in with its ownership, so it is deleted here, and false tells the
    // caller that no handler exists.
    delete device;
    return false;
}
