// A script's operations on open links, carried out by the application
// component in this process against peers written here: the common checks,
// send, receive (kept data first), send-and-receive with its reply or error
// record, the link queries, the cancel of a waiting receive, close while
// another script is bound, and the end of a link answering a waiting
// receive. Each script is a recording message queue.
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
#include "platform/message_thread.h"
#include "platform/tcp_socket.h"
#include "rexx/rexx_peer.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include "peer/peer_handler_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace kvn::peer;


#include "app/app_test_rig.h"

using namespace apptest;

namespace {
// A script's message thread: records every notification it gets.
class ScriptQueue final : public kvn::MessageThread {
public:
    ScriptQueue() { create(false); }
    // The wait must happen in this destructor: the message thread runs dispatch, which uses m_lock
    // and m_messages, and both are destroyed right after this body ends.
    ~ScriptQueue() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    // The first notification of that id for the request, taken.
    std::optional<kvn::Message> Take(uint32_t id, const void* wParam, std::chrono::milliseconds limit = 30000ms)
    {
        std::optional<kvn::Message> found;
        Eventually(
            [&] {
                // The lock is taken inside the condition, so it is free again while Eventually
                // sleeps between tries and dispatch can add messages in that time.
                std::lock_guard lock(m_lock);
                for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
                    // The request's address, carried in wParam, is what ties an answer to its
                    // request. Notifications for other requests stay in the list for a later Take.
                    if (it->id == id && it->wParam == reinterpret_cast<uintptr_t>(wParam)) {
                        found = *it;
                        // Removing the entry means a second Take with the same id and request
                        // waits for a new notification. When the limit runs out, found is still
                        // empty and the caller gets nullopt.
                        m_messages.erase(it);
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // Looks once, without waiting and without removing anything. A false result speaks for this
    // moment alone, so callers first wait for some later event that shows the notification would
    // have arrived by now.
    bool Has(uint32_t id, const void* wParam)
    {
        std::lock_guard lock(m_lock);
        return std::any_of(m_messages.begin(), m_messages.end(), [&](const kvn::Message& m) {
            return m.id == id && m.wParam == reinterpret_cast<uintptr_t>(wParam);
        });
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        // Handled before the lock and not recorded; it ends the message loop that the destructor
        // waits for.
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    // Guards m_messages, which the queue's own thread fills in dispatch while the test's thread
    // searches it in Take and Has.
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
};

// One fake script: its identity and its queue.
struct Script {
    ScriptQueue queue;
    // There is no CRexx object at this address. The pointer serves purely as an identity that
    // differs between two Script objects, so nothing may read through it, and the Script has to
    // stay in place while requests carry it.
    CRexx* id() { return reinterpret_cast<CRexx*>(this); }
    // The caller owns the request. Operations are posted with its raw address and write their
    // results into it, so it must live until its answer has been taken.
    std::unique_ptr<CPeerHandlerInfo> Request(const std::string& linkId)
    {
        auto r = std::make_unique<CPeerHandlerInfo>();
        r->m_strLinkId = linkId;
        r->m_strOwner = "test.rex";
        r->m_nKind = PEER_INFO_SCRIPT;
        r->m_pRexx = id();
        // Answers come back through this handle, which is why a test looks for them in the queue
        // of the script that made the request.
        r->m_pRexxThread = queue.queueHandle();
        return r;
    }
};

class PeerOpsTest : public AppMgrTest {
protected:
    // Posts the operation and waits for its answer: the success flag, or
    // nullopt when none came.
    std::optional<intptr_t> Run(Script& s, uint32_t op, uint32_t answer, CPeerHandlerInfo& r)
    {
        EXPECT_TRUE(PostPeerOperation(op, &r));
        // The same address is the posted payload and the key of the answer. A missing answer gives
        // nullopt, which equals neither 0 nor 1, so a comparison with either flag fails instead of
        // passing for a refusal.
        auto m = s.queue.Take(answer, &r);
        if (!m)
            return std::nullopt;
        return m->lParam;
    }
};

} // namespace

TEST_F(PeerOpsTest, CommonChecksRefuseWhatNamesNoRunningLink)
{
    StartManager();
    Script s;
    struct Case {
        const char* linkId;
        uint32_t op;
        uint32_t answer;
        int32_t result;
    };
    // No link at all yet: every named id is unknown.
    auto none = s.Request("B1");
    ASSERT_EQ(Run(s, ACP_APPMGR_PEERSEND, ACP_REXX_PEERSENDNOTIFY, *none), 0);
    EXPECT_EQ(none->m_nResult, PEER_RESULT_LINKID_UNKNOWN);
    EXPECT_TRUE(log.Has("Linkid B1 could not be found.  There are currently no active peer handlers."));

    auto peer = Link("B1");
    // Link returns as soon as the ID answer has been read; this wait covers the time until the
    // manager finds the handler under its id.
    ASSERT_TRUE(Eventually([&] { return mgr->FindPeerHandler("B1") != nullptr; }));
    const Case cases[] = {
        {"", ACP_APPMGR_PEERCLOSE, ACP_REXX_PEERCLOSENOTIFY, PEER_RESULT_MISSING},
        {"", ACP_APPMGR_PEERSEND, ACP_REXX_PEERSENDNOTIFY, PEER_RESULT_MISSING},
        {"", ACP_APPMGR_PEERRCV, ACP_REXX_PEERRCVNOTIFY, PEER_RESULT_MISSING},
        {"", ACP_APPMGR_PEERSENDRCV, ACP_REXX_PEERSENDRCVNOTIFY, PEER_RESULT_MISSING},
        {"OTHER", ACP_APPMGR_PEERCLOSE, ACP_REXX_PEERCLOSENOTIFY, PEER_RESULT_LINKID_UNKNOWN},
        {"OTHER", ACP_APPMGR_PEERSEND, ACP_REXX_PEERSENDNOTIFY, PEER_RESULT_LINKID_UNKNOWN},
        {"OTHER", ACP_APPMGR_PEERRCV, ACP_REXX_PEERRCVNOTIFY, PEER_RESULT_LINKID_UNKNOWN},
        {"OTHER", ACP_APPMGR_PEERSENDRCV, ACP_REXX_PEERSENDRCVNOTIFY, PEER_RESULT_LINKID_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.linkId) + " " + std::to_string(c.op));
        auto r = s.Request(c.linkId);
        // The type, the data and a reply length for send-and-receive are filled in so that the
        // link id is the one thing wrong with the request, and the result code can be put down to
        // it.
        r->m_strDataType = "USRDATA";
        r->m_strSendData = "x";
        r->m_nReplyLength = c.op == ACP_APPMGR_PEERSENDRCV ? 10 : 0;
        EXPECT_EQ(Run(s, c.op, c.answer, *r), 0);
        EXPECT_EQ(r->m_nResult, c.result);
    }
    // Nothing reached the peer.
    EXPECT_TRUE(peer->Read(1, 200).empty());
}

TEST_F(PeerOpsTest, SendReceiveAndSendReceiveOverOneLink)
{
    StartManager();
    auto peer = Link("B1");
    ASSERT_TRUE(Eventually([&] { return mgr->FindPeerHandler("B1") != nullptr; }));
    CPeerHandler* handler = mgr->FindPeerHandler("B1");
    Script s;

    // A send binds the script and writes the record.
    auto send = s.Request("B1");
    send->m_strDataType = "USRDATA";
    send->m_strSendData = "hello";
    ASSERT_EQ(Run(s, ACP_APPMGR_PEERSEND, ACP_REXX_PEERSENDNOTIFY, *send), 1);
    EXPECT_EQ(send->m_nResult, 0);
    // Has does not wait, so this also checks order: the bind notice must already be in the queue
    // when the send's answer has been taken.
    EXPECT_TRUE(s.queue.Has(ACP_REXX_BINDREXXNOTIFY, send.get()));
    auto rec = peer->ReadRecord();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->type, "USRDATA");
    EXPECT_EQ(rec->data, "hello");

    // Data that came before the receive is answered at once; the next
    // receive waits for the next record.
    ASSERT_TRUE(peer->Send(BuildPeerRecord(kTypeUsrData, "", 0, 0, "early")));
    // Without this wait the receive could be posted before the record arrives, and the test would
    // exercise a waiting receive instead of kept data.
    ASSERT_TRUE(Eventually([&] { return handler->WaitingMessageCount() == 1; }));
    auto first = s.Request("B1");
    ASSERT_EQ(Run(s, ACP_APPMGR_PEERRCV, ACP_REXX_PEERRCVNOTIFY, *first), 1);
    EXPECT_EQ(first->m_strReplyData, "early");
    EXPECT_EQ(first->m_nRequestState, 5);
    auto second = s.Request("B1");
    // Posted directly, because Run would block for the answer, and that answer cannot come until
    // the peer sends its next record.
    ASSERT_TRUE(PostPeerOperation(ACP_APPMGR_PEERRCV, second.get()));
    // The short limit is meant to run out. No answer within 300 ms shows that "early" was used up
    // by the first receive and is not delivered twice.
    EXPECT_FALSE(s.queue.Take(ACP_REXX_PEERRCVNOTIFY, second.get(), 300ms));
    ASSERT_TRUE(peer->Send(BuildPeerRecord(kTypeUsrData, "", 0, 0, "later")));
    auto later = s.queue.Take(ACP_REXX_PEERRCVNOTIFY, second.get());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->lParam, 1);
    EXPECT_EQ(second->m_strReplyData, "later");

    // Send-and-receive: the peer's DATARPLY with the EXEC's token answers it,
    // a DATARERR answers the next one as failed.
    auto ask = s.Request("B1");
    ask->m_strDataType = "EXEC";
    ask->m_strSendData = "Ex answer.rex 42";
    ask->m_nReplyLength = 100;
    ask->m_nRequestState = 1;
    ASSERT_TRUE(PostPeerOperation(ACP_APPMGR_PEERSENDRCV, ask.get()));
    auto exec = peer->ReadRecord();
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->type, "EXEC");
    EXPECT_EQ(exec->replyLength, 100);
    // The token is copied from the EXEC record just read, so the reply names the request that is
    // waiting. The expected length of 100 set above arrived in that same record.
    ASSERT_TRUE(peer->Send(BuildPeerRecord(kTypeDataRply, "", exec->token, 0, "42 OK")));
    auto replied = s.queue.Take(ACP_REXX_PEERSENDRCVNOTIFY, ask.get());
    ASSERT_TRUE(replied);
    EXPECT_EQ(replied->lParam, 1);
    EXPECT_EQ(ask->m_strReplyData, "42 OK");

    auto failing = s.Request("B1");
    failing->m_strDataType = "EXEC";
    failing->m_strSendData = "Ex missing.rex";
    failing->m_nReplyLength = 100;
    failing->m_nRequestState = 1;
    ASSERT_TRUE(
        PostPeerOperation(ACP_APPMGR_PEERSENDRCV, failing.get()));
    auto exec2 = peer->ReadRecord();
    ASSERT_TRUE(exec2);
    ASSERT_TRUE(peer->Send(BuildPeerRecord(kTypeDataRerr, "", exec2->token, 0, "DATARPLY ERROR - RETURN=3")));
    auto error = s.queue.Take(ACP_REXX_PEERSENDRCVNOTIFY, failing.get());
    ASSERT_TRUE(error);
    // A failed exchange still hands over text: the flag is 0, while the error record's data lands
    // in the same reply field as a good answer.
    EXPECT_EQ(error->lParam, 0);
    EXPECT_EQ(failing->m_strReplyData, "DATARPLY ERROR - RETURN=3");
}

TEST_F(PeerOpsTest, ACancelledReceiveLeavesLaterDataKept)
{
    StartManager();
    auto peer = Link("B1");
    ASSERT_TRUE(Eventually([&] { return mgr->FindPeerHandler("B1") != nullptr; }));
    CPeerHandler* handler = mgr->FindPeerHandler("B1");
    Script s;
    auto rcv = s.Request("B1");
    ASSERT_TRUE(PostPeerOperation(ACP_APPMGR_PEERRCV, rcv.get()));
    // The cancel names the receive by the same request object and is answered under an id of its
    // own, so the two kinds of answer can be told apart although their wParam is equal.
    ASSERT_TRUE(PostPeerOperation(ACP_APPMGR_PEERRCVCANCEL, rcv.get()));
    auto cancelled = s.queue.Take(ACP_REXX_PEERRCVCANCELNOTIFY, rcv.get());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->lParam, 1);
    EXPECT_TRUE(rcv->m_bCancelled);
    ASSERT_TRUE(peer->Send(BuildPeerRecord(kTypeUsrData, "", 0, 0, "after")));
    // Once the record is counted as waiting, the manager has dealt with it. That makes the check
    // below, which does not wait, meaningful: the data was kept, not given to the cancelled
    // request.
    ASSERT_TRUE(Eventually([&] { return handler->WaitingMessageCount() == 1; }));
    EXPECT_FALSE(s.queue.Has(ACP_REXX_PEERRCVNOTIFY, rcv.get()));
}

TEST_F(PeerOpsTest, QueriesNameTheLinksOfAHost)
{
    StartManager();
    auto a = Link("QA");
    auto b = Link("QB");
    auto c = Link("QC");
    ASSERT_TRUE(Eventually([&] { return mgr->LinkIdCount() == 3; }));
    // Three known link ids are not enough for the queries below; the handlers must also have
    // reached the running state. A handler not found simply leads to another try.
    ASSERT_TRUE(Eventually([&] {
        for (const char* id : {"QA", "QB", "QC"}) {
            CPeerHandler* h = mgr->FindPeerHandler(id);
            if (!h || h->m_nState != PEER_STATE_RUNNING)
                return false;
        }
        return true;
    }));
    Script s;
    struct Case {
        const char* keyword;
        const char* param;
        intptr_t ok;
        int32_t result;
        const char* reply;
    };
    // An unknown host or id counts as success with an empty reply, while an empty keyword or
    // parameter fails with result 1. The id is matched without regard to case and returned in the
    // link's own spelling: "qb" gives "QB".
    const Case cases[] = {
        {"LINKID", "127.0.0.1", 1, 0, "QA QB QC"},
        {"LINKID", "192.0.2.9", 1, 0, ""},
        {"LINKIDEXISTS", "qb", 1, 0, "QB"},
        {"LINKIDEXISTS", "QZ", 1, 0, ""},
        {"LINKIDEXISTS", "", 0, 1, ""},
        {"HOSTNAME", "QC", 1, 0, "127.0.0.1"},
        {"HOSTNAME", "", 0, 1, ""},
        {"", "", 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.param);
        // A query names no link in the request's link id; the host or id it asks about travels in
        // m_strQueryParam.
        auto r = s.Request("");
        r->m_strQueryKeyword = c.keyword;
        r->m_strQueryParam = c.param;
        EXPECT_EQ(Run(s, ACP_APPMGR_PEERQUERY, ACP_REXX_PEERQUERYNOTIFY, *r), c.ok);
        EXPECT_EQ(r->m_nResult, c.result);
        EXPECT_EQ(r->m_strReplyData, c.reply);
    }
}

TEST_F(PeerOpsTest, CloseWaitsForTheOnlyBoundScript)
{
    StartManager();
    auto peer = Link("B1");
    ASSERT_TRUE(Eventually([&] { return mgr->FindPeerHandler("B1") != nullptr; }));
    Script one;
    Script two;
    for (Script* s : {&one, &two}) {
        auto send = s->Request("B1");
        send->m_strDataType = "USRDATA";
        send->m_strSendData = "bind";
        ASSERT_EQ(Run(*s, ACP_APPMGR_PEERSEND, ACP_REXX_PEERSENDNOTIFY, *send), 1);
        // Reading the record also empties the connection. Closed takes one byte to find out
        // whether the link has ended, so a leftover record would make the open-or-closed checks at
        // the end misread the link.
        ASSERT_TRUE(peer->ReadRecord());
    }
    // Two scripts bound: the close is refused and the link stays.
    auto refused = one.Request("B1");
    ASSERT_EQ(Run(one, ACP_APPMGR_PEERCLOSE, ACP_REXX_PEERCLOSENOTIFY, *refused), 0);
    EXPECT_EQ(refused->m_nResult, PEER_RESULT_OTHERS_BOUND);
    EXPECT_TRUE(mgr->FindPeerHandler("B1") != nullptr);

    // The second script lets the handler go; now the first may close.
    CPeerHandler* handler = mgr->FindPeerHandler("B1");
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CAppMgrThread, ACP_PEERHNDLR_DETACHREXX>(
        static_cast<const void*>(handler), reinterpret_cast<CRexx*>(two.id()))));
    // This notice carries the handler's numeric id in wParam, not an address; the cast merely fits
    // it to Take's parameter.
    ASSERT_TRUE(two.queue.Take(ACP_REXX_DETACHREXXNOTIFY, reinterpret_cast<void*>(uintptr_t{handler->GetId()})));
    auto close = one.Request("B1");
    ASSERT_EQ(Run(one, ACP_APPMGR_PEERCLOSE, ACP_REXX_PEERCLOSENOTIFY, *close), 1);
    EXPECT_EQ(close->m_nResult, 0);
    // The id is given up at once, although the handler itself remains until the script confirms.
    // The pointer fetched earlier is therefore needed for the steps that follow.
    EXPECT_EQ(mgr->FindPeerHandler("B1"), nullptr);
    // The link ends once the script confirms.
    ASSERT_TRUE(one.queue.Take(ACP_REXX_DETACHPEERHNDLR, handler));
    // Expected to time out: the connection is still open after 200 ms because the bound script has
    // not yet confirmed that it let the handler go.
    EXPECT_FALSE(peer->Closed(200));
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CAppMgrThread, ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY>(
        static_cast<const void*>(handler), reinterpret_cast<CRexx*>(one.id()))));
    EXPECT_TRUE(peer->Closed());
    EXPECT_TRUE(Eventually([&] { return mgr->PeerHandlerCount() == 0; }));
}

TEST_F(PeerOpsTest, TheLinksEndAnswersAWaitingReceiveWithItsOwnNotice)
{
    StartManager();
    Script s;
    // The request and the handler pointer are declared outside the block because both are used
    // after the peer in it is gone.
    std::unique_ptr<CPeerHandlerInfo> rcv;
    CPeerHandler* handler = nullptr;
    {
        auto peer = Link("B1");
        ASSERT_TRUE(Eventually([&] { return mgr->FindPeerHandler("B1") != nullptr; }));
        handler = mgr->FindPeerHandler("B1");
        rcv = s.Request("B1");
        ASSERT_TRUE(PostPeerOperation(ACP_APPMGR_PEERRCV, rcv.get()));
        // The bind notice shows that the manager has taken up the receive. Leaving the block
        // before that could end the link first, and destroying the peer at the closing brace is
        // what ends it.
        ASSERT_TRUE(s.queue.Take(ACP_REXX_BINDREXXNOTIFY, rcv.get()));
    }
    auto ended = s.queue.Take(ACP_REXX_PEERRCVNOTIFY, rcv.get());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->lParam, 0);
    EXPECT_EQ(rcv->m_nResult, PEER_RESULT_LINK_GONE);
    // The script is asked to let the handler go, and the handler ends once
    // it has.
    ASSERT_TRUE(s.queue.Take(ACP_REXX_DETACHPEERHNDLR, handler));
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CAppMgrThread, ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY>(
        static_cast<const void*>(handler), reinterpret_cast<CRexx*>(s.id()))));
    EXPECT_TRUE(Eventually([&] { return mgr->PeerHandlerCount() == 0; }));
}
