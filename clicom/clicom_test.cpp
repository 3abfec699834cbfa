#include "clicom/clicom_test_support.h"

#include "acp/acp_msg_file.h"
#include "clicom/from_server_thread.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "acp/acp_msg_screen.h"
#include "basui/kvn_client_profile.h"
#include "basui/test_support.h"
#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <poll.h>

using namespace clicomtest;

namespace {

constexpr uint32_t kConnectReadyCompress = 0x00020FFD; // request half 2, session 4093

// Makes profile the process's profile for the test's life.
class ProfileScope {
public:
    explicit ProfileScope(CKvnProfile* profile) : m_previous(s_pProfile) { s_pProfile = profile; }
    ~ProfileScope() { s_pProfile = m_previous; }

private:
    CKvnProfile* m_previous;
};

std::vector<uint8_t> Compressed(const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> body(image.begin() + 24, image.end());
    uLongf n = compressBound(body.size());
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress(out.data(), &n, body.data(), body.size()), Z_OK);
    out.resize(n);
    std::vector<uint8_t> wire(image.begin(), image.begin() + 24);
    PutWord(wire, 8, static_cast<uint32_t>(24 + out.size()));
    wire.insert(wire.end(), out.begin(), out.end());
    return wire;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace

// ---- Connect-ready and the connect request ------------------------------

TEST(ServerLinkConnect, ConnectReadyAnswersWithTheConnectRequest)
{
    struct Case {
        const char* name;
        uint16_t requestHalf;
        uint32_t flags;
    };
    for (const Case& c : {Case{"compression proposed", 2, 3}, Case{"no proposal", 0, 0}}) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        ASSERT_TRUE(rig.Start());
        rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, CAcp::MakeAcpHandle(ACP_HSESSION_LINK, c.requestHalf), 18));
        ASSERT_TRUE(rig.device->WaitWritten(44));
        const std::vector<uint8_t> w = rig.device->Written();
        ASSERT_EQ(w.size(), 44u);
        EXPECT_EQ(WordAt(w, 4), uint32_t{ACP_REQUEST_CONNECTCLIENT});
        EXPECT_EQ(WordAt(w, 8), 44u);
        EXPECT_EQ(WordAt(w, 12), CAcp::MakeAcpHandle(4094, 4094));
        EXPECT_EQ(WordAt(w, 16), 18u);
        EXPECT_EQ(WordAt(w, 24), 437u);
        EXPECT_EQ(WordAt(w, 28), 1252u);
        EXPECT_EQ(WordAt(w, 36), c.flags);
        EXPECT_EQ(rig.link->GetDecompressionState(), c.requestHalf != 0);
        EXPECT_FALSE(rig.link->IsOldServer());
        // The binding and the descriptor learnt the link, under the list's lock.
        EXPECT_EQ(rig.connectBind->state, 2u);
        EXPECT_EQ(rig.connectBind->linkHandler, rig.link);
        EXPECT_EQ(rig.server.m_hServer, static_cast<uint32_t>(rig.link->GetHandlerId()));
        ASSERT_NE(rig.server.m_pConnectBind, nullptr);
        EXPECT_EQ(rig.server.m_pConnectBind->m_pHandler, rig.link);
    }
}

TEST(ServerLinkConnect, ForcedOldVersionSendsTheVersionOneRequest)
{
    struct Case {
        int32_t forced;
        size_t length;
    };
    for (const Case& c : {Case{7, 24}, Case{8, 44}}) {
        SCOPED_TRACE(c.forced);
        CKvnClientProfile profile;
        profile.m_listServerVersions.push_back({"TESTSVR", c.forced});
        ProfileScope scope(&profile);
        LinkRig rig;
        ASSERT_TRUE(rig.Start());
        rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, CAcp::MakeAcpHandle(ACP_HSESSION_LINK, 0), 7));
        ASSERT_TRUE(rig.device->WaitWritten(c.length));
        const std::vector<uint8_t> w = rig.device->Written();
        ASSERT_EQ(w.size(), c.length);
        if (c.forced < 8) {
            EXPECT_EQ(WordAt(w, 4), 0x1801u);
            EXPECT_EQ(WordAt(w, 12), 0x0FFE0FFEu);
            EXPECT_EQ(WordAt(w, 16), 0u);
            EXPECT_TRUE(rig.link->IsOldServer());
        } else {
            EXPECT_EQ(WordAt(w, 4), uint32_t{ACP_REQUEST_CONNECTCLIENT});
            EXPECT_FALSE(rig.link->IsOldServer());
        }
    }
}

// ---- Reading the stream ------------------------------------------------------

TEST(ServerLinkReceive, SplitHeaderCompressedBodyAndOversizedInflation)
{
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    // Compression agreed: every body from now on is compressed.
    rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, kConnectReadyCompress, 18));
    ASSERT_TRUE(rig.device->WaitWritten(44));

    // A header in two pieces, then its body.
    const std::vector<uint8_t> first = Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0, Pattern(1000, 1));
    std::vector<uint8_t> wire = Compressed(first);
    rig.device->Push({wire.begin(), wire.begin() + 10});
    rig.device->Push({wire.begin() + 10, wire.begin() + 24});
    rig.device->Push({wire.begin() + 24, wire.end()});
    // One whose body inflates past the receive area: dropped.
    rig.device->Push(Compressed(Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0,
                                      std::vector<uint8_t>(120000, 0))));
    // A header-only message needs no inflating; then a normal one.
    rig.device->Push(Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 5));
    const std::vector<uint8_t> last = Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0, Pattern(300, 9));
    rig.device->Push(Compressed(last));

    std::vector<std::string> images;
    ASSERT_TRUE(rig.WaitFor([&] {
        images.clear();
        for (const Seen& s : rig.ui_seen)
            if (s.id == ACP_RESPONSE_CONNECTCLIENT)
                images.push_back(s.text);
        return images.size() >= 2;
    }));
    ASSERT_EQ(images.size(), 2u);
    std::string expectFirst(first.begin(), first.end());
    std::string expectLast(last.begin(), last.end());
    EXPECT_EQ(images[0].substr(4), expectFirst.substr(4));
    EXPECT_EQ(images[1].substr(4), expectLast.substr(4));
    EXPECT_TRUE(LinkRig::Saw(rig.ui_seen, ACP_MESSAGE_SVRSTATUSNOTIFY));
}

TEST(ServerLinkReceive, HeaderLengthOutsideTheAreaEndsTheLinkAsLost)
{
    for (uint32_t length : {23u, 100001u}) {
        SCOPED_TRACE(length);
        LinkRig rig;
        ASSERT_TRUE(rig.Start());
        std::vector<uint8_t> bad = Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 0);
        PutWord(bad, 8, length);
        rig.device->Push(bad);
        // Lost: the user is told, the link closes and is deleted.
        ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
        const Seen* lost = LinkRig::Catalogue(rig.ui_seen, 17107);
        ASSERT_NE(lost, nullptr);
        EXPECT_EQ(lost->text, "TESTSVR");
        EXPECT_TRUE(LinkRig::Saw(rig.ui_seen, ACP_CLIAPP_SHUTSERVERNOTIFY));
        EXPECT_TRUE(LinkRig::Saw(rig.ui_seen, ACP_CLIAPP_REGSETSERVER));
        EXPECT_EQ(rig.server.m_nRegAutoConnect, 1u);
    }
}

// A real byte stream over loopback, cut into 7-byte pieces by socat between
// the fake server and the link.
namespace {

bool WaitAcceptable(CDeviceTcpip& listener)
{
    pollfd p{listener.GetSocket().Fd(), POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
}

} // namespace

TEST(ServerLinkReceive, StreamThroughSocatInSevenBytePieces)
{
    if (::access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat not installed";
    CDeviceTcpip serverListener;
    CDeviceTcpip linkListener;
    const uint32_t loopback = CDeviceTcpip::ConvertIpAddress("127.0.0.1");
    for (CDeviceTcpip* l : {&serverListener, &linkListener}) {
        ASSERT_TRUE(l->SetConfig(DEVICE_MODE_SERVER, 0, nullptr));
        l->SetListenAddress(loopback);
        ASSERT_TRUE(l->Init());
        ASSERT_TRUE(l->Open());
    }
    const std::string to1 = "TCP:127.0.0.1:" + std::to_string(serverListener.GetLocalPort());
    const std::string to2 = "TCP:127.0.0.1:" + std::to_string(linkListener.GetLocalPort());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execlp("socat", "socat", "-b", "7", to1.c_str(), to2.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(WaitAcceptable(serverListener));
    std::unique_ptr<CDeviceTcpip> serverEnd = serverListener.Accept();
    ASSERT_TRUE(WaitAcceptable(linkListener));
    std::unique_ptr<CDeviceTcpip> linkEnd = linkListener.Accept();
    ASSERT_TRUE(serverEnd && linkEnd);

    LinkRig rig;
    rig.link = new CServerCommHandler(3);
    rig.link->SetDevice(std::move(linkEnd));
    rig.link->SetConnectBinding(&rig.binds, rig.connectBind);
    rig.link->SetServerName("TESTSVR");
    ASSERT_TRUE(rig.link->Init());
    ASSERT_TRUE(rig.link->InitSystem());

    std::vector<uint8_t> stream = Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 41);
    const std::vector<uint8_t> big = Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0, Pattern(9000, 3));
    stream.insert(stream.end(), big.begin(), big.end());
    ASSERT_EQ(serverEnd->Write(stream.data(), stream.size()), stream.size());
    const Seen* got = nullptr;
    ASSERT_TRUE(rig.WaitFor([&] {
        for (const Seen& s : rig.ui_seen)
            if (s.id == ACP_RESPONSE_CONNECTCLIENT)
                got = &s;
        return got != nullptr;
    }));
    EXPECT_EQ(got->text.substr(4), std::string(big.begin() + 4, big.end()));
    EXPECT_TRUE(LinkRig::Saw(rig.ui_seen, ACP_MESSAGE_SVRSTATUSNOTIFY));

    // The server closes: the link ends as lost.
    serverEnd->Close();
    EXPECT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
    EXPECT_NE(LinkRig::Catalogue(rig.ui_seen, 17107), nullptr);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// ---- Routing -------------------------------------------------------------------

TEST(ServerLinkRouting, MainWindowLearnsTheLinkFromRequestHalfZero)
{
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    std::vector<uint8_t> area(CFromServerThread::kAreaSize);
    auto deliver = [&](const std::vector<uint8_t>& image) {
        std::copy(image.begin(), image.end(), area.begin());
        return rig.link->PostMessageFromServer(area);
    };
    EXPECT_EQ(deliver(Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 1)), 1);
    EXPECT_EQ(deliver(Image(ACP_MESSAGE_SVRSTATUSNOTIFY, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 77), 2)), 1);
    EXPECT_EQ(deliver(Image(0x1000, ACP_HSESSION_MAIN, 3)), 0);   // id below the range
    EXPECT_EQ(deliver(Image(ACP_INPUT_KEYSTROKE, ACP_HSESSION_MAIN, 3)), 0); // class 0x1400
    ASSERT_TRUE(rig.WaitFor([&] { return rig.ui_seen.size() >= 2; }));
    std::vector<Seen> status;
    for (const Seen& s : rig.ui_seen)
        if (s.id == ACP_MESSAGE_SVRSTATUSNOTIFY)
            status.push_back(s);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].wParam, uint32_t(rig.link->GetHandlerId()) * 0x10000u + 4094u);
    EXPECT_EQ(status[1].wParam, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 77));
}
