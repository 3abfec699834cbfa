#pragma once
// Test support of the client connections (also for the communications
// manager's and the users' tests): component stand-ins registered for their
// destination bits (the manager's thread at 8, the users component at 32, a
// recording host manager at 4), a fake user, a session that records what is
// posted to its to-host thread, a TCP/IP connection handler whose reader runs
// the read loop and whose stop cancels the device, and a loopback pair.
#include "basui/test_support.h"
#include "config/keyboard_map.h"
#include "device/device_tcpip.h"
#include "host/emul.h"
#include "platform/message_thread.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_user.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/read_limit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace svrcomtest {

using kvn_test::LogCapture;

// How long a test waits for something another thread does before it fails.
inline constexpr auto kWaitLimit = std::chrono::seconds(20);

// Waits until the condition holds; false once kWaitLimit has passed.
template <class Pred>
bool Eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One message as a component received it. For an extended message (a
// message object in wParam or lParam) image holds its bytes; the object has
// been released.
struct Posted {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::vector<uint8_t> image;
    std::string text; // what a reaction noted (the user id of a relayed message)
};

// A list of received messages that tests wait on.
class PostLog {
public:
    void Add(Posted p);
    // Waits for the first message of the id (taking it out when remove);
    // false after kWaitLimit.
    bool WaitFor(uint32_t id, Posted* out = nullptr, bool remove = true);
    // Waits until n messages of the id have come.
    bool WaitForCount(uint32_t id, int n);
    int Count(uint32_t id) const;
    std::vector<Posted> All() const;
    std::vector<uint32_t> Ids() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Posted> m_posts;
};

// A component thread registered for a destination bit: records every
// message, then lets the reaction act on it (on the component's thread).
class ComponentStub {
public:
    using Reaction = std::function<void(Posted&)>;
    ComponentStub(uint32_t destination, Reaction reaction = {});
    ~ComponentStub();
    ComponentStub(const ComponentStub&) = delete;
    ComponentStub& operator=(const ComponentStub&) = delete;

    PostLog& Log() { return m_log; }
    // Waits until everything posted so far has been handled.
    void Settle();

private:
    class Thread;
    uint32_t m_destination;
    PostLog m_log;
    std::unique_ptr<Thread> m_thread;
};

// The communications manager's thread as the tests play it: the handler
// messages become calls of the handler, everything is recorded.
class CommMgrStub : public ComponentStub {
public:
    CommMgrStub();
};

// A logged-on user as the handler sees it. Messages posted to it are
// recorded; it plays the user's part of a detach: a deselect goes on to the
// host manager, a detached connection is confirmed.
class FakeUser : public IClientUser {
public:
    explicit FakeUser(std::string userId = "USER1") : m_userId(std::move(userId)) {}
    // Both record; the untyped one refuses an id with a contract, as the
    // users component's user does.
    bool PostAcpMessageToUser(const AcpTypedMessage<CUserThread>& message) override;
    bool PostAcpMessageToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    bool IsReadOnly() const override { return readOnly.load(); }
    bool HasConfigAuthority() const override { return configAuthority.load(); }
    std::string GetUserID() const override { return m_userId; }
    std::string GetDialbackNumber() const override
    {
        std::lock_guard guard(m_numberLock);
        return m_dialback;
    }
    void SetDialbackNumber(const std::string& number)
    {
        std::lock_guard guard(m_numberLock);
        m_dialback = number;
    }
    uint32_t GetUserHandle() const override { return userHandle.load(); }
    int GetClientState() const override { return clientState.load(); }
    void SetClientState(int state) override { clientState.store(state); }
    uint32_t GetSessionListHandle() const override { return 0x00010101; }
    uint32_t GetUserListHandle() const override { return 0x00010202; }
    std::atomic<int> clientState{0};

    PostLog& Log() { return m_log; }
    std::atomic<bool> readOnly{false};
    std::atomic<bool> configAuthority{false};
    std::atomic<uint32_t> userHandle{0};
    std::atomic<uintptr_t> handler{0}; // from ACP_USER_BINDUSERNOTIFY
    // Confirms ACP_USER_DETACHCOMMHANDLER at once (as CUser does).
    std::atomic<bool> confirmDetach{true};

private:
    bool Record(uint32_t messageId, uintptr_t wParam, intptr_t lParam);

    std::string m_userId;
    PostLog m_log;
    mutable std::mutex m_numberLock;
    std::string m_dialback = "5551234";
};

// The users component at destination 32: answers ACP_USERMGR_CONNECTNOTIFY
// and ACP_USERMGR_LOGONACCEPTED by binding a new fake user to the connection
// (ACP_CLIHNDLR_BINDUSER); an accepted logon is counted and freed.
class UsersStub : public ComponentStub {
public:
    UsersStub();
    // The user bound to the connection (waits for it); null after the limit.
    FakeUser* UserFor(uintptr_t handlerParam);
    // Applies to users created from now on.
    std::atomic<bool> nextReadOnly{false};
    // The accepted logons received.
    std::atomic<int> acceptedLogons{0};

private:
    void Connect(uintptr_t handlerParam);
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<uintptr_t, std::unique_ptr<FakeUser>>> m_users;
};

// A session that records what is posted to its to-host thread (extended
// copies are read and released).
class RecordingEmul : public CEmul {
public:
    RecordingEmul(int hSession, const std::string& name);
    // Records the message; a message object it carries is kept as its image
    // and released, key codes as their text ("65,66") and freed.
    bool PostAcpMessageToHost(const AcpTypedMessage<CToHostThread>& message) override;
    PostLog& Log() { return m_log; }

private:
    PostLog m_log;
};

// The reader of the test handler: runs the read loop, then ends.
class CTestFromClientThread : public CFromClientThread {
    KVN_DECLARE_THREAD_CLASS(CTestFromClientThread)

protected:
    bool InitInstance() override
    {
        ReceiveDataFromClient();
        return false;
    }
};

// A TCP/IP connection handler (connection type 3) over an accepted device,
// which it owns; its stop cancels the device.
class TestTcpipCommHandler : public CClientCommHandler {
public:
    TestTcpipCommHandler(std::unique_ptr<CDevice> device, kvn::Clock& clock = kvn::DefaultClock());
    ~TestTcpipCommHandler() override;
    bool ShutSystemFromClientThread() override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;

private:
    std::unique_ptr<CDevice> m_device;
};

// A connected loopback pair: the server side (accepted) and the client side.
struct LoopbackPair {
    std::unique_ptr<CDeviceTcpip> server;
    std::unique_ptr<CDeviceTcpip> client;
    static LoopbackPair Make();
};

// The client end of a test connection (TCP/IP or pipe): writes raw bytes,
// reads whole messages (header and body as sent).
class ClientEnd {
public:
    explicit ClientEnd(std::unique_ptr<CDevice> device) : m_device(std::move(device)) {}
    bool Send(const std::vector<uint8_t>& bytes);
    // Reads one message as it travels; false on a closed or failed read, or
    // when none came within the read limit.
    bool Receive(std::vector<uint8_t>& message);
    CDevice& Device() { return *m_device; }

private:
    bool ReadExact(uint8_t* into, size_t count);
    std::unique_ptr<CDevice> m_device;
    // Last: its watcher ends before the device goes.
    ReadLimit m_limit{[this] { m_device->CancelBlocking(); }};
};

// A keyboard map as a stored set holds it: scope (0 every session, -1 the
// listed sessions), session names and key cells from -> to.
std::unique_ptr<CConfiguredKeyboardMap> MakeKeyboardMap(const std::string& name, int32_t scope,
                                                        const std::vector<std::string>& sessions,
                                                        const std::vector<std::pair<uint32_t, uint32_t>>& keys);

// Waits until the handler's user is bound (as the manager's thread binds
// it); false past the wait limit.
bool WaitUserBound(CClientCommHandler& handler);

// What a test client sends first, so that its connection gets its user: a
// request the user stand-in only records.
bool SpeakFirst(ClientEnd& client);

// A header (and body) as a client writes them.
std::vector<uint8_t> WireMessage(uint32_t msgid, uint32_t hAcp, uint32_t lparam, const std::vector<uint8_t>& body = {},
                                 uint32_t cbLength = 0);
uint32_t WireU32(const std::vector<uint8_t>& bytes, size_t offset);
// The body of a compressed message as it was before (bodySize bytes), or
// nothing when it does not inflate to exactly that size.
std::vector<uint8_t> InflatedBody(const std::vector<uint8_t>& wire, size_t bodySize);

// A running connection: the stand-ins for the manager, the users and the
// host manager, a handler on one end of a loopback pair and the client on
// the other, started until the client has read CONNECTREADY.
struct ConnectionRig {
    kvn::Clock& m_clock;
    std::mutex m_sessionsMutex;
    std::vector<RecordingEmul*> m_sessions;
    // The host stand-in detaches a session at once when the connection's
    // deselect reaches it; tests that hold the detach clear it.
    std::atomic<bool> autoDetach{true};
    // The handler's bounds of what waits to be sent (set before Start).
    ClientSendLimits sendLimits;

    explicit ConnectionRig(kvn::Clock& clock = kvn::DefaultClock());
    ~ConnectionRig();
    // InitSystem on the manager's thread; waits for CONNECTREADY, asks for
    // the connection's user as the client's first message would, and waits
    // for it.
    bool Start(std::vector<uint8_t>* connectReady = nullptr);
    // Binds a session as the host side does (ACP_CLIHNDLR_BINDEMUL).
    void BindSession(RecordingEmul& session);
    // Waits until the manager has been told the handler ended, then deletes
    // it (as the manager does).
    bool WaitHandlerEnded();

    CommMgrStub commMgr;
    UsersStub users;
    ComponentStub hostMgr;
    TestTcpipCommHandler* handler = nullptr; // deleted on the manager's thread when it ends
    uintptr_t handlerParam = 0;
    std::unique_ptr<ClientEnd> client;
    FakeUser* user = nullptr;
};

} // namespace svrcomtest
