// A session's trap handler as requestors use it: adds with their answers,
// the scanner started once, requestor bind infos, deletes, message-trap
// histories taken over or refused, and a requestor's detach.
#include "trap/trap_handler_ref.h"
#include "trap/trap_test_support.h"

#include <gtest/gtest.h>

using namespace traptest;

namespace {

// What a requestor received (bind answers' references and firings are freed).
struct Notice {
    uint32_t id;
    // For bind answers and firings this is the address of an object that Notices has already
    // freed; compare it as a number, but do not follow it.
    uintptr_t wParam;
    intptr_t lParam;
    // Set for bind answers only; it stays false for other messages.
    bool refHadHandler = false;
};

class HandlerTest : public ::testing::Test {
protected:
    // Empties the queue, so each call returns just what arrived since the previous one. The tests
    // rely on this to check one step at a time.
    std::vector<Notice> Notices(const std::shared_ptr<kvn::MessageQueue>& queue)
    {
        std::vector<Notice> notices;
        queue->runUntilIdle([&](const kvn::Message& m) {
            Notice n{m.id, m.wParam, m.lParam};
            if (m.id == ACP_REQUESTOR_BINDREQUESTORNOTIFY) {
                // The bind answer hands its reference to the receiver, so the unique_ptr frees it
                // when the branch ends.
                std::unique_ptr<CTrapHandlerRef> ref(reinterpret_cast<CTrapHandlerRef*>(m.wParam));
                n.refHadHandler = ref && ref->Handler() == &rig.handler;
            } else if (m.id == ACP_REQUESTOR_TRAPFIRED) {
                delete reinterpret_cast<CTrapResponse*>(m.wParam);
            }
            notices.push_back(n);
        });
        return notices;
    }
    // The answers of one id, as (wParam, lParam) pairs.
    static std::vector<std::pair<uintptr_t, intptr_t>> Answers(const std::vector<Notice>& notices, uint32_t id)
    {
        // Keeps the order of arrival, which the comparisons with literal lists depend on.
        std::vector<std::pair<uintptr_t, intptr_t>> out;
        for (const Notice& n : notices) {
            if (n.id == id)
                out.emplace_back(n.wParam, n.lParam);
        }
        return out;
    }
    // Every request made here answers to rig.requestor unless the test replaces the queue
    // afterwards.
    std::unique_ptr<CTrapRequest> ScriptRequest(int32_t type, const std::string& text)
    {
        auto request = Request(type, text);
        request->m_pRequestor = rig.requestor;
        request->m_nSearchStop = 1919;
        request->m_nReturnLength = 10;
        return request;
    }
    // The requestor ID is always 77, so historyId alone decides whether two of these traps meet in
    // the same history. The search from 1 to 24 gives that history a depth of 24 keys.
    std::unique_ptr<CTrapRequest> MessageTrap(int historyId)
    {
        auto request = ScriptRequest(TRAP_MESSAGE, "IEA");
        request->m_nSearchStart = 1;
        request->m_nSearchStop = 24;
        request->m_nBeginCol1 = 9;
        request->m_nKeyLength = 8;
        request->m_nReturnLength = 0;
        request->m_nTrapRequestorID = 77;
        request->m_nTrapHistoryID = historyId;
        return request;
    }
    void TearDown() override
    {
        // The scanner is stopped before the queue is drained; in the other order a firing posted
        // in between would be left unfreed.
        rig.handler.StopTrapScanner();
        Notices(rig.requestor);
    }

    TrapRig rig;
};

} // namespace

TEST_F(HandlerTest, FirstTrapStartsTheScannerAndEveryAddIsAnswered)
{
    auto first = ScriptRequest(TRAP_FULLSCREEN, "ONE");
    // The handle is saved first, because the request is moved into AddTrap and is gone when the
    // call returns.
    const int32_t h1 = first->m_hTrap;
    ASSERT_TRUE(rig.handler.AddTrap(std::move(first), 7));
    CTrapScanner* scanner = rig.handler.GetScanner();
    ASSERT_NE(scanner, nullptr);
    auto second = ScriptRequest(TRAP_ROWCOLUMN, "TWO");
    const int32_t h2 = second->m_hTrap;
    ASSERT_TRUE(rig.handler.AddTrap(std::move(second), 7));
    EXPECT_EQ(rig.handler.GetScanner(), scanner) << "the second trap starts no other scanner";

    const auto notices = Notices(rig.requestor);
    EXPECT_EQ(Answers(notices, ACP_REQUESTOR_ADDTRAPNOTIFY),
              (std::vector<std::pair<uintptr_t, intptr_t>>{{h1, 1}, {h2, 1}}));
    const auto binds = Answers(notices, ACP_REQUESTOR_BINDREQUESTORNOTIFY);
    // Two answers but one bind info: each add binds again, and the second bind finds the entry
    // already there.
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].second, h1); // a bind made by an add carries the trap handle
    EXPECT_EQ(rig.handler.GetRequestorBindInfoCount(), 1);
    EXPECT_EQ(rig.handler.GetActiveTraps(rig.requestor), 2);

    EXPECT_EQ(rig.handler.DeleteTrap(h1, rig.requestor), 0);
    EXPECT_EQ(rig.handler.GetActiveTraps(rig.requestor), 1);
    // The second delete returns 1 and is still answered, which gives the pair {h1, 0} after {h1,
    // 1} below.
    EXPECT_EQ(rig.handler.DeleteTrap(h1, rig.requestor), 1) << "deleted already";
    EXPECT_EQ(Answers(Notices(rig.requestor), ACP_REQUESTOR_DELETETRAPNOTIFY),
              (std::vector<std::pair<uintptr_t, intptr_t>>{{h1, 1}, {h1, 0}}));
    const auto found = rig.handler.FindTrap(h2);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->fType, TRAP_ROWCOLUMN);
    EXPECT_FALSE(rig.handler.FindTrap(h1).has_value());
}

TEST_F(HandlerTest, BindAnswerCarriesAReferenceThatKeepsTheHandler)
{
    // Made with make_shared so that weak_from_this has an owner to lock and the reference in the
    // answer really holds the handler.
    auto owned = std::make_shared<CTrapHandler>(&rig.session, &rig.clock);
    ASSERT_TRUE(owned->BindRequestor(rig.requestor, 55));
    std::unique_ptr<CTrapHandlerRef> ref;
    rig.requestor->runUntilIdle([&](const kvn::Message& m) {
        // A failed assertion leaves only the lambda; ref then stays null and the check after the
        // loop ends the test.
        ASSERT_EQ(m.id, ACP_REQUESTOR_BINDREQUESTORNOTIFY);
        EXPECT_EQ(m.lParam, 55);
        ref.reset(reinterpret_cast<CTrapHandlerRef*>(m.wParam));
    });
    ASSERT_TRUE(ref);
    // Kept to compare addresses once owned is empty. From the reset on, ref is the sole owner, and
    // the calls through it work on a live object.
    CTrapHandler* handler = owned.get();
    owned.reset(); // the manager lets the handler go
    EXPECT_EQ(ref->Handler(), handler);
    EXPECT_FALSE(ref->Handler()->FindTrap(1).has_value());
    EXPECT_FALSE(ref->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DELETETRAP, 1, 1)) << "no thread: the post fails";
}

TEST_F(HandlerTest, AddFirstScanFiresAtOnceAndRefusalsFreeTheRequest)
{
    Show(rig.session, {"ALREADY THERE"});
    rig.session.m_arrCells[0] = 'A';
    auto request = ScriptRequest(TRAP_FULLSCREEN, "ALREADY");
    request->m_nReturnLength = 7;
    // The first scan runs inside AddTrap, so its firing is already queued when the call returns
    // and the test needs no wait.
    ASSERT_TRUE(rig.handler.AddTrap(std::move(request), 0));
    EXPECT_EQ(Answers(Notices(rig.requestor), ACP_REQUESTOR_TRAPFIRED).size(), 1u);

    // With the flag set, AddTrap refuses before it binds or builds a trap, and the single answer
    // carries the handle with 0.
    rig.handler.SetShuttingDown(true);
    auto refused = ScriptRequest(TRAP_FULLSCREEN, "LATE");
    const int32_t h = refused->m_hTrap;
    EXPECT_FALSE(rig.handler.AddTrap(std::move(refused), 0)); // freed (the leak check sees it otherwise)
    EXPECT_EQ(Answers(Notices(rig.requestor), ACP_REQUESTOR_ADDTRAPNOTIFY),
              (std::vector<std::pair<uintptr_t, intptr_t>>{{h, 0}}));
    rig.handler.SetShuttingDown(false);
}

TEST_F(HandlerTest, MessageHistoryIsTakenOverOrRefusedWhileInUse)
{
    auto rows = std::vector<std::string>(24);
    rows[3] = "MSG00001 IEA FIRST";
    Show(rig.session, rows);
    auto first = MessageTrap(1);
    const int32_t h1 = first->m_hTrap;
    ASSERT_TRUE(rig.handler.AddTrap(std::move(first), 0));
    EXPECT_EQ(Answers(Notices(rig.requestor), ACP_REQUESTOR_TRAPFIRED).size(), 1u) << "first scan";

    // The same ids while the first trap lives: refused, counts restored.
    auto twin = MessageTrap(1);
    const int32_t hTwin = twin->m_hTrap;
    // The twin has the pair 77 and 1, whose history still points to the first trap, so BindHistory
    // refuses it. By then it was listed and counted; the two counts below show that RemoveTrap
    // took both back, from 2 to 1.
    EXPECT_FALSE(rig.handler.AddTrap(std::move(twin), 0));
    EXPECT_EQ(Answers(Notices(rig.requestor), ACP_REQUESTOR_ADDTRAPNOTIFY),
              (std::vector<std::pair<uintptr_t, intptr_t>>{{hTwin, 0}}));
    EXPECT_EQ(rig.handler.GetTrapCount(), 1);
    EXPECT_EQ(rig.handler.GetActiveTraps(rig.requestor), 1);

    // Deleted and set again: the new trap takes over the keys seen.
    rig.handler.DeleteTrap(h1, nullptr);
    // Deleting the first trap unlinked the history but kept its key. The new trap takes that
    // history over, so the row that is still on the screen does not fire again, and the history
    // count stays 1.
    ASSERT_TRUE(rig.handler.AddTrap(MessageTrap(1), 0));
    EXPECT_TRUE(Answers(Notices(rig.requestor), ACP_REQUESTOR_TRAPFIRED).empty());
    EXPECT_EQ(rig.handler.GetHistoryCount(), 1);
}

TEST_F(HandlerTest, DetachRexxSessionRemovesTheScriptsTrapsAndKeepsHistoriesSafe)
{
    auto rows = std::vector<std::string>(24);
    rows[3] = "MSG00001 IEA FIRST";
    Show(rig.session, rows);
    // A second queue stands for another requestor, since traps are told apart by queue object
    // during a detach.
    auto other = kvn::MessageQueue::Create(kvn::ReserveThreadId());
    ASSERT_TRUE(rig.handler.AddTrap(MessageTrap(2), 0));
    ASSERT_TRUE(rig.handler.AddTrap(ScriptRequest(TRAP_ROWCOLUMN, "X"), 0));
    auto foreign = ScriptRequest(TRAP_FULLSCREEN, "NOTSHOWN");
    foreign->m_pRequestor = other;
    ASSERT_TRUE(rig.handler.AddTrap(std::move(foreign), 0));
    // Clears the first message trap's firing, which would otherwise spoil the check for no firings
    // at the end.
    Notices(rig.requestor);

    EXPECT_TRUE(rig.handler.DetachRexxSession(rig.requestor));
    EXPECT_EQ(rig.handler.GetTrapCount(), 1) << "only the other requestor's trap is left";
    // The value is -1 and not 0 because the detach erased the bind info along with the traps.
    EXPECT_EQ(rig.handler.GetActiveTraps(rig.requestor), -1);
    EXPECT_EQ(Answers(Notices(rig.requestor), ACP_REXX_DETACHREXXSESSIONNOTIFY),
              (std::vector<std::pair<uintptr_t, intptr_t>>{{0x200, 1}}));

    // The history of the deleted message trap points at no freed trap: a
    // new trap with the same ids binds it and scans with its keys.
    ASSERT_TRUE(rig.handler.AddTrap(MessageTrap(2), 0));
    // The detach kept the history and its key, so the same message row is not reported a second
    // time.
    EXPECT_TRUE(Answers(Notices(rig.requestor), ACP_REQUESTOR_TRAPFIRED).empty());
    // The foreign trap's bind answer owns a heap reference, which is freed by reading this queue
    // before it is closed.
    Notices(other);
    other->close(0);
}
