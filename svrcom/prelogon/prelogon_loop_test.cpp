// The connections' event loop before logon over loopback: a real poller on
// a manual clock, a stand-in of the manager's doors (the real gate) and of
// the logon service.
#include "svrcom/prelogon/prelogon_loop.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "basui/test_support.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "platform/bytes.h"
#include "platform/descriptor_limit.h"
#include "platform/fake/manual_clock.h"
#include "platform/fake/poller.h"
#include "platform/tcp_socket.h"
#include "svrcom/acp_test_client.h"
#include "svrcom/client_source.h"
#include "svrcom/svrcom_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using svrcomtest::AcpReceived;
using svrcomtest::AcpTestClient;
using svrcomtest::Eventually;
using svrcomtest::LogCapture;

namespace {

std::vector<uint8_t> LogonImage(uint32_t hAcp, uint32_t idLength, uint32_t passwordLength)
{
    kvn::ByteWriter out;
    AcpHeader{ACP_REQUEST_LOGINCLIENT, static_cast<uint32_t>(CAcpBuf::kHeaderSize + 12 + idLength + passwordLength),
              hAcp, 0}
        .Write(out);
    out.u32le(idLength);
    out.u32le(passwordLength);
    out.u32le(0);
    out.bytes(std::vector<uint8_t>(idLength + passwordLength, 'A'));
    return out.take();
}

size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// What a try does when it begins.
struct TryScript {
    IPreLogonTry::Next first = IPreLogonTry::Next::Checking;
    std::optional<PreLogonOutcome> refusal; // Refuse: sent through done at once
};

class StubTry final : public IPreLogonTry {
public:
    StubTry(std::shared_ptr<PreLogonClient> client, Step first, std::atomic<int>& advanced, std::atomic<int>& left)
        : m_client(std::move(client)), m_first(first), m_advanced(advanced), m_left(left)
    {
    }
    Step First() override { return m_first; }
    // Its turn comes at the second advance.
    Step Advance() override
    {
        if (++m_advanced < 2)
            return {Next::Wait, std::nullopt};
        return {Next::Checking, std::nullopt};
    }
    void Leave() override { ++m_left; }

private:
    std::shared_ptr<PreLogonClient> m_client;
    Step m_first;
    std::atomic<int>& m_advanced;
    std::atomic<int>& m_left;
};

class StubService final : public IPreLogonService {
public:
    CAcpBuf* Connect(PreLogonClient& client, const CAcpBuf& request) override
    {
        ++connects;
        client.version = request.lparam;
        client.connectAccepted = true;
        return CAcpConnectResponse::Create(request.hAcp, 1, "motd", "server", 0x0500);
    }
    std::unique_ptr<IPreLogonTry> BeginLogon(std::shared_ptr<PreLogonClient> client, uint32_t, CAcpBuf* request) override
    {
        request->Release();
        {
            std::lock_guard guard(lock);
            clients.push_back(client);
        }
        IPreLogonTry::Step first{refusal ? IPreLogonTry::Next::Refuse : IPreLogonTry::Next::Checking, std::nullopt};
        if (waitFor) {
            first.next = IPreLogonTry::Next::Wait;
            first.due = *waitFor;
        }
        auto attempt = std::make_unique<StubTry>(client, first, advanced, left);
        if (refusal)
            client->done(MakeRefusal());
        // Counted once its outcome is posted: a test's next task on the
        // loop comes after the outcome.
        ++begun;
        return attempt;
    }
    // A large answer when asked for (the send bound's test), else none.
    CAcpBuf* RefuseBeforeLogon(PreLogonClient&, uint32_t, const CAcpBuf& request) override
    {
        if (bigAnswers == 0)
            return nullptr;
        return CAcpConnectResponse::Create(request.hAcp, 2, std::string(bigAnswers, 'M'), "server", 0x0500);
    }

    PreLogonOutcome MakeRefusal() const
    {
        PreLogonOutcome outcome;
        outcome.hAcpLogin = 0x10001;
        outcome.code = 3;
        outcome.answer = CAcpLoginResponse::Create(0x10001, 3, {}, 0, 0);
        outcome.logonType = 7;
        outcome.delay = refusalDelay;
        outcome.explanations = explanations;
        return outcome;
    }
    std::shared_ptr<PreLogonClient> Client(size_t i)
    {
        std::lock_guard guard(lock);
        return i < clients.size() ? clients[i] : nullptr;
    }

    std::atomic<int> connects{0};
    std::atomic<int> begun{0};
    std::atomic<int> left{0};
    std::atomic<int> advanced{0};
    std::optional<kvn::TimePoint> waitFor; // the try's first step waits until then
    bool refusal = false;
    std::chrono::milliseconds refusalDelay{0};
    std::vector<std::pair<uint32_t, std::string>> explanations;
    size_t bigAnswers = 0;
    std::mutex lock;
    std::vector<std::shared_ptr<PreLogonClient>> clients;
};

class StubDoors final : public IPreLogonDoors {
public:
    explicit StubDoors(CLogonWaitGate::Limits limits)
        : gate(limits, [this](const std::string&) { ++strangerEnds; })
    {
    }
    bool ServerStopping() override { return false; }
    bool RefuseAtAccept(const std::string&) override { return refuseAtAccept.load(); }
    std::unique_ptr<CLogonWaitGate::Place> Admit(CDevice& device) override
    {
        // Every connection its own source when asked: loopback has one.
        const std::string source =
            sourcePerConnection ? "ip 10.0.0." + std::to_string(++admitted) : ClientSourceOf(device);
        auto place = gate.Enter(source);
        if (!place)
            device.Close();
        return place;
    }
    void HandOver(std::unique_ptr<CHandOver> handOver) override
    {
        std::lock_guard guard(lock);
        handedOver.push_back(std::move(handOver));
    }
    std::shared_ptr<IPreLogonService> Service() override { return service; }

    CLogonWaitGate gate;
    std::atomic<bool> refuseAtAccept{false};
    bool sourcePerConnection = false;
    int admitted = 0;
    std::atomic<int> strangerEnds{0};
    std::shared_ptr<StubService> service = std::make_shared<StubService>();
    std::mutex lock;
    std::vector<std::unique_ptr<CHandOver>> handedOver;
};

// A loop on its own thread, listening on a loopback port.
class LoopRig {
public:
    explicit LoopRig(PreLogonLoopConfig config = {}, CLogonWaitGate::Limits limits = {})
        : doors(limits)
    {
        config.listenerName = config.kind == PreLogonPort::Ipc ? "the client pipe" : "the client port";
        loop = std::make_unique<CPreLogonLoop>(config, kvn::MakePoller(clock), doors);
        if (config.kind == PreLogonPort::Ipc) {
            pipeFolder = kvn_test::MakeTempFolder();
            CDeviceIpc::SetPipeFolder(pipeFolder);
            auto listener = std::make_unique<CDeviceIpc>();
            listener->SetConfig(DEVICE_MODE_SERVER, "prelogon");
            listener->Open();
            listening = loop->Listen(std::move(listener));
        } else {
            uint32_t loopback = 0;
            kvn::ParseIPv4("127.0.0.1", &loopback);
            auto listener = std::make_unique<CDeviceTcpip>();
            listener->SetListenAddress(loopback);
            listener->SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
            listener->Init();
            listener->Open();
            port = listener->GetLocalPort();
            listening = loop->Listen(std::move(listener));
        }
        thread = std::thread([this] { loop->Run(); });
    }
    ~LoopRig()
    {
        if (loop)
            loop->Stop();
        if (thread.joinable())
            thread.join();
        loop.reset();
        if (!pipeFolder.empty()) {
            CDeviceIpc::SetPipeFolder({});
            std::filesystem::remove_all(pipeFolder);
        }
    }

    std::unique_ptr<CDeviceTcpip> ConnectDevice()
    {
        auto device = std::make_unique<CDeviceTcpip>();
        device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
        device->Init();
        device->Open();
        device->Connect();
        return device;
    }
    std::unique_ptr<AcpTestClient> Connect()
    {
        if (pipeFolder.empty())
            return std::make_unique<AcpTestClient>(ConnectDevice());
        auto device = std::make_unique<CDeviceIpc>();
        device->SetConfig(DEVICE_MODE_CLIENT, "prelogon");
        device->Open();
        return std::make_unique<AcpTestClient>(std::move(device));
    }

    // A client greeted and connected whose logon request the stand-in
    // service has begun to check (its first try); null when a step failed.
    std::unique_ptr<AcpTestClient> LogonBegun()
    {
        auto client = Connect();
        if (!client->ReadConnectReady() || client->Connect() != 1u || !client->SendRaw(LogonImage(0x10001, 5, 5)) ||
            !Eventually([&] { return doors.service->begun.load() == 1; }))
            return nullptr;
        return client;
    }

    // Runs fn on the loop's thread and waits for it.
    template <class Fn>
    auto OnLoop(Fn fn) -> decltype(fn(std::declval<CPreLogonLoop&>()))
    {
        using R = decltype(fn(std::declval<CPreLogonLoop&>()));
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> result = promise->get_future();
        loop->Post([promise, fn](CPreLogonLoop& l) { promise->set_value(fn(l)); });
        EXPECT_EQ(result.wait_for(svrcomtest::kWaitLimit), std::future_status::ready) << "the loop's turn";
        return result.get();
    }
    size_t UnreadOfFirst()
    {
        return OnLoop([](CPreLogonLoop& l) {
            CPreLogonConnection* c = l.Find(1);
            return c ? c->Unread() : size_t{0};
        });
    }
    // Nothing waits to be read at the client (the loop has had its turn).
    static bool NothingToRead(AcpTestClient& client)
    {
        uint8_t byte = 0;
        if (auto* pipe = dynamic_cast<CDeviceIpc*>(&client.Device()))
            return pipe->TryRead(&byte, 1).status == DeviceIo::WouldBlock;
        return static_cast<CDeviceTcpip&>(client.Device()).TryRead(&byte, 1).status == DeviceIo::WouldBlock;
    }

    // Small socket buffers at both ends of the first connection: what the
    // client leaves unread soon waits at the server.
    void NarrowFirst(AcpTestClient& client)
    {
        const int size = 4096;
        const int clientFd = static_cast<CDeviceTcpip&>(client.Device()).GetFd();
        ::setsockopt(clientFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        OnLoop([size](CPreLogonLoop& l) {
            if (CPreLogonConnection* c = l.Find(1))
                ::setsockopt(c->Fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            return 0;
        });
    }
    size_t HandedOver()
    {
        std::lock_guard guard(doors.lock);
        return doors.handedOver.size();
    }

    kvn::ManualClock clock;
    StubDoors doors;
    std::unique_ptr<CPreLogonLoop> loop;
    std::string pipeFolder;
    int port = 0;
    bool listening = false;
    std::thread thread;
};

TEST(PreLogonLoop, ConnectReadyBytesAndOnlyTheFirstConnectAnswered)
{
    struct Case {
        const char* name;
        bool proposed;
        uint32_t hAcp;
    };
    for (const Case& c : {Case{"no compression", false, 0x00000FFD}, Case{"compression proposed", true, 0x00020FFD}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PreLogonLoopConfig config;
        config.compressionProposed = c.proposed;
        LoopRig rig(config);
        ASSERT_TRUE(rig.listening);
        auto client = rig.Connect();
        std::vector<uint8_t> ready;
        ASSERT_TRUE(client->ReadConnectReady(&ready));
        ASSERT_EQ(ready.size(), 24u);
        EXPECT_EQ(svrcomtest::WireU32(ready, 0), 0u);
        EXPECT_EQ(svrcomtest::WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
        EXPECT_EQ(svrcomtest::WireU32(ready, 8), 24u);
        EXPECT_EQ(svrcomtest::WireU32(ready, 12), c.hAcp);
        EXPECT_EQ(svrcomtest::WireU32(ready, 16), 18u);
        EXPECT_EQ(svrcomtest::WireU32(ready, 20), 0u);

        EXPECT_EQ(client->Connect(18, c.proposed), 1u);
        // A second connect request is dropped: nothing answers it.
        CAcpConnectRequest* again = CAcpConnectRequest::Create(0x10002, 18, 437, 1252, 0x409, 0);
        ASSERT_TRUE(client->SendRaw(again->Image()));
        again->Release();
        ASSERT_TRUE(Eventually([&] { return log.Has("Connect request repeated on this connection. Message dropped."); }));
        rig.OnLoop([](CPreLogonLoop&) { return 0; });
        EXPECT_TRUE(LoopRig::NothingToRead(*client));
        EXPECT_EQ(rig.doors.service->connects.load(), 1);
    }
}

TEST(PreLogonLoop, ThePipeIsServedAsTheClientPortWithItsLocalSource)
{
    LogCapture log;
    PreLogonLoopConfig config;
    config.kind = PreLogonPort::Ipc;
    config.logonTimeoutSeconds = 60;
    LoopRig rig(config);
    ASSERT_TRUE(rig.listening);
    auto client = rig.Connect();
    std::vector<uint8_t> ready;
    ASSERT_TRUE(client->ReadConnectReady(&ready));
    EXPECT_EQ(svrcomtest::WireU32(ready, 12), 0x00000FFDu);
    ASSERT_EQ(client->Connect(), 1u);
    ASSERT_TRUE(client->SendRaw(LogonImage(0x10001, 5, 5)));
    ASSERT_TRUE(Eventually([&] { return rig.doors.service->Client(0) != nullptr; }));
    const std::shared_ptr<PreLogonClient> seen = rig.doors.service->Client(0);
    EXPECT_EQ(seen->kind, PreLogonPort::Ipc);
    EXPECT_EQ(seen->clientType, KV_CLIENT_TYPE_LOCAL);
    EXPECT_EQ(seen->location, "Local");
    const std::string uid = "uid " + std::to_string(::getuid());
    EXPECT_EQ(seen->sourceKey, uid);
    EXPECT_FALSE(seen->ipv4.has_value());
    rig.clock.advance(60s);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(log.Has("Connection from " + uid + " closed: no logon within 60 seconds"));
    EXPECT_EQ(rig.doors.service->left.load(), 1);
}

TEST(PreLogonLoop, AnOverlongLogonIsAnsweredWithCodeZeroAndClosed)
{
    LogCapture log;
    LoopRig rig;
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    ASSERT_EQ(client->Connect(), 1u);
    ASSERT_TRUE(client->SendRaw(LogonImage(0x10003, 300, 4)));
    AcpReceived answer;
    ASSERT_TRUE(client->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 0);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->HasReceived(ACP_OUTPUT_LOGONTYPE));
    EXPECT_EQ(rig.doors.service->begun.load(), 0);
    EXPECT_TRUE(log.Has("with a text of 300 bytes refused; the connection ends"));
    // Answered: its end is no stranger's churn.
    EXPECT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 0; }));
    EXPECT_EQ(rig.doors.strangerEnds.load(), 0);
}

TEST(PreLogonLoop, ARefusalIsHeldForItsDelayThenLaterLogonsAreRedundantUntilTheConnectionCloses)
{
    LogCapture log;
    LoopRig rig;
    rig.doors.service->refusal = true;
    rig.doors.service->refusalDelay = 2000ms;
    auto client = rig.LogonBegun();
    ASSERT_TRUE(client);
    rig.OnLoop([](CPreLogonLoop&) { return 0; }); // the outcome's turn
    EXPECT_TRUE(LoopRig::NothingToRead(*client));
    rig.clock.advance(1999ms);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_TRUE(LoopRig::NothingToRead(*client));
    rig.clock.advance(1ms);
    AcpReceived answer;
    ASSERT_TRUE(client->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 3);
    AcpReceived type;
    ASSERT_TRUE(client->WaitFor(ACP_OUTPUT_LOGONTYPE, &type));
    EXPECT_EQ(type.lparam, 7u);
    EXPECT_EQ(type.hAcp, 0x10001u);

    // After an answer every logon is redundant; the fourth closes.
    for (int i = 0; i < CPreLogonConnection::kRedundantLogonsAnswered; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(client->SendRaw(LogonImage(0x10004, 5, 5)));
        ASSERT_TRUE(client->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
        EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 0);
        ASSERT_TRUE(client->WaitFor(ACP_OUTPUT_LOGONTYPE, &type));
    }
    ASSERT_TRUE(client->SendRaw(LogonImage(0x10005, 5, 5)));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(rig.doors.service->begun.load(), 1);
    EXPECT_TRUE(log.Has("closed after 4 redundant logon requests"));
}

TEST(PreLogonLoop, NoLogonWithinTheTimeOutClosesWithItsLineAndCountsAStrangersEnd)
{
    LogCapture log;
    PreLogonLoopConfig config;
    config.logonTimeoutSeconds = 60;
    LoopRig rig(config);
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    rig.clock.advance(59s);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_EQ(rig.loop->ConnectionCount(), 1u);
    rig.clock.advance(1s);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(log.Has("Connection from 127.0.0.1 closed: no logon within 60 seconds"));
    EXPECT_TRUE(Eventually([&] { return rig.doors.strangerEnds.load() == 1; }));
}

TEST(PreLogonLoop, AMessageBegunMustBeCompletedInTimeSilenceBetweenMessagesIsNoTimeOut)
{
    LogCapture log;
    LoopRig rig; // no logon time-out
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    rig.clock.advance(30s);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_EQ(rig.loop->ConnectionCount(), 1u);

    const std::vector<uint8_t> logon = LogonImage(0x10001, 5, 5);
    ASSERT_TRUE(client->SendRaw(std::vector<uint8_t>(logon.begin(), logon.begin() + 10)));
    ASSERT_TRUE(Eventually([&] { return rig.UnreadOfFirst() == 10; }));
    rig.clock.advance(19s);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_EQ(rig.loop->ConnectionCount(), 1u);
    rig.clock.advance(1s);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(log.Has("Client read operation from 127.0.0.1 timed out."));
}

TEST(PreLogonLoop, AnAcceptedLogonHandsTheConnectionOverWithWhatWasReadPastIt)
{
    LogCapture log;
    LoopRig rig;
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    ASSERT_EQ(client->Connect(), 1u);
    // The logon and, in the same write, the next request.
    std::vector<uint8_t> bytes = LogonImage(0x10001, 5, 5);
    const std::vector<uint8_t> next = svrcomtest::WireMessage(ACP_INPUT_KEYSTROKE, 1, 0x41);
    bytes.insert(bytes.end(), next.begin(), next.end());
    ASSERT_TRUE(client->SendRaw(bytes));
    ASSERT_TRUE(Eventually([&] { return rig.doors.service->Client(0) != nullptr; }));
    const std::shared_ptr<PreLogonClient> seen = rig.doors.service->Client(0);
    // Reading waits for the outcome: the keystroke stays unread.
    EXPECT_EQ(rig.UnreadOfFirst(), next.size());

    PreLogonOutcome accepted;
    accepted.accepted = std::make_unique<CAcceptedLogon>();
    accepted.accepted->userId = "OPER1";
    seen->done(std::move(accepted)); // as a check thread does
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard guard(rig.doors.lock);
        return !rig.doors.handedOver.empty();
    }));
    std::unique_ptr<CHandOver> handOver;
    {
        std::lock_guard guard(rig.doors.lock);
        handOver = std::move(rig.doors.handedOver.front());
    }
    EXPECT_EQ(rig.loop->ConnectionCount(), 0u);
    EXPECT_TRUE(seen->gone.load());
    EXPECT_EQ(handOver->readAhead, next);
    EXPECT_EQ(handOver->version, 18u);
    EXPECT_EQ(handOver->location, "127.0.0.1");
    ASSERT_TRUE(handOver->accepted);
    EXPECT_EQ(handOver->accepted->userId, "OPER1");
    ASSERT_TRUE(handOver->device);
    // The loop writes nothing more: the next bytes are the new owner's.
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_TRUE(LoopRig::NothingToRead(*client));
    const std::vector<uint8_t> marker = svrcomtest::WireMessage(ACP_OUTPUT_LOGONTYPE, 0x10001, 9);
    ASSERT_EQ(handOver->device->Write(marker.data(), marker.size()), marker.size());
    AcpReceived received;
    ASSERT_TRUE(client->Next(received));
    EXPECT_EQ(received.msgid, ACP_OUTPUT_LOGONTYPE);
    EXPECT_EQ(received.lparam, 9u);
    // The place goes with the new owner, no stranger's end.
    handOver->place->LogonAnswered();
    handOver.reset();
    EXPECT_EQ(rig.doors.strangerEnds.load(), 0);
}

// An accepted logon whose answers wait unsent: the first connection, its
// buffers narrowed, answers piled up ahead of its acceptance.
void AcceptWithAnswersUnsent(LoopRig& rig, AcpTestClient& client)
{
    rig.doors.service->bigAnswers = 60000;
    ASSERT_TRUE(client.ReadConnectReady());
    ASSERT_EQ(client.Connect(), 1u);
    rig.NarrowFirst(client);
    const std::vector<uint8_t> ask = svrcomtest::WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0x10001, 0);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; ++i)
        bytes.insert(bytes.end(), ask.begin(), ask.end());
    const std::vector<uint8_t> logon = LogonImage(0x10001, 5, 5);
    bytes.insert(bytes.end(), logon.begin(), logon.end());
    ASSERT_TRUE(client.SendRaw(bytes));
    ASSERT_TRUE(Eventually([&] { return rig.doors.service->begun.load() == 1; }));
    PreLogonOutcome accepted;
    accepted.accepted = std::make_unique<CAcceptedLogon>();
    rig.doors.service->Client(0)->done(std::move(accepted));
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    ASSERT_EQ(rig.loop->ConnectionCount(), 1u);
    ASSERT_EQ(rig.HandedOver(), 0u);
}

TEST(PreLogonLoop, AnAcceptedLogonWhoseAnswerIsNeverReadClosesAtTheLogonTimeOut)
{
    LogCapture log;
    PreLogonLoopConfig config;
    config.logonTimeoutSeconds = 60;
    LoopRig rig(config);
    auto client = rig.Connect();
    AcceptWithAnswersUnsent(rig, *client);
    rig.clock.advance(59s);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_EQ(rig.loop->ConnectionCount(), 1u);
    rig.clock.advance(1s);
    ASSERT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 0; }));
    EXPECT_EQ(rig.HandedOver(), 0u);
    EXPECT_TRUE(log.Has("Connection from 127.0.0.1 closed: the answer to its logon was not read within 60 seconds"));
    // A right password: its end is no stranger's.
    EXPECT_EQ(rig.doors.strangerEnds.load(), 0);
}

TEST(PreLogonLoop, AnAcceptedLogonIsNotClosedToMakeRoomNorCountedAsAStrangersEnd)
{
    LogCapture log;
    LoopRig rig;
    auto client = rig.Connect();
    AcceptWithAnswersUnsent(rig, *client);
    // A close to make room posted before the acceptance comes after it.
    rig.OnLoop([](CPreLogonLoop& l) {
        if (CPreLogonConnection* c = l.Find(1))
            c->CloseToMakeRoom();
        return 0;
    });
    EXPECT_EQ(rig.loop->ConnectionCount(), 1u);
    EXPECT_FALSE(log.Has("waiting for logon closed to make room"));
    // The client ends before its hand-over.
    client->Device().Close();
    ASSERT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 0; }));
    EXPECT_EQ(rig.HandedOver(), 0u);
    EXPECT_EQ(rig.doors.strangerEnds.load(), 0);
}

TEST(PreLogonLoop, AClientThatAsksAndNeverReadsHasItsUnsentAnswersBoundedAndClosesAtTheTimeOut)
{
    LogCapture log;
    PreLogonLoopConfig config;
    config.logonTimeoutSeconds = 60;
    LoopRig rig(config);
    rig.doors.service->bigAnswers = 1000;
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    ASSERT_EQ(client->Connect(), 1u);
    rig.NarrowFirst(*client);
    // Each write leaves at once, not gathered behind an unanswered one.
    ASSERT_EQ(static_cast<CDeviceTcpip&>(client->Device()).GetSocket().SetNoDelay(true), 0);
    const std::vector<uint8_t> ask = svrcomtest::WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0x10001, 0);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 10; ++i)
        batch.insert(batch.end(), ask.begin(), ask.end());
    // Over 2 MB of answers asked for, in small writes the loop reads as
    // they come.
    size_t most = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(client->SendRaw(batch)) << i;
        most = std::max(most, rig.OnLoop([](CPreLogonLoop& l) {
            CPreLogonConnection* c = l.Find(1);
            return c ? c->Unsent() : size_t{0};
        }));
    }
    EXPECT_LT(most, size_t{128 * 1024});
    EXPECT_EQ(rig.loop->ConnectionCount(), 1u);
    rig.clock.advance(60s);
    ASSERT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 0; }));
    EXPECT_TRUE(log.Has("closed: no logon within 60 seconds"));
}

TEST(PreLogonLoop, AListenerReportedReadyWithNothingWaitingReturnsToTheLoop)
{
    for (const PreLogonPort kind : {PreLogonPort::Tcpip, PreLogonPort::Ipc}) {
        SCOPED_TRACE(kind == PreLogonPort::Ipc ? "pipe" : "tcp");
        LogCapture log;
        kvn::ManualClock clock;
        auto owned = std::make_unique<kvn::FakePoller>(clock);
        kvn::FakePoller& poller = *owned;
        StubDoors doors({});
        PreLogonLoopConfig config;
        config.kind = kind;
        CPreLogonLoop loop(config, std::move(owned), doors);
        std::string pipeFolder;
        CDevice* listener = nullptr;
        int port = 0;
        if (kind == PreLogonPort::Ipc) {
            pipeFolder = kvn_test::MakeTempFolder();
            CDeviceIpc::SetPipeFolder(pipeFolder);
            auto pipe = std::make_unique<CDeviceIpc>();
            pipe->SetConfig(DEVICE_MODE_SERVER, "prelogon");
            pipe->Open();
            listener = pipe.get();
            ASSERT_TRUE(loop.Listen(std::move(pipe)));
        } else {
            uint32_t loopback = 0;
            kvn::ParseIPv4("127.0.0.1", &loopback);
            auto tcp = std::make_unique<CDeviceTcpip>();
            tcp->SetListenAddress(loopback);
            tcp->SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
            tcp->Init();
            tcp->Open();
            port = tcp->GetLocalPort();
            listener = tcp.get();
            ASSERT_TRUE(loop.Listen(std::move(tcp)));
        }
        // Reported ready though nothing waits (another taker was first).
        ASSERT_TRUE(poller.SetReady(0, kvn::kPollReadable));
        auto turn = std::async(std::launch::async, [&] { return loop.Turn(0ms); });
        const bool returned = turn.wait_for(2s) == std::future_status::ready;
        if (!returned)
            listener->CancelBlocking(); // frees the loop of a blocking accept
        EXPECT_EQ(turn.get(), 0);
        EXPECT_TRUE(returned);
        // Still listening: the next client is taken.
        std::unique_ptr<CDevice> client;
        if (kind == PreLogonPort::Ipc) {
            auto pipe = std::make_unique<CDeviceIpc>();
            pipe->SetConfig(DEVICE_MODE_CLIENT, "prelogon");
            pipe->Open();
            client = std::move(pipe);
        } else {
            auto tcp = std::make_unique<CDeviceTcpip>();
            tcp->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
            tcp->Init();
            tcp->Open();
            tcp->Connect();
            client = std::move(tcp);
        }
        EXPECT_EQ(loop.Turn(0ms), 0);
        EXPECT_EQ(loop.ConnectionCount(), 1u);
        client->Close();
        if (!pipeFolder.empty()) {
            CDeviceIpc::SetPipeFolder({});
            std::filesystem::remove_all(pipeFolder);
        }
    }
}

TEST(PreLogonLoop, AMessagePostedToTheFacadeAfterTheLoopWentStaysTheCallers)
{
    LogCapture log;
    LoopRig rig;
    auto client = rig.LogonBegun();
    ASSERT_TRUE(client);
    const std::shared_ptr<PreLogonClient> seen = rig.doors.service->Client(0);
    rig.loop->Stop();
    rig.thread.join();
    rig.loop.reset();
    CAcpBuf* message = CAcpLoginResponse::Create(0x10001, 3, {}, 0, 0);
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(seen->Facade().PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT, message));
    EXPECT_EQ(message->msgid, ACP_RESPONSE_LOGINCLIENT); // still alive
    message->Release();
}

TEST(PreLogonLoop, TheThreadThatRanTheLoopIsNoLongerItsOnceItEnds)
{
    StubDoors doors({});
    kvn::ManualClock clock;
    CPreLogonLoop loop({}, kvn::MakePoller(clock), doors);
    EXPECT_EQ(loop.Turn(0ms), 0);
    EXPECT_EQ(loop.Mailbox()->LoopOnItsThread(), &loop);
    loop.Stop();
    loop.Run(); // returns at once: stopped
    EXPECT_EQ(loop.Mailbox()->LoopOnItsThread(), nullptr);
}

TEST(PreLogonLoop, StopClosesEveryConnectionAndLeavesTheirTries)
{
    LogCapture log;
    auto rig = std::make_unique<LoopRig>();
    std::vector<std::unique_ptr<AcpTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(rig->Connect());
        ASSERT_TRUE(clients.back()->ReadConnectReady());
    }
    ASSERT_EQ(clients[0]->Connect(), 1u);
    ASSERT_TRUE(clients[0]->SendRaw(LogonImage(0x10001, 5, 5)));
    ASSERT_TRUE(Eventually([&] { return rig->doors.service->begun.load() == 1; }));
    const std::shared_ptr<PreLogonClient> checked = rig->doors.service->Client(0);
    StubDoors& doors = rig->doors;
    rig->loop->Stop();
    rig->thread.join();
    EXPECT_EQ(rig->loop->ConnectionCount(), 0u);
    for (auto& client : clients)
        EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(doors.service->left.load(), 1);
    EXPECT_TRUE(checked->gone.load());
    EXPECT_EQ(doors.strangerEnds.load(), 0);
    // An outcome after the stop is dropped.
    checked->done(doors.service->MakeRefusal());
}

TEST(PreLogonLoop, ThreeHundredConnectionsBeforeLogonCostNoThreads)
{
    const kvn::DescriptorLimit limit = kvn::RaiseDescriptorLimit();
    ASSERT_EQ(limit.error, 0);
    if (limit.soft < 700)
        GTEST_SKIP() << "the descriptor limit (" << limit.soft << ") holds no 300 connections of both ends";
    const size_t baseline = ThreadCount();
    CLogonWaitGate::Limits limits;
    limits.total = 1000;
    limits.perSource = 1000;
    LoopRig rig({}, limits);
    std::vector<std::unique_ptr<CDeviceTcpip>> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(rig.ConnectDevice());
        ASSERT_TRUE(clients.back()->IsOpen()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 300; }))
        << rig.loop->ConnectionCount() << " connections";
    EXPECT_LE(ThreadCount(), baseline + 8);
    // The last one is served as the first was.
    AcpTestClient last(std::move(clients.back()));
    EXPECT_TRUE(last.ReadConnectReady());
    EXPECT_EQ(last.Connect(), 1u);
}

TEST(PreLogonLoop, AConnectionThatEndsWhileItsLogonIsCheckedLeavesTheTryAndCountsAStrangersEnd)
{
    LogCapture log;
    LoopRig rig;
    auto client = rig.LogonBegun();
    ASSERT_TRUE(client);
    const std::shared_ptr<PreLogonClient> checked = rig.doors.service->Client(0);
    client->Device().Close();
    ASSERT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 0; }));
    EXPECT_EQ(rig.doors.service->left.load(), 1);
    EXPECT_TRUE(checked->gone.load());
    EXPECT_EQ(rig.doors.strangerEnds.load(), 1);
    // Its outcome, come late, is dropped.
    checked->done(rig.doors.service->MakeRefusal());
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
}

TEST(PreLogonLoop, ATryWaitingForItsTurnAdvancesOnItsTimerAndWhenWoken)
{
    LogCapture log;
    LoopRig rig;
    rig.doors.service->waitFor = rig.clock.now() + 5s;
    auto client = rig.LogonBegun();
    ASSERT_TRUE(client);
    rig.clock.advance(4999ms);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_EQ(rig.doors.service->advanced.load(), 0);
    rig.clock.advance(1ms);
    ASSERT_TRUE(Eventually([&] { return rig.doors.service->advanced.load() == 1; }));
    // Not yet its turn, and no time given: only a wake advances it.
    rig.clock.advance(60s);
    rig.OnLoop([](CPreLogonLoop&) { return 0; });
    EXPECT_EQ(rig.doors.service->advanced.load(), 1);
    std::thread([seen = rig.doors.service->Client(0)] { seen->wake(); }).join();
    ASSERT_TRUE(Eventually([&] { return rig.doors.service->advanced.load() == 2; }));
}

TEST(PreLogonLoop, RefusalsAtAcceptAndAtTheGateCloseBeforeAnyByte)
{
    struct Case {
        const char* name;
        bool refuseAtAccept;
        int perSource;
    };
    for (const Case& c : {Case{"refused at accept", true, 32}, Case{"its address holds every place", false, 1}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CLogonWaitGate::Limits limits;
        limits.perSource = c.perSource;
        LoopRig rig({}, limits);
        auto first = rig.Connect();
        ASSERT_TRUE(first->ReadConnectReady());
        rig.doors.refuseAtAccept = c.refuseAtAccept;
        auto refused = rig.Connect();
        EXPECT_TRUE(refused->WaitClosed());
        EXPECT_TRUE(refused->Received().empty());
        EXPECT_EQ(rig.OnLoop([](CPreLogonLoop& l) { return l.ConnectionCount(); }), 1u);
    }
}

TEST(PreLogonLoop, TheGateClosesTheOldestWaitingConnectionToMakeRoomForAnotherSource)
{
    LogCapture log;
    CLogonWaitGate::Limits limits;
    limits.total = 1;
    limits.perSource = 1;
    LoopRig rig({}, limits);
    rig.doors.sourcePerConnection = true;
    auto first = rig.Connect();
    ASSERT_TRUE(first->ReadConnectReady());
    auto second = rig.Connect();
    ASSERT_TRUE(second->ReadConnectReady());
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(log.Has("Connection from 127.0.0.1 waiting for logon closed to make room"));
    EXPECT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 1; }));
    EXPECT_EQ(second->Connect(), 1u);
}

TEST(PreLogonLoop, AnswersPilingUpOverTheSendBoundBeforeLogonCloseTheConnection)
{
    LogCapture log;
    PreLogonLoopConfig config;
    config.sendBound = 256 * 1024;
    LoopRig rig(config);
    rig.doors.service->bigAnswers = 60000;
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    // The client asks and never reads: the answers wait at the server.
    const std::vector<uint8_t> ask = svrcomtest::WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0x10001, 0);
    std::vector<uint8_t> asks;
    for (int i = 0; i < 200; ++i)
        asks.insert(asks.end(), ask.begin(), ask.end());
    ASSERT_TRUE(client->SendRaw(asks));
    ASSERT_TRUE(Eventually([&] { return rig.loop->ConnectionCount() == 0; }));
    EXPECT_TRUE(log.Has("KB wait to be sent before logon, over its bound of 256 KB"));
}

TEST(PreLogonLoop, ARefusalsExplanationsComeBeforeItsAnswer)
{
    LogCapture log;
    LoopRig rig;
    rig.doors.service->refusal = true;
    rig.doors.service->explanations = {{32703, "OPER1"}};
    auto client = rig.Connect();
    ASSERT_TRUE(client->ReadConnectReady());
    ASSERT_EQ(client->Connect(), 1u);
    ASSERT_TRUE(client->SendRaw(LogonImage(0x10001, 5, 5)));
    ASSERT_TRUE(client->WaitFor(ACP_OUTPUT_LOGONTYPE));
    std::vector<uint32_t> order;
    for (const AcpReceived& m : client->Received())
        order.push_back(m.msgid);
    const std::vector<uint32_t> expected{ACP_MESSAGE_CONNECTREADY, ACP_RESPONSE_CONNECTCLIENT,
                                         ACP_MESSAGE_LOGNOTIFYCLIENTEX, ACP_RESPONSE_LOGINCLIENT,
                                         ACP_OUTPUT_LOGONTYPE};
    EXPECT_EQ(order, expected);
}

} // namespace
