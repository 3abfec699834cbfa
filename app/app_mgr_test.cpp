// The application component in this process with a peer written here: the
// ID exchange, EBCDIC, oversized and duplicate records, the peer list, the
// script starts peers ask for and their end records, the foreign-peer port,
// the read-health check on a manual clock, the bounds of inbound links and
// the stop with live links.
// The REXX and server managers are recording threads.
#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "config/peer_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "peer/peer_record.h"
#include "platform/fake/manual_clock.h"
#include "platform/descriptor_limit.h"
#include "platform/message_thread.h"
#include "platform/tcp_socket.h"
#include "platform/testing/descriptor_shortage.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/resource.h>

using namespace std::chrono_literals;
using namespace kvn::peer;

#include "app/app_test_rig.h"

using namespace apptest;


TEST_F(AppMgrTest, IdExchangeStartsAndEndRecords)
{
    StartManager();
    TestPeer peer(port);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(IdRecord("RUNREX1", "NAME=KVRUNREX;REPLY=YES;RRR=YES")));
    auto id = peer.ReadRecord();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->type, "ID");
    EXPECT_EQ(id->linkId, "RUNREX1");
    EXPECT_EQ(id->data, "NAME=KORVANE;VERSION=1;DATA=ASCII;TYPE=TEXT;REPLY=NO;RRR=OK");
    EXPECT_TRUE(Eventually([&] { return mgr->FindPeerHandler("RUNREX1") != nullptr; }));

    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeExec, "", 5, 100, "Ex job.rex a b")));
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeUsrData, "", 6, 0, "ex job.rex c")));
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeUsrData, "", 7, 0, "Execute job.rex a b")));
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeExec, "", 8, 0, "other.rex")));
    ASSERT_TRUE(Eventually([&] { return rec.Starts().size() == 3; }));
    const std::vector<StartSeen> starts = rec.Starts();
    EXPECT_EQ(starts[0].name, "job.rex");
    EXPECT_EQ(starts[0].parameters, "a b");
    EXPECT_EQ(starts[0].owner, "PeerHandler");
    EXPECT_EQ(starts[0].linkId, "RUNREX1");
    EXPECT_EQ(starts[0].token, 5u);
    EXPECT_EQ(starts[0].reply, 100);
    EXPECT_TRUE(starts[0].systemStarted);
    EXPECT_EQ(starts[1].parameters, "c");
    EXPECT_EQ(starts[2].name, "other.rex");
    // "Execute" is application data kept for the next receive.
    CPeerHandler* handler = mgr->FindPeerHandler("RUNREX1");
    ASSERT_TRUE(handler);
    EXPECT_TRUE(Eventually([&] { return handler->WaitingMessageCount() == 1; }));

    // The script's end, as the REXX manager reports it.
    auto* done = new CRexxScriptInfo("job.rex", "a b", "PeerHandler");
    done->m_strPeerLinkId = "RUNREX1";
    done->m_lPeerRequest1 = 5;
    done->m_lPeerReply = 100;
    done->m_strFullPath = "job.rex";
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTCOMPLETED>(done, 0u)));
    auto completed = peer.ReadRecord();
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->type, "DATARERR");
    EXPECT_EQ(completed->token, 5u);
    EXPECT_EQ(completed->data, "DATARPLY OK - Script completed: job.rex");

    auto* failed = new CRexxScriptInfo("missing.rex", "", "PeerHandler");
    failed->m_strPeerLinkId = "RUNREX1";
    failed->m_lPeerRequest1 = 9;
    failed->m_lPeerReply = 100;
    failed->m_lCompletionCode = -3;
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTFAILED>(failed, 0u)));
    auto failure = peer.ReadRecord();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->token, 9u);
    EXPECT_EQ(failure->data,
              "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex was not found.");
}

TEST_F(AppMgrTest, ThePeerPortAcceptsAgainOnceDescriptorsAreFree)
{
    StartManager();
    TestPeer peer(port, false); // its socket exists before the shortage
    const std::string shortLine = "Accept on the peer port " + std::to_string(port) + " failed for lack of descriptors";
    {
        kvn_test::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.Exhaust());
        ASSERT_TRUE(peer.Connect());
        EXPECT_TRUE(Eventually([&] { return log.HasWithoutOpening(shortLine); }));
    }
    ASSERT_TRUE(peer.Send(IdRecord("RUNREX1", "NAME=KVRUNREX;REPLY=YES")));
    auto id = peer.ReadRecord();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->type, "ID");
    EXPECT_EQ(log.Count(shortLine), 1u);
    // The next peer is served as usual.
    std::unique_ptr<TestPeer> next = Link("RUNREX2");
    EXPECT_TRUE(next->Connected());
}

TEST_F(AppMgrTest, BadRecordsEndTheirLinkOnly)
{
    StartManager();
    auto keeper = Link("KEEP");

    // An EBCDIC ID record is answered in ASCII; a second EBCDIC record ends
    // the link.
    TestPeer ebcdic(port);
    ASSERT_TRUE(ebcdic.Connected());
    std::vector<uint8_t> header(kHeaderSize, 0x40);
    const uint8_t type[] = {0xC9, 0xC4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    std::copy(std::begin(type), std::end(type), header.begin() + 8);
    header[18] = 0;
    header[19] = 0;
    ASSERT_TRUE(ebcdic.Send(header));
    auto answer = ebcdic.ReadRecord();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, "ID");
    EXPECT_NE(answer->data.find("REPLY=YES"), std::string::npos);
    ASSERT_TRUE(ebcdic.Send(header));
    EXPECT_TRUE(ebcdic.Closed());

    // A header announcing 40,000 data bytes.
    TestPeer oversized(port);
    ASSERT_TRUE(oversized.Connected());
    std::vector<uint8_t> big = BuildTokenHeader(1, kTypeUsrData, 0, 0);
    big[18] = static_cast<uint8_t>(40000 & 0xFF);
    big[19] = static_cast<uint8_t>(40000 >> 8);
    ASSERT_TRUE(oversized.Send(big));
    EXPECT_TRUE(oversized.Closed());
    EXPECT_TRUE(log.Has("A record of 40000 data bytes from 127.0.0.1 exceeds"));

    // A second inbound link with a link id already served.
    TestPeer duplicate(port);
    ASSERT_TRUE(duplicate.Connected());
    ASSERT_TRUE(duplicate.Send(IdRecord("KEEP", "REPLY=YES")));
    EXPECT_TRUE(duplicate.Closed());
    EXPECT_TRUE(log.Has("KEEP specified on the ID record already exists on this system."));

    // An invalid type ends the link.
    TestPeer invalid(port);
    ASSERT_TRUE(invalid.Connected());
    ASSERT_TRUE(invalid.Send(BuildPeerRecord("BOGUS", "", 1, 0, "x")));
    EXPECT_TRUE(invalid.Closed());

    // The first link lives on.
    EXPECT_EQ(mgr->FindPeerHandler("KEEP") != nullptr, true);
    ASSERT_TRUE(keeper->Send(IdRecord("KEEP", "REPLY=YES")));
    auto again = keeper->ReadRecord();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->linkId, "KEEP");
}

TEST_F(AppMgrTest, AHostOutsideThePeerListIsRefused)
{
    StartManager(false);
    TestPeer peer(port);
    ASSERT_TRUE(peer.Connected());
    EXPECT_TRUE(peer.Closed());
    EXPECT_TRUE(log.Has("Hostname 127.0.0.1 is not authorized to connect to this KORVANE peer."));
    EXPECT_EQ(mgr->PeerHandlerCount(), 0u);
}

TEST_F(AppMgrTest, OneForeignProgramAtATime)
{
    StartManager(true, -2);
    ASSERT_TRUE(Eventually([&] { return mgr->GetNonZoPort() != 0; }));
    TestPeer first(mgr->GetNonZoPort());
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(Eventually([&] { return !rec.Starts().empty(); }));
    EXPECT_EQ(rec.Starts()[0].name, "PeerNsvr.rex");
    EXPECT_EQ(rec.Starts()[0].parameters, "NONZO");
    EXPECT_TRUE(rec.Starts()[0].systemStarted);
    ASSERT_TRUE(Eventually([&] { return mgr->FindPeerHandler("NONZO") != nullptr; }));

    TestPeer second(mgr->GetNonZoPort());
    ASSERT_TRUE(second.Connected());
    const std::vector<uint8_t> busy = second.Read(13);
    EXPECT_EQ(std::string(busy.begin(), busy.end()), "PEERNSVR BUSY");
    EXPECT_TRUE(second.Closed());

    // The first program's bytes are kept for the script as USRDATA.
    ASSERT_TRUE(first.Send("hello"));
    CPeerHandler* handler = mgr->FindPeerHandler("NONZO");
    ASSERT_TRUE(handler);
    ASSERT_TRUE(Eventually([&] { return handler->WaitingMessageCount() == 1; }));
    std::vector<uint8_t> kept = handler->ReceiveWaitingMessage();
    PeerRecord rec2;
    ASSERT_TRUE(ParsePeerData(kept, rec2));
    EXPECT_EQ(rec2.type, "USRDATA");
    EXPECT_EQ(rec2.data, "hello");
}

TEST_F(AppMgrTest, AHalfReadRecordIsCancelledAfterTenSecondsAnIdleLinkNever)
{
    StartManager();
    auto slow = Link("SLOW");
    auto idle = Link("IDLE");
    CPeerHandler* slowHandler = mgr->FindPeerHandler("SLOW");
    CPeerHandler* idleHandler = mgr->FindPeerHandler("IDLE");
    ASSERT_TRUE(slowHandler && idleHandler);
    const std::vector<uint8_t> header = BuildTokenHeader(3, kTypeUsrData, 0, 4);
    ASSERT_TRUE(slow->Send(std::vector<uint8_t>(header.begin(), header.begin() + 7)));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(slowHandler->m_csRead);
        return slowHandler->m_bReadInProgress;
    }));
    clock.advance(9s);
    slowHandler->CheckReadThreadHealth();
    idleHandler->CheckReadThreadHealth();
    EXPECT_FALSE(log.Has("timed out."));
    clock.advance(1s);
    slowHandler->CheckReadThreadHealth();
    idleHandler->CheckReadThreadHealth();
    EXPECT_TRUE(slow->Closed());
    EXPECT_TRUE(Eventually([&] { return log.Has("Peer read operation from 127.0.0.1 timed out."); }));
    clock.advance(100s);
    // The idle link still answers.
    ASSERT_TRUE(idle->Send(IdRecord("IDLE", "REPLY=YES")));
    EXPECT_TRUE(idle->ReadRecord());
}

// The trace line a handler's read-health check opens with: the manager's
// timer has run the check once more for a handler.
const char* const kHealthCheck = "[ CPeerHandler::CheckReadThreadHealth ] Entering";

TEST_F(AppMgrTest, AnInboundLinkThatNeverIdentifiesItselfIsClosedAfterItsLimit)
{
    // The manager's timers run on the manual clock.
    StartManager(true, 0, [this](CAppMgr& m) { m.SetThreadClock(&clock); });
    TestPeer silent(port);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(Eventually([&] { return mgr->PeerHandlerCount() == 1; }));
    auto named = Link("NAMED");

    // The checks of both links at 10 and 20 s leave the silent one.
    for (size_t checks : {2u, 4u}) {
        clock.advance(10s);
        ASSERT_TRUE(Eventually([&] { return log.Count(kHealthCheck) >= checks; }));
    }
    clock.advance(9s);
    EXPECT_FALSE(log.Has("no identification record"));
    clock.advance(1s);
    EXPECT_TRUE(silent.Closed());
    EXPECT_TRUE(Eventually(
        [&] { return log.Has("Peer link from 127.0.0.1 closed: no identification record within 30 seconds"); }));
    EXPECT_TRUE(Eventually([&] { return mgr->PeerHandlerCount() == 1; }));

    // The link that identified itself is never held to it.
    clock.advance(100s);
    ASSERT_TRUE(named->Send(IdRecord("NAMED", "REPLY=YES")));
    EXPECT_TRUE(named->ReadRecord());
}

TEST_F(AppMgrTest, InboundLinksFromOneAddressAreBounded)
{
    StartManager(true, 0, [](CAppMgr& m) { m.SetInboundBounds({2, 30, 0}); });
    auto first = Link("FIRST");
    auto second = Link("SECOND");
    // One more is closed before a handler (and its threads) is made.
    TestPeer third(port);
    ASSERT_TRUE(third.Connected());
    EXPECT_TRUE(third.Closed());
    EXPECT_TRUE(
        log.Has("Peer link from 127.0.0.1 refused and closed: 2 inbound links from the address are open already"));
    EXPECT_EQ(mgr->PeerHandlerCount(), 2u);

    // A place that frees is taken again.
    first.reset();
    ASSERT_TRUE(Eventually([&] { return mgr->PeerHandlerCount() == 1; }));
    auto fourth = Link("FOURTH");
    EXPECT_NE(mgr->FindPeerHandler("FOURTH"), nullptr);
}

TEST_F(AppMgrTest, ThePeerPortLeavesTheReserveOfDescriptorsToTheRestOfTheServer)
{
    StartManager(true, 0, [](CAppMgr& m) { m.SetInboundBounds({64, 30, 256}); });
    TestPeer peer(port, false); // its socket exists before the limit drops
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A limit that leaves fewer than 256 descriptors free.
    const std::optional<uint64_t> open = kvn::CountOpenDescriptors();
    ASSERT_TRUE(open);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(*open) + 100;
    ASSERT_LE(low.rlim_cur, saved.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(peer.Connect());
    EXPECT_TRUE(peer.Closed());
    EXPECT_TRUE(Eventually([&] {
        return log.HasWithoutOpening("Peer connection from 127.0.0.1 closed at once: fewer than 256 descriptors are free");
    }));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(mgr->PeerHandlerCount(), 0u);
    // With descriptors to spare the next peer is served.
    auto next = Link("NEXT");
    EXPECT_NE(mgr->FindPeerHandler("NEXT"), nullptr);
}

TEST_F(AppMgrTest, TheStopEndsEveryLinkBeforeTheComponentAnswers)
{
    StartManager();
    auto a = Link("A");
    auto b = Link("B");
    auto c = Link("C");
    ASSERT_TRUE(Eventually([&] { return mgr->LinkIdCount() == 3; }));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTSYSTEM, 0, 0));
    auto stopped = rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_APP);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->lParam, 1);
    EXPECT_TRUE(queue->waitEnded(30000));
    EXPECT_EQ(mgr->PeerHandlerCount(), 0u);
    EXPECT_TRUE(a->Closed());
    EXPECT_TRUE(b->Closed());
    EXPECT_TRUE(c->Closed());
    EXPECT_EQ(log.Count("CAppMgr shutdown successful"), 1u);
    mgr.reset();
    peers.reset();
}
