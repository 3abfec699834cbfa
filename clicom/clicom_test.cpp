/*
 * Drives a client link inside the test process, mostly over scripted devices and once over a
 * loopback TCP stream, and checks what it writes, what it reports and when it ends. Tests push
 * message images into the device or hand them straight to PostMessageFromServer, then use the
 * rig's WaitFor until its recorded messages show the result. Timer tests put a manual clock under
 * the link and may move it only once the timer in question runs. A link that has ended shows as
 * rig.link turning null; neither it nor a device it owned may be used afterwards.
 */
#include "clicom/clicom_test_support.h"

#include "acp/acp_msg_file.h"
#include "clicom/from_server_thread.h"
#include "clicom/server_transports.h"
#include "device/device_dialback.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "acp/acp_msg_screen.h"
#include "basui/kvn_client_profile.h"
#include "basui/test_support.h"
#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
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
    // Keeps the previous pointer and puts it back at the end of the block. The profile must be
    // declared before the scope and the rig after it, so that the link ends while its profile is
    // still in place.
    explicit ProfileScope(CKvnProfile* profile) : m_previous(s_pProfile) { s_pProfile = profile; }
    ~ProfileScope() { s_pProfile = m_previous; }

private:
    CKvnProfile* m_previous;
};

// Builds the wire form of an image: the 24-byte header stays plain, the rest is zlib-compressed,
// and the length word at offset 8 is set to 24 plus the compressed size. The image must hold at
// least a full header.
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

// Byte i is seed + 7i modulo 256, for seed 1 the run 1, 8, 15. As 7 is odd, 256 neighbouring bytes
// are all different, so a short piece lost, repeated or shifted shows in a comparison.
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
    // A request half of 2 in connect-ready must come back as flags 3 and switch decompression on;
    // with 0 the flags stay 0 and decompression stays off.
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

// The server's version can be set in the client profile. 7 leads to the bare 24-byte request
// 0x1801 and marks the server as old, while 8 already gets the 44-byte request.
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
        // The same message is pushed in both rounds, so the difference in the answer comes from
        // the profile entry alone.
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
    // Cut at byte 10 and at byte 24: the reader gets an unfinished header, then the rest of it,
    // then the body by itself, and must collect bytes until each part is complete.
    rig.device->Push({wire.begin(), wire.begin() + 10});
    rig.device->Push({wire.begin() + 10, wire.begin() + 24});
    rig.device->Push({wire.begin() + 24, wire.end()});
    // One whose body inflates past the receive area: dropped.
    rig.device->Push(Compressed(Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0,
                                      std::vector<uint8_t>(120000, 0))));
    // A header-only message needs no inflating; then a normal one.
    rig.device->Push(Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 5));
    // Arriving after the dropped message, this one shows that the reader consumed the whole
    // oversized body and is still in step with the stream.
    const std::vector<uint8_t> last = Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0, Pattern(300, 9));
    rig.device->Push(Compressed(last));

    std::vector<std::string> images;
    ASSERT_TRUE(rig.WaitFor([&] {
        // The condition may run many times over the full record, so the list starts empty each
        // time; otherwise an image would be counted twice.
        images.clear();
        for (const Seen& s : rig.ui_seen)
            if (s.id == ACP_RESPONSE_CONNECTCLIENT)
                images.push_back(s.text);
        return images.size() >= 2;
    }));
    // The oversized message carried the same id and came between these two, so a third image here
    // would mean that it was delivered.
    ASSERT_EQ(images.size(), 2u);
    std::string expectFirst(first.begin(), first.end());
    std::string expectLast(last.begin(), last.end());
    // Everything from offset 4 on is compared, the length word included: the link must have
    // replaced the compressed length with the full one.
    EXPECT_EQ(images[0].substr(4), expectFirst.substr(4));
    EXPECT_EQ(images[1].substr(4), expectLast.substr(4));
    EXPECT_TRUE(LinkRig::Saw(rig.ui_seen, ACP_MESSAGE_SVRSTATUSNOTIFY));
}

TEST(ServerLinkReceive, HeaderLengthOutsideTheAreaEndsTheLinkAsLost)
{
    // 23 is one less than the 24-byte header, 100001 one more than the largest length accepted.
    // With such a length the start of the next message cannot be found, so the link gives up
    // instead of skipping.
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

// A listening socket becomes readable when a connection is waiting. The 20-second limit makes the
// test fail if socat never connects; a timeout gives 0 and an error -1, both read as false.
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
        // Port 0 lets the system choose a free port, which GetLocalPort reports below for socat's
        // command line.
        ASSERT_TRUE(l->SetConfig(DEVICE_MODE_SERVER, 0, nullptr));
        l->SetListenAddress(loopback);
        ASSERT_TRUE(l->Init());
        ASSERT_TRUE(l->Open());
    }
    const std::string to1 = "TCP:127.0.0.1:" + std::to_string(serverListener.GetLocalPort());
    const std::string to2 = "TCP:127.0.0.1:" + std::to_string(linkListener.GetLocalPort());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // -b 7 limits each transfer to 7 bytes, so a 24-byte header leaves socat in at least four
    // pieces. If exec fails, _exit keeps the child from running on into the tests.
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
    // The plain handler gets its device separately; device, binding and name are all in place
    // before InitSystem sets the link going.
    rig.link = new CServerCommHandler(3);
    rig.link->SetDevice(std::move(linkEnd));
    rig.link->SetConnectBinding(&rig.binds, rig.connectBind);
    rig.link->SetServerName("TESTSVR");
    ASSERT_TRUE(rig.link->Init());
    ASSERT_TRUE(rig.link->InitSystem());

    // Both messages go out in one write. The first ends at byte 24, inside the piece of bytes 21
    // to 27, so one piece carries the end of one message and the first 4 bytes of the next.
    std::vector<uint8_t> stream = Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 41);
    const std::vector<uint8_t> big = Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0, Pattern(9000, 3));
    stream.insert(stream.end(), big.begin(), big.end());
    ASSERT_EQ(serverEnd->Write(stream.data(), stream.size()), stream.size());
    // Points into rig.ui_seen, so it is read before another WaitFor can let the vector grow.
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
    // 1 means the message was posted on, 0 that it was refused.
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
    // With request half 0 the upper half is filled with the link's handler id: id 3 would give 3 *
    // 65536 + 4094 = 200702. With a request half such as 77 the handle passes unchanged.
    EXPECT_EQ(status[0].wParam, uint32_t(rig.link->GetHandlerId()) * 0x10000u + 4094u);
    EXPECT_EQ(status[1].wParam, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 77));
}

// ---- Consoles --------------------------------------------------------------

namespace {

// Delivers an image as the from-server thread would.
int Deliver(CServerCommHandler& link, const std::vector<uint8_t>& image)
{
    // One area is kept for all calls, so bytes behind the image are left over from earlier ones
    // and only the length word says where the message ends. The function must not be called from
    // two threads at once.
    static std::vector<uint8_t> area(CFromServerThread::kAreaSize);
    std::fill(area.begin(), area.begin() + 24, 0);
    std::copy(image.begin(), image.end(), area.begin());
    return link.PostMessageFromServer(area);
}

// Holds pool elements of the link's set until the set reports full.
struct PoolFiller {
    // Takes 300-byte elements until the set calls itself full, stopping early if none can be had.
    // While they are held, the link cannot pass screens on and has to fold them. The filler must
    // end before the link that owns the set.
    explicit PoolFiller(CAcpQueueSet& set) : m_set(set)
    {
        while (!set.GetQueueFullStatus()) {
            void* e = set.AcquireElement(300);
            if (!e)
                break;
            m_held.push_back(e);
        }
    }
    void Release()
    {
        for (void* e : m_held) {
            // Each element goes back to the queue named in its own header, since the set has
            // several queues and the filler does not note which one served it.
            CAcpQueueElemHdr* hdr = CAcpQueueElemHdr::FromData(e);
            hdr->GetQueue()->FreeQueueElement(hdr);
        }
        m_held.clear();
    }
    ~PoolFiller() { Release(); }
    CAcpQueueSet& m_set;
    std::vector<void*> m_held;
};

// Cells are 4 bytes each and start at offset 48, behind the 24-byte header and 24 bytes of screen
// fields; cell 5 is at 48 + 20 = 68.
uint32_t CellAt(const CAcpBuf& screen, uint32_t index)
{
    return screen.GetU32(48 + size_t{index} * 4);
}

} // namespace

TEST(ServerLinkConsoles, RoutingToBoundConsolesAndEndedConsoles)
{
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    TestConsole a(5);
    ASSERT_TRUE(rig.link->BindHostSession(a.record.get()));
    // The frame window of a bound console, by its session handle.
    int window = 0;
    // The console is bound but has no frame window yet, so the lookup gives null as it does for an
    // unknown session.
    EXPECT_EQ(rig.link->FindConsoleWindow(5), nullptr);
    a.record->SetFrameWindow(&window);
    EXPECT_EQ(rig.link->FindConsoleWindow(5), &window);
    EXPECT_EQ(rig.link->FindConsoleWindow(6), nullptr);
    // Immediate and extended messages reach the console by its session handle.
    EXPECT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_SCRSTATUSUPDATE, CAcp::MakeAcpHandle(5, 0), 0, Pattern(40, 1))), 1);
    EXPECT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_DESELECTSESSION, CAcp::MakeAcpHandle(5, 0), 9)), 1);
    // The arguments are session, cursor, beep, rows, columns, first cell and the cells.
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(5, 3, 0, 24, 80, 0, {0x41, 0x42})), 1);
    std::vector<kvn::Message> got = a.Take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].id, uint32_t{ACP_MESSAGE_DESELECTSESSION});
    EXPECT_EQ(got[1].lParam, 9);
    EXPECT_EQ(got[2].id, uint32_t{ACP_OUTPUT_DELTA});
    EXPECT_EQ(reinterpret_cast<CAcpBuf*>(got[2].lParam)->GetU32(48), 0x41u);
    // Whoever takes a message must release it; an element kept here would spoil the zero counts
    // checked further down.
    for (const kvn::Message& m : got)
        TestConsole::Release(m);

    // A session no console holds: dropped, and its element given back.
    CAcpQueueSet& set = *rig.link->GetFromServerQueueSet();
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(6, 0, 0, 24, 80, 0, {1})), 0);
    // A console that has ended: the post fails and the message is released.
    a.queue->close(0);
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(5, 0, 0, 24, 80, 0, {1})), 0);
    EXPECT_EQ(Deliver(*rig.link, Image(ACP_RESPONSE_SELECTSESSION, CAcp::MakeAcpHandle(5, 0), 0, Pattern(28, 0))), 0);
    // GetCurrent must be 0 for each queue of the set: the refused screens, the refused response
    // and the delivered messages have all returned their elements.
    for (int32_t i = 0; i < set.GetQueueCount(); ++i)
        EXPECT_EQ(set.GetQueue(i)->GetCurrent(), 0) << i;
    // Extended messages for the link itself are released too.
    EXPECT_EQ(Deliver(*rig.link, Image(ACP_RESPONSE_SELECTSESSION, ACP_HSESSION_LINK, 0, Pattern(28, 0))), 0);
    EXPECT_EQ(set.GetQueue(0)->GetCurrent(), 0);
    // Detaching a console whose queue has closed reports its end for it.
    EXPECT_TRUE(rig.link->DeselectSession(5));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetHostSessionCount() == 0; }));
}

TEST(ServerLinkConsoles, RexxConsoleQueries)
{
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    TestConsole rexx1(11, LINK_REXX_KEYPAD);
    TestConsole plain(12, 15);
    TestConsole rexx2(13, LINK_REXX_KEYPAD);
    // These checks pin the rule down: the answer is true when the bound REXX consoles are exactly
    // the one passed, or none for null. A console that is not bound, or is not a REXX console,
    // gives false.
    EXPECT_TRUE(rig.link->IsOnlyRexxSession(nullptr));          // nothing bound
    EXPECT_FALSE(rig.link->IsOnlyRexxSession(rexx1.record.get()));
    EXPECT_EQ(rig.link->GetLastRexxSession(nullptr), nullptr);
    ASSERT_TRUE(rig.link->BindHostSession(plain.record.get()));
    EXPECT_TRUE(rig.link->IsOnlyRexxSession(nullptr));          // only non-REXX consoles
    ASSERT_TRUE(rig.link->BindHostSession(rexx1.record.get()));
    EXPECT_FALSE(rig.link->IsOnlyRexxSession(nullptr));
    EXPECT_TRUE(rig.link->IsOnlyRexxSession(rexx1.record.get()));
    EXPECT_FALSE(rig.link->IsOnlyRexxSession(plain.record.get()));
    ASSERT_TRUE(rig.link->BindHostSession(rexx2.record.get()));
    EXPECT_FALSE(rig.link->IsOnlyRexxSession(rexx1.record.get()));
    // Gives the REXX console bound last, passing over the one named in the call, so that with
    // rexx2 excluded the earlier rexx1 is found.
    EXPECT_EQ(rig.link->GetLastRexxSession(nullptr), rexx2.record);
    EXPECT_EQ(rig.link->GetLastRexxSession(rexx2.record.get()), rexx1.record);
    EXPECT_EQ(rig.link->GetHostSessionCount(), 3);

    // Closing: each console is told, reports, and the link goes.
    rig.onClimgr = nullptr;
    rig.link->ShutSystem();
    // The test plays the consoles' part: after each has received the shutdown message, one report
    // is posted for it. The link goes only when a report has come for each bound console.
    for (TestConsole* c : {&rexx1, &plain, &rexx2}) {
        ASSERT_TRUE(rig.WaitFor([&] {
            for (const kvn::Message& m : c->Take())
                if (m.id == ACP_CONSOLE_SHUTSYSTEM)
                    return true;
            return false;
        }));
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYSESSION, reinterpret_cast<uintptr_t>(rig.link), 1);
    }
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
    // A close asked for produces no lost-connection message.
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 17107), nullptr);
}

TEST(ServerLinkConsoles, LostConnectionWithTwoConsolesClosesOnlyAfterEveryReport)
{
    kvn_test::LogCapture log;
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    TestConsole a(21);
    TestConsole b(22);
    ASSERT_TRUE(rig.link->BindHostSession(a.record.get()));
    ASSERT_TRUE(rig.link->BindHostSession(b.record.get()));
    // No close was asked for, so the link must treat the end of the stream as a loss and shut its
    // consoles itself.
    rig.device->CloseByPeer();

    auto shutSeen = [](TestConsole& c) {
        for (const kvn::Message& m : c.Take())
            if (m.id == ACP_CONSOLE_SHUTSYSTEM)
                return true;
        return false;
    };
    ASSERT_TRUE(rig.WaitFor([&] { return shutSeen(a); }));
    ASSERT_TRUE(rig.WaitFor([&] { return shutSeen(b); }));
    EXPECT_TRUE(rig.link->IsCommunicationDisabled());
    EXPECT_NE(LinkRig::Catalogue(rig.ui_seen, 17107), nullptr);

    // One console reports: the link waits for the other.
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYSESSION, reinterpret_cast<uintptr_t>(rig.link), 1);
    // Waiting for the count to drop shows that the first report was handled before the absence of
    // the final notice is checked.
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetHostSessionCount() == 1; }));
    EXPECT_FALSE(LinkRig::Saw(rig.climgr_seen, ACP_CLIMGR_SHUTNOTIFY));
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYSESSION, reinterpret_cast<uintptr_t>(rig.link), 1);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));

    // Both deselections reached the send path and were not written.
    const std::string text = log.Text();
    size_t refused = 0;
    for (size_t at = text.find("Communication disabled."); at != std::string::npos;
         at = text.find("Communication disabled.", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u);
    // Both threads reported before the link was destroyed.
    size_t toSvr = 0, fromSvr = 0, destroyed = 0;
    // Positions are stored as index + 1, so 0 is left to mean never seen and a message at index 0
    // still counts.
    for (size_t i = 0; i < rig.climgr_seen.size(); ++i) {
        const uint32_t id = rig.climgr_seen[i].id;
        if (id == ACP_SVRHNDLR_SHUTNOTIFYTOSVR)
            toSvr = i + 1;
        if (id == ACP_SVRHNDLR_SHUTNOTIFYFROMSVR)
            fromSvr = i + 1;
        if (id == ACP_CLIMGR_SHUTNOTIFY)
            destroyed = i + 1;
    }
    EXPECT_GT(toSvr, 0u);
    EXPECT_GT(fromSvr, 0u);
    // A greater position means later: the link may be destroyed only after both of its threads
    // have reported their end.
    EXPECT_GT(destroyed, toSvr);
    EXPECT_GT(destroyed, fromSvr);
}

// ---- Screens held back while the pools are full ---------------------------------

TEST(ServerLinkAccumulation, DeltasFoldIntoOneImagePerSessionDeliveredInOrder)
{
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    TestConsole a(31);
    TestConsole b(32);
    ASSERT_TRUE(rig.link->BindHostSession(a.record.get()));
    ASSERT_TRUE(rig.link->BindHostSession(b.record.get()));
    CAcpQueueSet& set = *rig.link->GetFromServerQueueSet();
    // Filled before the first screen arrives; from then on updates are gathered into one image per
    // session and not posted.
    PoolFiller filler(set);
    ASSERT_TRUE(set.GetQueueFullStatus());

    // Session 32 first, then 31: delivered in that order.
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(32, 100, 0, 24, 80, 0, {0x00070058})), 1);
    // Puts two cells at 5 and 6 with cursor 10 and beep 1. The next update adds cell 100 and moves
    // the cursor to 20, while its beep 0 does not clear the 1 already gathered.
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(31, 10, 1, 24, 80, 5, {0x00070041, 0x00070042})), 1);
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(31, 20, 0, 24, 80, 100, {0x00070043})), 1);
    // No cells: neither cursor nor beep change.
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(31, 999, 0, 24, 80, 0, {})), 1);
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(32, 999, 1, 24, 80, 0, {})), 1);
    // Beyond the 3696 cells: dropped.
    EXPECT_EQ(Deliver(*rig.link, ScreenImage(31, 5, 0, 28, 132, 3690, std::vector<uint32_t>(7, 0x41))), 0);
    // Five updates were taken in, yet only two images exist, one per session. The refused one ran
    // from cell 3690 to 3696, one beyond the last index 3695, and was dropped as a whole.
    EXPECT_EQ(rig.link->GetAccumulatedCount(), 2u);

    // Nothing reaches a console while the pools are full.
    EXPECT_TRUE(a.Take().empty());
    filler.Release();

    std::vector<std::pair<uint16_t, CAcpBuf*>> delivered;
    ASSERT_TRUE(rig.WaitFor([&] {
        for (TestConsole* c : {&a, &b})
            for (const kvn::Message& m : c->Take()) {
                EXPECT_EQ(m.id, uint32_t{ACP_OUTPUT_FULLSCREEN_DELTA});
                delivered.push_back({c->record->GetSessionHandle(), reinterpret_cast<CAcpBuf*>(m.lParam)});
            }
        return delivered.size() == 2;
    }));
    // The console's checked reader takes the images.
    std::map<uint16_t, CAcpBuf*> byHandle(delivered.begin(), delivered.end());
    AcpScreenUpdate upd;
    ASSERT_TRUE(CAcpFullScreen::ReadScreenUpdate(*byHandle[31], upd));
    // The image covers 28 * 132 = 3696 cells although the updates came as 24 by 80, which is 1920.
    EXPECT_EQ(upd.rows, 28u);
    EXPECT_EQ(upd.cols, 132u);
    EXPECT_EQ(upd.first, 0u);
    EXPECT_EQ(upd.cells.size(), 3696u);
    const CAcpBuf& s31 = *byHandle[31];
    EXPECT_EQ(s31.msgid, uint32_t{ACP_OUTPUT_FULLSCREEN_DELTA});
    EXPECT_EQ(s31.GetSessionHandle(), 31);
    EXPECT_EQ(CellAt(s31, 5), 0x00070041u);
    EXPECT_EQ(CellAt(s31, 6), 0x00070042u);
    EXPECT_EQ(CellAt(s31, 100), 0x00070043u);
    // Cells no update touched hold this fill value, both at the start and at the very end.
    EXPECT_EQ(CellAt(s31, 0), 0x20000000u);
    EXPECT_EQ(CellAt(s31, 3695), 0x20000000u);
    EXPECT_EQ(s31.GetU32(24), 20u); // the last update with cells
    EXPECT_EQ(s31.GetU32(28), 1u);  // the beep of the first
    const CAcpBuf& s32 = *byHandle[32];
    EXPECT_EQ(CellAt(s32, 0), 0x00070058u);
    EXPECT_EQ(s32.GetU32(24), 100u);
    EXPECT_EQ(s32.GetU32(28), 0u);
    // s31 and s32 refer into these buffers, so the release comes last.
    for (auto& d : delivered)
        d.second->Release(1);
    EXPECT_EQ(rig.link->GetAccumulatedCount(), 0u);
}

// ---- Sending ------------------------------------------------------------------------

TEST(ServerLinkSend, ExtendedLengthsAndKeystrokesInTheLog)
{
    kvn_test::LogCapture log;
    LinkRig rig;
    ASSERT_TRUE(rig.Start());
    // The allowed range is 25 to 100000, tried at both ends and one step outside. The post returns
    // true for all four, since the length is checked only when the message is sent, and the
    // refusal appears in the log.
    for (uint32_t length : {24u, 25u, 100000u, 100001u}) {
        CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_REQUEST_STARTSCRIPT, length, ACP_HSESSION_MAIN, length, nullptr, 1);
        ASSERT_NE(msg, nullptr);
        EXPECT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_STARTSCRIPT, msg));
    }
    // A message the to-server thread has no entry for is refused at once.
    CAcpBuf* stray = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, nullptr, 1);
    EXPECT_FALSE(rig.link->PostExtendedMessageToHandler(ACP_OUTPUT_DELTA, stray));
    // A typed character's value never reaches the log; a function key's does.
    EXPECT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_INPUT_KEYSTROKE, ACP_HSESSION_MAIN, 0x71));
    EXPECT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_INPUT_KEYSTROKE, ACP_HSESSION_MAIN, 0xE100));
    // Only the two allowed messages and two 24-byte keystrokes reach the device: 25 + 100000 + 48
    // = 100073 bytes.
    ASSERT_TRUE(rig.device->WaitWritten(25 + 100000 + 48));
    const std::vector<uint8_t> w = rig.device->Written();
    ASSERT_EQ(w.size(), 25u + 100000u + 48u);
    EXPECT_EQ(WordAt(w, 8), 25u);
    EXPECT_EQ(WordAt(w, 25 + 8), 100000u);
    EXPECT_EQ(WordAt(w, 100025 + 16), 0x71u);
    const std::string text = log.Text();
    // 9218 is 0x2402, the id of ACP_REQUEST_STARTSCRIPT in decimal.
    EXPECT_NE(text.find("Invalid message length. Message not sent. msgid: 9218 cbAcpBuf: 24"), std::string::npos);
    EXPECT_NE(text.find("Invalid message length. Message not sent. msgid: 9218 cbAcpBuf: 100001"), std::string::npos);
    EXPECT_NE(text.find("lparam: char"), std::string::npos);
    EXPECT_NE(text.find("lparam: 0xe100"), std::string::npos);
    // 0x71 is 113, so both ways of printing the number are ruled out.
    EXPECT_EQ(text.find("lparam: 113"), std::string::npos);
    EXPECT_EQ(text.find("lparam: 0x71"), std::string::npos);
}

// ---- Timers ------------------------------------------------------------------------

TEST(ServerLinkTimeout, PeriodsFromMinutes)
{
    struct Case {
        uint32_t minutes;
        uint32_t first;
        uint32_t second;
    };
    // One minute is halved. 10 and 14 minutes are split 80 to 20, as 840000 gives 672000 and
    // 168000. At 15 the second period is 120000 and the first takes the rest. 71585 minutes would
    // be 4295100000 ms, above the 32-bit maximum 4294967295, so the total is capped there and the
    // first period is 4294967295 - 120000 = 4294847295.
    const Case cases[] = {
        {0, 0, 0},
        {1, 30000, 30000},
        {10, 480000, 120000},
        {14, 672000, 168000},
        {15, 780000, 120000},
        {71585, 4294847295u, 120000},
        {0xFFFFFFFFu, 4294847295u, 120000},
    };
    CServerCommHandler link(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        link.SetTimeoutValue(c.minutes);
        EXPECT_EQ(link.GetFirstPeriod(), c.first);
        EXPECT_EQ(link.GetSecondPeriod(), c.second);
    }
}

namespace {

// The rig's record is not cleared between stages, so a repeated warning can be told from the first
// only by its count.
size_t CountCatalogue(const std::vector<Seen>& seen, uint32_t number)
{
    size_t n = 0;
    for (const Seen& s : seen)
        n += s.id == ACP_MESSAGE_LOGNOTIFYEX && s.number == number;
    return n;
}

} // namespace

TEST(ServerLinkTimeout, WarningThenCloseAndWhatRestartsTheFirstPeriod)
{
    kvn::ManualClock clock;
    LinkRig rig;
    ASSERT_TRUE(rig.Start(&clock));
    // A stage has begun once its timer runs (the warning is shown before
    // the second stage's timer starts); only then may the clock move on.
    const auto inStage = [&](bool second) {
        return rig.WaitFor(
            [&] { return rig.link->IsSecondStage() == second && rig.link->GetInactivityTimerId() != 0; });
    };
    // Zero minutes never starts a timer.
    rig.link->SetTimeoutValue(0);
    rig.link->EnableTimeout(true);
    EXPECT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_INPUT_KEYSTROKE, ACP_HSESSION_MAIN, 0xE100));
    ASSERT_TRUE(rig.device->WaitWritten(24));
    ASSERT_TRUE(rig.WaitFor([&] { return true; }));
    EXPECT_EQ(rig.link->GetInactivityTimerId(), 0u);

    rig.link->SetTimeoutValue(10);
    rig.link->EnableTimeout(true);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetInactivityTimerId() != 0; }));
    clock.advance(std::chrono::milliseconds(479999));
    // 479999 + 1 completes the first period of 480000, and the warning names the second one in
    // seconds, 120000 / 1000 = 120.
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Catalogue(rig.ui_seen, 16104) != nullptr; }));
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 16104)->text, "120 seconds on server TESTSVR");
    ASSERT_TRUE(inStage(true));

    // A key during the warning: the first period starts again.
    rig.device->ClearWritten();
    EXPECT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_INPUT_KEYSTROKE, ACP_HSESSION_MAIN, 0xE100));
    ASSERT_TRUE(inStage(false));
    // This would have used up the second period. No closing notice may follow, because the key has
    // put the link back into the first one.
    clock.advance(std::chrono::milliseconds(120000));
    ASSERT_TRUE(rig.WaitFor([&] { return true; }));
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 16102), nullptr);
    // 120000 + 360000 = 480000: the first period is counted from the key press, and the second
    // warning is due now.
    clock.advance(std::chrono::milliseconds(360000));
    ASSERT_TRUE(rig.WaitFor([&] { return CountCatalogue(rig.ui_seen, 16104) == 2; }));
    ASSERT_TRUE(inStage(true));

    // The console's heartbeat (an immediate message) does the same.
    EXPECT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_MESSAGE_SCRSTATUSNOTIFY, ACP_HSESSION_MAIN, 0));
    ASSERT_TRUE(inStage(false));
    clock.advance(std::chrono::milliseconds(480000));
    ASSERT_TRUE(rig.WaitFor([&] { return CountCatalogue(rig.ui_seen, 16104) == 3; }));
    ASSERT_TRUE(inStage(true));

    // No input: after the second period the link is closed.
    clock.advance(std::chrono::milliseconds(120000));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
    const Seen* closed = LinkRig::Catalogue(rig.ui_seen, 16102);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->text, "TESTSVR");
    EXPECT_TRUE(LinkRig::Saw(rig.climgr_seen, ACP_CLIMGR_SHUTSERVER));
}

TEST(ServerLinkTimeout, FileTransferKeepsTheLinkAliveUntilARefusal)
{
    kvn::ManualClock clock;
    LinkRig rig;
    ASSERT_TRUE(rig.Start(&clock));
    rig.link->SetTimeoutValue(1);
    rig.link->EnableTimeout(true);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetInactivityTimerId() != 0; }));
    CAcpFileRequest* request = CAcpFileRequest::Create(ACP_HSESSION_MAIN, 1, "kvuser.dat", "kvuser.dat");
    ASSERT_NE(request, nullptr);
    // Read before the post, which hands the request over; the pointer must not be used afterwards.
    const uint32_t length = request->cbLength;
    EXPECT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_FILETRANSFER, request));
    ASSERT_TRUE(rig.device->WaitWritten(length));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetFileRequestCount() == 1; }));
    // With a file request open, the end of the first period starts a fresh timer instead of the
    // warning. The changed id proves the restart, and waiting for it keeps the next advance from
    // coming before the new timer runs. Three rounds make 90 seconds, more than the whole minute.
    for (int i = 0; i < 3; ++i) {
        const uint32_t before = rig.link->GetInactivityTimerId();
        clock.advance(std::chrono::milliseconds(30000));
        ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetInactivityTimerId() != before; }));
    }
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 16104), nullptr);

    // The server refuses the transfer: the exchange is over.
    std::vector<uint8_t> body(28, 0);
    PutWord(body, 0, 3);
    EXPECT_EQ(Deliver(*rig.link, Image(ACP_RESPONSE_FILETRANSFER, ACP_HSESSION_MAIN, 1, body)), 1);
    // Checked directly, without waiting: Deliver runs on this thread, and the refusal has closed
    // the request by the time it returns.
    EXPECT_EQ(rig.link->GetFileRequestCount(), 0);
    clock.advance(std::chrono::milliseconds(30000));
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Catalogue(rig.ui_seen, 16104) != nullptr; }));
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 16104)->text, "30 seconds on server TESTSVR");
}

TEST(ServerLinkTimeout, UnansweredConnectRequestEndsTheLinkAsLost)
{
    kvn::ManualClock clock;
    LinkRig rig;
    ASSERT_TRUE(rig.Start(&clock));
    rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, ACP_HSESSION_LINK, 18));
    ASSERT_TRUE(rig.device->WaitWritten(44));
    // The clock may move only once the timer runs; time advanced earlier would not count toward
    // its 60000 ms.
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetConnectTimerId() != 0; }));
    clock.advance(std::chrono::milliseconds(59999));
    ASSERT_TRUE(rig.WaitFor([&] { return true; }));
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 16106), nullptr);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
    const Seen* timeout = LinkRig::Catalogue(rig.ui_seen, 16106);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->text, "TESTSVR");
    // Two notices appear: 16106 for the timeout and 17107 for the lost connection that follows
    // from it.
    EXPECT_NE(LinkRig::Catalogue(rig.ui_seen, 17107), nullptr);
}

TEST(ServerLinkTimeout, ConnectResponseStopsTheConnectTimer)
{
    kvn::ManualClock clock;
    LinkRig rig;
    ASSERT_TRUE(rig.Start(&clock));
    rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, ACP_HSESSION_LINK, 18));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link->GetConnectTimerId() != 0; }));
    rig.device->Push(Image(ACP_RESPONSE_CONNECTCLIENT, ACP_HSESSION_MAIN, 0, std::vector<uint8_t>(20, 0)));
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.ui_seen, ACP_RESPONSE_CONNECTCLIENT); }));
    EXPECT_EQ(rig.link->GetConnectTimerId(), 0u);
    clock.advance(std::chrono::milliseconds(60000));
    ASSERT_TRUE(rig.WaitFor([&] { return true; }));
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 16106), nullptr);
    EXPECT_NE(rig.link, nullptr);
}

// ---- Transports ------------------------------------------------------------------

namespace {

// A scripted device that records its own end.
class TrackedDevice : public ScriptDevice {
public:
    // The list is only borrowed and must outlive the device, whose destructor still writes to it;
    // the tests declare it before the rig or the link.
    explicit TrackedDevice(std::vector<std::string>* events) : m_events(events) {}
    ~TrackedDevice() override { m_events->push_back("deleted"); }
    bool Close() override
    {
        m_events->push_back("closed");
        return true;
    }

private:
    std::vector<std::string>* m_events;
};

// Starts a link of the given transport over a scripted device and waits until the client manager
// has been told of it. The link owns the device and the rig keeps a bare pointer to it; the link's
// own type is returned so that tests can call what only that transport has.
template <class Link>
Link* StartTransport(LinkRig& rig, std::unique_ptr<ScriptDevice> device)
{
    rig.device = device.get();
    auto* link = new Link(std::move(device));
    rig.link = link;
    link->SetConnectBinding(&rig.binds, rig.connectBind);
    link->SetServerName("TESTSVR");
    EXPECT_TRUE(link->Init());
    EXPECT_TRUE(link->InitSystem());
    EXPECT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.climgr_seen, ACP_CLIMGR_INITNOTIFY); }));
    return link;
}

} // namespace

TEST(ServerLinkTransports, KindsThreadsAndWhoEndsTheDevice)
{
    struct Case {
        const char* name;
        int32_t kind;
        const char* toServer;
        std::vector<std::string> ends; // what happened to the device when the link closed
    };
    const Case cases[] = {
        {"tcpip", 3, "CTcpipToServerThread", {"deleted"}},
        {"pipe", 4, "CIpcToServerThread", {"deleted"}},
        {"serial", 2, "CSerialToServerThread", {"deleted"}},
    };
    kvn_test::LogCapture log; // for the whole test, as above
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        LinkRig rig;
        auto device = std::make_unique<TrackedDevice>(&events);
        CServerCommHandler* link = nullptr;
        if (c.kind == 3)
            link = StartTransport<CServerTcpipCommHandler>(rig, std::move(device));
        else if (c.kind == 4)
            link = StartTransport<CServerIpcCommHandler>(rig, std::move(device));
        else
            link = StartTransport<CServerSerialCommHandler>(rig, std::move(device));
        EXPECT_EQ(link->GetLinkKind(), c.kind);
        EXPECT_TRUE(log.Has(std::string("** Thread ")));
        EXPECT_TRUE(log.Has(std::string("Starting ** ") + c.toServer));
        EXPECT_TRUE(log.Has("Connection started using m_pDevice"));
        // The close asked for cancels the reader and deletes the device.
        bool deletedBeforeNotify = false;
        // Returning false leaves the message to the rig's usual handling, so the hook only
        // observes. It runs before the link is deleted, so an event recorded by then came from
        // Destroy.
        rig.onClimgr = [&](const kvn::Message& m) {
            if (m.id == ACP_CLIMGR_SHUTNOTIFY)
                deletedBeforeNotify = !events.empty();
            return false;
        };
        link->ShutSystem();
        ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
        // Deleted but not closed: ShutSystem ends these devices without a call to Close.
        EXPECT_EQ(events, c.ends);
        // Pipe and serial links delete their device in Destroy, before the
        // client manager deletes the link; a TCP/IP link keeps it to the end.
        EXPECT_EQ(deletedBeforeNotify, c.kind != 3);
    }
}

TEST(ServerLinkTransports, ClosingATcpipLinkWhoseReaderEndedCancelsNothing)
{
    kvn_test::LogCapture log;
    LinkRig rig;
    auto* link = StartTransport<CServerTcpipCommHandler>(rig, std::make_unique<ScriptDevice>());
    ScriptDevice* device = rig.device;
    // The reader ends (the server closed); once its end is reported the link
    // no longer knows it, and a cancel request cancels nothing.
    size_t cancelsAtEnd = 0;
    // The hook takes over the reader's end report: it passes it to the link itself, then asks at
    // once for a cancel, when the link has already forgotten its reader. The count of cancels must
    // stay as it was; returning true keeps the rig from relaying the report a second time.
    rig.onClimgr = [&](const kvn::Message& m) {
        if (m.id != ACP_SVRHNDLR_SHUTNOTIFYFROMSVR)
            return false;
        CServerCommHandler::RelayLinkReport(m);
        cancelsAtEnd = device->Cancels();
        EXPECT_TRUE(link->ShutSystemFromServerThread());
        EXPECT_EQ(device->Cancels(), cancelsAtEnd);
        return true;
    };
    device->CloseByPeer();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
    EXPECT_TRUE(log.Has("No pointer to CTcpipFromServerThread"));
    EXPECT_NE(LinkRig::Catalogue(rig.ui_seen, 17107), nullptr);
}

TEST(ServerLinkTransports, DestroyedPipeAndSerialLinksHaveNoDeviceToClose)
{
    for (int32_t kind : {4, 2}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> events;
        // Never initialised, so no close sequence runs and the destructor alone must end the
        // device. Links closed through ShutSystem record just the deletion.
        std::unique_ptr<CServerCommHandler> link;
        if (kind == 4)
            link = std::make_unique<CServerIpcCommHandler>(std::make_unique<TrackedDevice>(&events));
        else
            link = std::make_unique<CServerSerialCommHandler>(std::make_unique<TrackedDevice>(&events));
        // Without Destroy the destructor closes, then deletes.
        link.reset();
        EXPECT_EQ(events, (std::vector<std::string>{"closed", "deleted"}));
    }
}

// ---- Modem links and the dial-back ---------------------------------------------

namespace {

// A modem whose calls the test places and drops: the server's end of the
// call, the hang-up, and the server's call back answered at a given attempt.
class FakeModem : public CDialBackDevice {
public:
    FakeModem() { m_eStatus = DEVICE_STATUS_OPEN; }

    bool Init() override { return true; }
    bool Open() override
    {
        std::lock_guard lock(m_mutex);
        m_eStatus = DEVICE_STATUS_OPEN;
        return true;
    }
    bool Close() override
    {
        // Only the status changes. The wake-up does not end a blocked Read, whose condition looks
        // at cancel, hang-up and data.
        std::lock_guard lock(m_mutex);
        m_eStatus = DEVICE_STATUS_CLOSED;
        m_cv.notify_all();
        return true;
    }
    size_t Read(void* buffer, size_t count) override
    {
        std::unique_lock lock(m_mutex);
        // Cancel and hang-up come before data still queued: Read then returns 0 and m_nLastError
        // tells the two apart, with cancel named if both hold.
        m_cv.wait(lock, [&] { return m_cancelled || !m_connected || !m_chunks.empty(); });
        if (m_cancelled || !m_connected || m_chunks.empty()) {
            m_nLastError = m_cancelled ? KV_DEVICE_CANCEL_BLOCKING : KV_DEVICE_CONNECTION_CLOSED;
            return 0;
        }
        std::vector<uint8_t>& chunk = m_chunks.front();
        // Hands out at most one pushed chunk per call and keeps the rest: of 24 bytes a read of 10
        // leaves 14 for the next.
        const size_t n = std::min(count, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty())
            m_chunks.pop_front();
        return n;
    }
    size_t Write(const void* buffer, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        const auto* b = static_cast<const uint8_t*>(buffer);
        m_written.insert(m_written.end(), b, b + count);
        m_cv.notify_all();
        return count;
    }
    bool CancelBlocking() override
    {
        std::lock_guard lock(m_mutex);
        // Never reset, so after one cancel the later waits return at once.
        m_cancelled = true;
        m_cv.notify_all();
        return true;
    }
    bool SetConfig(const char* name, int mode, const char* number) override
    {
        std::lock_guard lock(m_mutex);
        m_modes.push_back(mode);
        m_keptName = name == nullptr && number == nullptr;
        return true;
    }
    bool Connect() override { return true; }
    bool Accept(uint32_t timeoutMs) override
    {
        std::lock_guard lock(m_mutex);
        // The length of the list is the number of the attempt. With m_answerAt 2 the first call
        // returns false and the second true; 0 never matches, as the list holds at least one entry
        // by then. The wait is recorded and not spent, which keeps the test fast.
        m_acceptWaits.push_back(timeoutMs);
        if (static_cast<int>(m_acceptWaits.size()) != m_answerAt)
            return false;
        m_connected = true;
        m_cv.notify_all();
        return true;
    }
    bool WaitForDisconnect() override
    {
        std::unique_lock lock(m_mutex);
        if (m_disconnectFails)
            return false;
        m_cv.wait(lock, [&] { return m_cancelled || !m_connected; });
        return !m_cancelled;
    }
    bool DialBackInProgress(bool inProgress) override
    {
        std::lock_guard lock(m_mutex);
        m_marked = inProgress;
        m_cv.notify_all();
        return true;
    }
    bool IsDialBackInProgress() const override
    {
        std::lock_guard lock(m_mutex);
        return m_marked;
    }
    bool WaitForDialBackCompletion() override
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_cancelled || !m_marked; });
        // A cancel wins even if the mark was cleared at the same time, so true means the dial-back
        // itself is over.
        return !m_cancelled;
    }

    // The server's side.
    void Push(std::vector<uint8_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        m_chunks.push_back(std::move(bytes));
        m_cv.notify_all();
    }
    // Hangs up only after the link has marked the dial-back as in progress; an earlier hang-up
    // would look to the reader like an ordinary lost connection. Gives false if the mark does not
    // come within 20 seconds.
    bool WaitMarkedThenHangUp()
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_marked; }))
            return false;
        m_connected = false;
        m_cv.notify_all();
        return true;
    }
    bool WaitWritten(size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_written.size() >= n; });
    }
    std::vector<uint8_t> Written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

    int m_answerAt = 0; // the attempt the call is answered at; 0 never
    bool m_disconnectFails = false;
    std::vector<uint32_t> m_acceptWaits; // read once the link has ended
    std::vector<int> m_modes;
    bool m_keptName = false;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::vector<uint8_t>> m_chunks;
    std::vector<uint8_t> m_written;
    bool m_connected = true;
    bool m_cancelled = false;
    bool m_marked = false;
};

// Works like StartTransport, but leaves rig.device alone, since a FakeModem is no ScriptDevice;
// tests keep their own pointer to the modem. The answer wait is set before the link starts.
CServerModemCommHandler* StartModem(LinkRig& rig, std::unique_ptr<FakeModem> modem, uint32_t answerWaitMs)
{
    auto* link = new CServerModemCommHandler(std::move(modem));
    rig.link = link;
    link->SetConnectBinding(&rig.binds, rig.connectBind);
    link->SetServerName("TESTSVR");
    link->SetDialBackAnswerWaitMs(answerWaitMs);
    EXPECT_TRUE(link->Init());
    EXPECT_TRUE(link->InitSystem());
    EXPECT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.climgr_seen, ACP_CLIMGR_INITNOTIFY); }));
    return link;
}

constexpr uint32_t kDialBackHAcp = 0x02340FFE; // request 564, session 4094

} // namespace

TEST(ServerLinkDialBack, AnsweredAtTheSecondAttemptTheReaderGoesOnWithTheNewCall)
{
    kvn_test::LogCapture log;
    LinkRig rig;
    auto owned = std::make_unique<FakeModem>();
    FakeModem* modem = owned.get();
    modem->m_answerAt = 2;
    CServerModemCommHandler* link = StartModem(rig, std::move(owned), 50);
    EXPECT_EQ(link->GetLinkKind(), 1);
    EXPECT_EQ(CServerModemCommHandler(nullptr).GetDialBackAnswerWaitMs(), 60000u);

    ASSERT_TRUE(link->PostImmediateMessageToHandler(ACP_REQUEST_DIALBACKCLIENT, kDialBackHAcp, 0));
    ASSERT_TRUE(modem->WaitWritten(24));
    const std::vector<uint8_t> w = modem->Written();
    EXPECT_EQ(WordAt(w, 4), uint32_t{ACP_REQUEST_DIALBACKCLIENT});
    EXPECT_EQ(WordAt(w, 12), kDialBackHAcp);
    // The server hangs up and calls back; the second answer takes it.
    ASSERT_TRUE(modem->WaitMarkedThenHangUp());
    // The mark is cleared once the call back has been answered, and only then is there a new call
    // to push data into.
    ASSERT_TRUE(rig.WaitFor([&] { return !modem->IsDialBackInProgress(); }));
    modem->Push(Image(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 33));
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.ui_seen, ACP_MESSAGE_SVRSTATUSNOTIFY); }));
    // The first attempt failed and was logged as retry 1; the second was answered, so no further
    // retry appears.
    EXPECT_EQ(log.Count("Dialback connect retry count"), 1u);
    EXPECT_TRUE(log.Has("Dialback connect retry count 1"));
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 6208), nullptr);
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 19107), nullptr);
    EXPECT_EQ(modem->m_modes, (std::vector<int>{1}));
    EXPECT_TRUE(modem->m_keptName);

    link->ShutSystem();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
}

TEST(ServerLinkDialBack, ACallThatNeverComesOrAHangUpThatFailsClosesTheLink)
{
    // One capture for the whole test: a link's threads may still be
    // writing their last lines when the link has gone.
    kvn_test::LogCapture log;
    for (bool disconnectFails : {false, true}) {
        SCOPED_TRACE(disconnectFails);
        // The log covers both rounds, so the second has to be measured against what the first left
        // in it.
        const size_t retriesBefore = log.Count("Dialback connect retry count");
        LinkRig rig;
        auto owned = std::make_unique<FakeModem>();
        FakeModem* modem = owned.get();
        modem->m_disconnectFails = disconnectFails;
        CServerModemCommHandler* link = StartModem(rig, std::move(owned), 20);
        std::vector<uint32_t> waits;
        rig.onClimgr = [&](const kvn::Message& m) {
            // Asked for after the last attempt; the device goes before the
            // link does.
            if (m.id == ACP_CLIMGR_SHUTSERVER)
                waits = modem->m_acceptWaits;
            return false;
        };
        ASSERT_TRUE(link->PostImmediateMessageToHandler(ACP_REQUEST_DIALBACKCLIENT, kDialBackHAcp, 0));
        // When the hang-up wait fails, there is no call to drop, and the link must close without
        // the server's part being played.
        if (!disconnectFails) {
            ASSERT_TRUE(modem->WaitMarkedThenHangUp());
        }
        // 6208 names the server and the link closes: the reader did not
        // stay waiting for a call.
        ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
        const Seen* failed = LinkRig::Catalogue(rig.ui_seen, 6208);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->text, "TESTSVR");
        EXPECT_TRUE(LinkRig::Saw(rig.climgr_seen, ACP_CLIMGR_SHUTSERVER));
        if (disconnectFails) {
            EXPECT_TRUE(waits.empty());
            EXPECT_EQ(log.Count("Dialback connect retry count"), retriesBefore);
        } else {
            // Three attempts are made, each with the 20 ms given to StartModem, and each leaves
            // its own numbered line. This round runs first, so a count of 1 is exact.
            EXPECT_EQ(waits, (std::vector<uint32_t>{20, 20, 20}));
            for (int i = 1; i <= 3; ++i)
                EXPECT_EQ(log.Count("Dialback connect retry count " + std::to_string(i)), 1u);
        }
    }
}

TEST(ServerLinkDialBack, OtherTransportsDiscardTheRequest)
{
    LinkRig rig;
    StartTransport<CServerTcpipCommHandler>(rig, std::make_unique<ScriptDevice>());
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_REQUEST_DIALBACKCLIENT, kDialBackHAcp, 0));
    // Sent as a marker behind the dial-back request. Both posts succeed, yet only these 24 bytes
    // arrive, which shows that the request was dropped and not merely late.
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_MESSAGE_SVRSTATUSNOTIFY, ACP_HSESSION_MAIN, 1));
    ASSERT_TRUE(rig.device->WaitWritten(24));
    const std::vector<uint8_t> w = rig.device->Written();
    ASSERT_EQ(w.size(), 24u);
    EXPECT_EQ(WordAt(w, 4), uint32_t{ACP_MESSAGE_SVRSTATUSNOTIFY});
}
