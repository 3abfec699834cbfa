/*
 * Resolves a host name and connects a TCP socket on a worker thread, then stores the outcome under
 * one mutex and signals it through a callback. Run does the lookup and the connect, and each of
 * its exits goes through Finish. Until then GetError returns its initial 0, which means connected
 * only once IsOver is true.
 */
#include "host/telnet/telnet_connector.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

CTelnetConnector::CTelnetConnector(std::string host, int port, Done done)
    : m_strHost(std::move(host)), m_nPort(port), m_done(std::move(done)), m_socket(std::make_unique<kvn::TcpSocket>())
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetConnector::CTelnetConnector");
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        KVN_LOG(LOG_ERROR, "Telnet host connect to %s could not start a thread: %s",
                kvn::EscapeForLog(m_strHost).c_str(), e.what());
        // No worker exists here, so the done function runs on the constructing thread, before the
        // constructor returns.
        Finish(EAGAIN, false);
    }
}

CTelnetConnector::~CTelnetConnector()
{
    Cancel();
    // Not joinable if the thread could not start; join would then throw.
    if (m_thread.joinable())
        m_thread.join();
}

void CTelnetConnector::Cancel()
{
    m_bCancelled = true;
    m_socket->Cancel(false);
}

void CTelnetConnector::Run()
{
    uint32_t address = 0;
    if (const int err = kvn::ResolveIPv4(m_strHost, &address); err != 0) {
        Finish(err, true);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_peerAddress = address;
    }
    int err = m_bCancelled ? ECANCELED : m_socket->Create();
    if (err == 0) {
        // A small send buffer: keys the host has not taken yet wait in the
        // session's turns, where a stop drops them, not in the kernel.
        const int sendBuffer = kHostSendBufferBytes;
        ::setsockopt(m_socket->Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        err = m_socket->Connect(address, m_nPort, -1);
    }
    // A cancel seen after a successful connect turns 0 into ECANCELED, so ConnectedSocket returns
    // null.
    if (err == 0 && m_bCancelled)
        err = ECANCELED;
    Finish(err, false);
}

void CTelnetConnector::Finish(int error, bool lookup)
{
    {
        std::lock_guard lock(m_lock);
        m_nError = error;
        m_bLookup = lookup;
        m_bOver = true;
    }
    // Called with the lock released: the getters take the same non-recursive mutex, so a callback
    // using them would otherwise deadlock.
    if (m_done)
        m_done();
}

bool CTelnetConnector::IsOver() const
{
    std::lock_guard lock(m_lock);
    return m_bOver;
}

int CTelnetConnector::GetError() const
{
    std::lock_guard lock(m_lock);
    return m_nError;
}

bool CTelnetConnector::FailedInLookup() const
{
    std::lock_guard lock(m_lock);
    return m_bLookup;
}

// Stored before the connect, so it stays set when the connect fails; 0 after a failed lookup.
uint32_t CTelnetConnector::GetPeerAddress() const
{
    std::lock_guard lock(m_lock);
    return m_peerAddress;
}

kvn::TcpSocket* CTelnetConnector::ConnectedSocket()
{
    std::lock_guard lock(m_lock);
    // The connector still owns the socket, so the pointer must not outlive it.
    return m_bOver && m_nError == 0 ? m_socket.get() : nullptr;
}
