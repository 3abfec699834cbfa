/*
 * Stands in for the threads around a client connection handler, so that a test can drive one over
 * a loopback TCP connection. Each component stub takes the messages of its destination on its own
 * thread, reacts to them and records them in a PostLog, on which the test's thread waits. Message
 * objects are released by the stub that records them, once their bytes are copied. ConnectionRig
 * joins the parts: Start connects, has the handler initialised on the manager stub's thread, reads
 * its first message and binds a user. The handler is deleted on that same thread, so its end has
 * to be waited for.
 */
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "config/archive.h"
#include "config/class_registry.h"
#include "config/mapped_key.h"
#include "platform/bytes.h"
#include "platform/tcp_socket.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/client_handler_messages.h"
#include "svrcom/prelogon/prelogon_service.h"

#include <zlib.h>

#include <algorithm>

namespace svrcomtest {

namespace {

// A message only the stubs use: everything posted before it has been handled.
constexpr uint32_t kSettleMessage = 0x0401;

// For ids in this range the stubs treat wParam as a CAcpBuf pointer. RecordingEmul does not use
// this test, because there ACP_INPUT_STRING has a key count in wParam.
bool CarriesMessageObject(uint32_t id)
{
    return id >= ACP_INPUT_STRING && id <= AcpHeader::kLastId;
}

std::vector<uint8_t> ImageOf(uintptr_t message)
{
    return message ? reinterpret_cast<CAcpBuf*>(message)->Image() : std::vector<uint8_t>{};
}

} // namespace

// ---------------------------------------------------------------------------
// PostLog

void PostLog::Add(Posted p)
{
    std::lock_guard guard(m_mutex);
    m_posts.push_back(std::move(p));
    // Wakes every waiter, since each may be waiting for a different id.
    m_cv.notify_all();
}

// The predicate does the work: under the lock it copies, and if asked removes, the oldest post
// with that id, so two removing waiters cannot take the same one. Without removal the next call
// finds the same post again. False means that kWaitLimit passed, and out is then untouched.
bool PostLog::WaitFor(uint32_t id, Posted* out, bool remove)
{
    std::unique_lock guard(m_mutex);
    return m_cv.wait_for(guard, kWaitLimit, [&] {
        auto it = std::find_if(m_posts.begin(), m_posts.end(), [id](const Posted& p) { return p.id == id; });
        if (it == m_posts.end())
            return false;
        if (out)
            *out = *it;
        if (remove)
            m_posts.erase(it);
        return true;
    });
}

// Counts what is in the log now: posts that WaitFor removed no longer count, and more than n also
// satisfies it.
bool PostLog::WaitForCount(uint32_t id, int n)
{
    std::unique_lock guard(m_mutex);
    return m_cv.wait_for(guard, kWaitLimit, [&] {
        return std::count_if(m_posts.begin(), m_posts.end(), [id](const Posted& p) { return p.id == id; }) >= n;
    });
}

int PostLog::Count(uint32_t id) const
{
    std::lock_guard guard(m_mutex);
    return static_cast<int>(
        std::count_if(m_posts.begin(), m_posts.end(), [id](const Posted& p) { return p.id == id; }));
}

std::vector<Posted> PostLog::All() const
{
    std::lock_guard guard(m_mutex);
    return m_posts;
}

std::vector<uint32_t> PostLog::Ids() const
{
    std::lock_guard guard(m_mutex);
    std::vector<uint32_t> ids;
    for (const Posted& p : m_posts)
        ids.push_back(p.id);
    return ids;
}

// ---------------------------------------------------------------------------
// ComponentStub

class ComponentStub::Thread : public kvn::MessageThread {
public:
    Thread(PostLog& log, Reaction reaction) : m_log(log), m_reaction(std::move(reaction)) {}

    // Guards settled, which dispatch raises on this thread and Settle reads on the caller's.
    std::mutex settleMutex;
    std::condition_variable settleCv;
    int settled = 0;

protected:
    void dispatch(const kvn::Message& msg) override
    {
        // Settle messages return before the log, so tests that compare recorded ids never see
        // them.
        if (msg.id == kSettleMessage) {
            std::lock_guard guard(settleMutex);
            ++settled;
            settleCv.notify_all();
            return;
        }
        // The reaction gets this record by reference, so what it writes into it, such as text, is
        // logged too.
        Posted p{msg.id, msg.wParam, msg.lParam, {}, {}};
        // The reaction runs first: a test that sees the message sees its
        // consequences too.
        if (m_reaction)
            m_reaction(p);
        // Released only after the reaction, which may still need the object. From here on the
        // image holds the content, and the logged wParam must not be followed as a pointer.
        if (CarriesMessageObject(msg.id) && msg.wParam) {
            p.image = ImageOf(msg.wParam);
            reinterpret_cast<CAcpBuf*>(msg.wParam)->Release();
        }
        m_log.Add(std::move(p));
    }

private:
    PostLog& m_log;
    Reaction m_reaction;
};

ComponentStub::ComponentStub(uint32_t destination, Reaction reaction)
    : m_destination(destination), m_thread(std::make_unique<Thread>(m_log, std::move(reaction)))
{
    // The thread is created before it is registered, because the registration needs its id.
    m_thread->create(false);
    RegisterComponentThread(destination, m_thread->threadId());
}

ComponentStub::~ComponentStub()
{
    // Unregistered first, so that new messages for the destination are not routed to a queue that
    // is ending. The thread object goes only after the wait for its end.
    UnregisterComponentThread(m_destination, m_thread->threadId());
    m_thread->queue().quit(0);
    m_thread->queue().waitEnded(20000);
    m_thread.reset();
}

// Posts a marker behind what is already queued and waits until dispatch counts it. The lock is
// held from reading the count until the wait begins, so the marker cannot be counted before the
// target is set. After kWaitLimit it returns without telling the caller.
void ComponentStub::Settle()
{
    std::unique_lock guard(m_thread->settleMutex);
    const int target = m_thread->settled + 1;
    m_thread->post(kSettleMessage, 0, 0);
    m_thread->settleCv.wait_for(guard, kWaitLimit, [&] { return m_thread->settled >= target; });
}

// Does the communications manager's part on the stub's thread: InitSystem runs only if Init
// succeeded, and the shut notice deletes the handler. As the reaction comes before the logging, a
// test that finds ACP_COMMMGR_SHUTNOTIFY in the log knows that the handler is gone.
CommMgrStub::CommMgrStub()
    : ComponentStub(KVDEST_COMMMGR, [](Posted& p) {
          if (p.id == ACP_CLIHNDLR_INITSYSTEM) {
              CClientCommHandler* handler = CClientCommHandler::FromParam(p.wParam);
              if (handler->Init())
                  handler->InitSystem();
          } else if (p.id == ACP_COMMMGR_SHUTNOTIFY) {
              // As the manager: the handler has ended and is deleted.
              delete CClientCommHandler::FromParam(p.wParam);
          } else {
              DispatchClientHandlerMessage(p.id, p.wParam, p.lParam);
          }
      })
{
}

// ---------------------------------------------------------------------------
// Users

bool FakeUser::PostAcpMessageToUser(const AcpTypedMessage<CUserThread>& message)
{
    return Record(message.Id(), message.WParam(), message.LParam());
}

bool FakeUser::PostAcpMessageToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    // An id with a contract for users has to come through the typed overload. Here it is turned
    // down, with nothing recorded and nothing released.
    if (IsContractedAcpId(AcpReceiver::User, messageId))
        return false;
    return Record(messageId, wParam, lParam);
}

// Runs on the poster's thread, as there is no user thread here. The post is logged last, so a test
// that sees it also sees the handler stored or the answer posted.
bool FakeUser::Record(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    Posted p{messageId, wParam, lParam, {}, {}};
    if (CarriesMessageObject(messageId) && wParam) {
        p.image = ImageOf(wParam);
        reinterpret_cast<CAcpBuf*>(wParam)->Release();
    }
    switch (messageId) {
    case ACP_USER_BINDUSERNOTIFY:
        // Kept for the deselect below, which has to name the connection; before this notice
        // arrives a deselect is only recorded.
        handler = wParam;
        break;
    case ACP_MESSAGE_DESELECTSESSION:
        if (handler)
            ::PostAcpMessage(AcpPack<CHostMgrThread, ACP_MESSAGE_DESELECTSESSION>(
                static_cast<uint32_t>(wParam), reinterpret_cast<IEmulClient*>(handler.load())));
        break;
    case ACP_USER_DETACHCOMMHANDLER:
        // With confirmDetach off the notice is never posted, which leaves the handler waiting in
        // mid-detach for as long as a test wants.
        if (confirmDetach)
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHCOMMHANDLERNOTIFY, wParam, lParam);
        break;
    default:
        break;
    }
    m_log.Add(std::move(p));
    return true;
}

UsersStub::UsersStub()
    : ComponentStub(KVDEST_USERMGR, [this](Posted& p) {
          // Both ways into a connection, the plain notice and the accepted logon, end in Connect.
          // The accepted logon also hands over the object in lParam, which is freed here after
          // being counted.
          if (p.id == ACP_USERMGR_CONNECTNOTIFY) {
              Connect(p.wParam);
          } else if (p.id == ACP_USERMGR_LOGONACCEPTED) {
              std::unique_ptr<CAcceptedLogon> accepted(reinterpret_cast<CAcceptedLogon*>(p.lParam));
              if (accepted)
                  ++acceptedLogons;
              Connect(p.wParam);
          } else if (p.id == ACP_MESSAGE_LOGNOTIFYEX && p.lParam) {
              // A relayed catalogue message: the target record is ours.
              std::unique_ptr<CMsgTarget> target(reinterpret_cast<CMsgTarget*>(p.lParam));
              p.text = target->m_strUserId;
          } else if (p.id == ACP_MESSAGE_LOGNOTIFY && p.wParam) {
              // Here the target record is in wParam, unlike the relayed form above. The user id is
              // copied out before the record is freed, so the log can still show it.
              std::unique_ptr<CMsgTarget> target(reinterpret_cast<CMsgTarget*>(p.wParam));
              p.text = target->m_strUserId;
          }
      })
{
}

void UsersStub::Connect(uintptr_t handlerParam)
{
    auto user = std::make_unique<FakeUser>();
    user->readOnly = nextReadOnly.load();
    // Taken before the move empties user. The FakeUser itself stays put when the vector grows, so
    // the pointer posted to the handler remains good while the stub keeps its users.
    IClientUser* bound = user.get();
    {
        std::lock_guard guard(m_mutex);
        m_users.emplace_back(handlerParam, std::move(user));
        m_cv.notify_all();
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDUSER, handlerParam, reinterpret_cast<intptr_t>(bound));
}

FakeUser* UsersStub::UserFor(uintptr_t handlerParam)
{
    std::unique_lock guard(m_mutex);
    FakeUser* found = nullptr;
    m_cv.wait_for(guard, kWaitLimit, [&] {
        // The loop does not stop at the first match: a new handler can get the address of a
        // deleted one, and the last entry is then the current user.
        for (auto& [param, user] : m_users)
            if (param == handlerParam)
                found = user.get();
        return found != nullptr;
    });
    return found;
}

std::vector<uint8_t> InflatedBody(const std::vector<uint8_t>& wire, size_t bodySize)
{
    if (wire.size() < CAcpBuf::kHeaderSize)
        return {};
    std::vector<uint8_t> body(bodySize);
    uLongf length = static_cast<uLongf>(body.size());
    // The body must inflate to exactly bodySize bytes. With 100 expected, a stream of 120 fails in
    // uncompress for want of room, and one of 80 succeeds but fails the length check; both give an
    // empty result.
    if (::uncompress(body.data(), &length, wire.data() + CAcpBuf::kHeaderSize,
                     static_cast<uLong>(wire.size() - CAcpBuf::kHeaderSize)) != Z_OK ||
        length != body.size())
        return {};
    return body;
}

// ---------------------------------------------------------------------------
// Sessions

RecordingEmul::RecordingEmul(int hSession, const std::string& name) : CEmul(CEmulContext{})
{
    m_nSessionHandle = hSession;
    m_strSessionName = name;
    // Each turn is taken at once and recorded as a post.
    InputScheduler()->SetTurnPoster([this] {
        while (const std::optional<CInputScheduler::Message> turn = InputScheduler()->TakeTurn())
            PostAcpMessageToHost(*turn);
        return true;
    });
}

bool RecordingEmul::PostAcpMessageToHost(const AcpTypedMessage<CToHostThread>& message)
{
    Posted p{message.Id(), message.WParam(), message.LParam(), {}, {}};
    // A telnet operation brings a CAcpBuf, which is copied and released. An input string brings
    // wParam keys in an int array from lParam, which is freed here; keys 65 and 13 are logged as
    // the text "65,13". Other posts keep only their numbers.
    if (message.Id() == ACP_MESSAGE_TELNETOPERATION && message.WParam()) {
        p.image = ImageOf(message.WParam());
        reinterpret_cast<CAcpBuf*>(message.WParam())->Release();
    } else if (message.Id() == ACP_INPUT_STRING) {
        std::unique_ptr<int[]> keys(reinterpret_cast<int*>(message.LParam()));
        for (uintptr_t i = 0; i < message.WParam(); ++i)
            p.text += (i ? "," : "") + std::to_string(keys[i]);
    }
    m_log.Add(std::move(p));
    return true;
}

// ---------------------------------------------------------------------------
// The test handler and the loopback connection

KVN_IMPLEMENT_THREAD_CLASS(CTestFromClientThread)

TestTcpipCommHandler::TestTcpipCommHandler(std::unique_ptr<CDevice> device, kvn::Clock& clock)
    : CClientCommHandler(clock), m_device(std::move(device))
{
    m_nConnectionType = KV_CLIENT_TYPE_TCPIP;
    // The base class works through this plain pointer, while m_device owns the device.
    m_pDevice = m_device.get();
    SetClientLocation("127.0.0.1");
}

TestTcpipCommHandler::~TestTcpipCommHandler() = default;

bool TestTcpipCommHandler::ShutSystemFromClientThread()
{
    // The reader may be blocked in the device, so its read has to be cancelled before it can end.
    return m_device->CancelBlocking();
}

const CKvnThreadClass& TestTcpipCommHandler::GetFromClientThreadClass() const
{
    return CTestFromClientThread::ThreadClass();
}

LoopbackPair LoopbackPair::Make()
{
    uint32_t loopback = 0;
    kvn::ParseIPv4("127.0.0.1", &loopback);
    CDeviceTcpip listener;
    listener.SetListenAddress(loopback);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // client asks for the real number once the listener is open.
    listener.SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
    listener.Init();
    listener.Open();
    LoopbackPair pair;
    pair.client = std::make_unique<CDeviceTcpip>();
    pair.client->SetConfig(DEVICE_MODE_CLIENT, listener.GetLocalPort(), "127.0.0.1");
    pair.client->Init();
    pair.client->Open();
    // One thread can do both ends, because the system completes the connection in the listener's
    // backlog before Accept takes it.
    pair.client->Connect();
    pair.server = listener.Accept();
    return pair;
}

bool WaitUserBound(CClientCommHandler& handler)
{
    return Eventually([&] { return handler.GetUser() != nullptr; });
}

bool SpeakFirst(ClientEnd& client)
{
    return client.Send(WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 0));
}

bool ClientEnd::Send(const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A write may take only part of the bytes, so the rest is offered again; 0 counts as
        // failure.
        const size_t n = m_device->Write(bytes.data() + sent, bytes.size() - sent);
        if (n == 0)
            return false;
        sent += n;
    }
    return true;
}

bool ClientEnd::ReadExact(uint8_t* into, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const size_t n = m_device->Read(into + total, count - total);
        // Zero bytes with KV_DEVICE_NO_DATA only means nothing has come yet, and the read is
        // repeated. Any other zero ends it. The loop has no limit of its own; Receive puts one
        // around it.
        if (n == 0 && m_device->m_nLastError != KV_DEVICE_NO_DATA)
            return false;
        total += n;
    }
    return true;
}

bool ClientEnd::Receive(std::vector<uint8_t>& message)
{
    const ReadLimit::Wait wait(m_limit, "a message from the server");
    message.assign(CAcpBuf::kHeaderSize, 0);
    if (!ReadExact(message.data(), CAcpBuf::kHeaderSize))
        return false;
    const uint32_t length = WireU32(message, 8);
    // The length includes the header and comes from the wire, so it is checked before use: a
    // smaller one would wrap the subtraction below, a larger one would size the buffer. A length
    // of exactly kHeaderSize is a message without a body, and the second read returns at once.
    if (length < CAcpBuf::kHeaderSize || length > AcpHeader::kMaxLength)
        return false;
    message.resize(length);
    return ReadExact(message.data() + CAcpBuf::kHeaderSize, length - CAcpBuf::kHeaderSize);
}

// Builds the map by writing an archive image and loading it through the map's own Serialize, so
// the order and types written here must match what Serialize reads.
std::unique_ptr<CConfiguredKeyboardMap> MakeKeyboardMap(const std::string& name, int32_t scope,
                                                        const std::vector<std::string>& sessions,
                                                        const std::vector<std::pair<uint32_t, uint32_t>>& keys)
{
    CArchive out;
    out << uint32_t{1} << name << uint32_t{KEYBOARD_MAP_SERVER} << scope;
    out.WriteFlag(true);
    out << std::string("test map") << static_cast<uint32_t>(sessions.size());
    // Two lists of equal length: one server name for each session, then the session names.
    out.WriteStrings(std::vector<std::string>(sessions.size(), "SRV1"));
    out.WriteStrings(sessions);
    out.WriteStrings({});
    out.WriteCount(keys.size());
    for (const auto& [from, to] : keys)
        out.Write(CMappedKey(from, to, "key").ToRecord());
    const std::vector<uint8_t> image = out.TakeImage();
    static const CClassRegistry registry;
    CArchive in(image, registry, "map");
    auto map = std::make_unique<CConfiguredKeyboardMap>();
    map->Serialize(in);
    return map;
}

std::vector<uint8_t> WireMessage(uint32_t msgid, uint32_t hAcp, uint32_t lparam, const std::vector<uint8_t>& body,
                                 uint32_t cbLength)
{
    kvn::ByteWriter out;
    // A cbLength other than 0 is written as it is, so the header can claim a length that differs
    // from the bytes that follow.
    const uint32_t length = cbLength ? cbLength : static_cast<uint32_t>(CAcpBuf::kHeaderSize + body.size());
    AcpHeader{msgid, length, hAcp, lparam}.Write(out);
    out.bytes(body);
    return out.take();
}

uint32_t WireU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Too few bytes give 0, which a caller cannot tell from a stored 0. Otherwise the lowest byte
    // comes first: 10 27 00 00 in hex reads as 10000.
    if (offset + 4 > bytes.size())
        return 0;
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// ---------------------------------------------------------------------------
// ConnectionRig

ConnectionRig::ConnectionRig(kvn::Clock& clock)
    : m_clock(clock),
      hostMgr(KVDEST_HOSTMGR,
              [this](Posted& p) {
                  // As the sessions: a deselect of a detaching connection is
                  // taken at once and the session detaches.
                  if (p.id != ACP_MESSAGE_DESELECTSESSION || !autoDetach)
                      return;
                  // This runs on the host manager stub's thread, while BindSession adds sessions
                  // from the test's.
                  std::lock_guard guard(m_sessionsMutex);
                  // The session handle is the low 16 bits of wParam, so 0x00020005 means handle 5.
                  // lParam goes back as the handler that the session detaches from.
                  for (RecordingEmul* s : m_sessions)
                      if (s->m_nSessionHandle == static_cast<int>(p.wParam & 0xFFFF))
                          ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHEMUL, static_cast<uintptr_t>(p.lParam),
                                           reinterpret_cast<intptr_t>(s));
              })
{
}

ConnectionRig::~ConnectionRig()
{
    // Done in the destructor's body, while the stubs still exist: the handler's shutdown needs the
    // manager stub's thread to run and to delete it.
    if (handler) {
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, handlerParam, 0);
        WaitHandlerEnded();
    }
}

bool ConnectionRig::Start(std::vector<uint8_t>* connectReady)
{
    LoopbackPair pair = LoopbackPair::Make();
    if (!pair.server || !pair.client)
        return false;
    client = std::make_unique<ClientEnd>(std::move(pair.client));
    // The rig does not own the handler; the manager stub deletes it on the shut notice. If Start
    // fails after this point, the rig's destructor still shuts it down.
    handler = new TestTcpipCommHandler(std::move(pair.server), m_clock);
    // Set before the handler is initialised, because the queue's bound has to be in place before
    // the connection's threads run.
    handler->SetSendLimits(sendLimits);
    handlerParam = handler->AsParam();
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, handlerParam, 0);
    std::vector<uint8_t> ready;
    // The first message from the server shows that the handler is up, so the user is requested
    // only after it.
    if (!client->Receive(ready))
        return false;
    if (connectReady)
        *connectReady = ready;
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_REQUESTUSER, handlerParam, 0);
    user = users.UserFor(handlerParam);
    // The user exists before the handler has it: UserFor waits for the first, WaitUserBound for
    // the second.
    return user != nullptr && WaitUserBound(*handler);
}

void ConnectionRig::BindSession(RecordingEmul& session)
{
    {
        std::lock_guard guard(m_sessionsMutex);
        // Listed before the bind is posted, so a deselect that follows at once finds it. Only the
        // pointer is kept, so the session must outlive its use by the rig.
        m_sessions.push_back(&session);
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDEMUL, handlerParam, reinterpret_cast<intptr_t>(&session));
    // Returns once the host manager has been told, so the caller can go on with a bound session.
    hostMgr.Log().WaitFor(ACP_EMUL_BINDEMULNOTIFY);
}

bool ConnectionRig::WaitHandlerEnded()
{
    if (!handler)
        return true;
    // The number is compared with each notice, since other handlers may end on the same manager
    // stub. It serves only as an identity, because the object behind it is deleted by then.
    const uintptr_t param = handlerParam;
    for (;;) {
        Posted p;
        if (!commMgr.Log().WaitFor(ACP_COMMMGR_SHUTNOTIFY, &p))
            return false;
        if (p.wParam == param)
            break;
    }
    // Cleared so that a second call returns at once and the destructor does not post a shutdown to
    // a deleted handler.
    handler = nullptr; // deleted on the manager's thread
    return true;
}

} // namespace svrcomtest
