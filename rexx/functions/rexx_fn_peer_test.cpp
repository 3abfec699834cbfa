// The peer functions on a fake script: argument checks and their codes,
// what reaches the script (link ids upper-cased, time-outs), and the last
// peer result each call leaves.
#include "basui/test_support.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/fn_call.h"
#include "rexx/testdata/inert_run_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rexx_test::Value;

// Records each operation as text and answers with `code` (and `data`).
class PeerRunTime final : public InertRunTime {
public:
    // The base class gets a fixed script name and owner; the overrides below replace the peer
    // operations these tests look at.
    PeerRunTime() : InertRunTime("peers.rex (3)", "boss") {}

    int32_t KvnPeerOpen(const std::string& linkId, const std::string& host, uint32_t port) override
    {
        calls.push_back("open|" + linkId + "|" + host + "|" + std::to_string(port));
        return code;
    }
    int32_t KvnPeerClose(const std::string& linkId) override
    {
        calls.push_back("close|" + linkId);
        return code;
    }
    int32_t KvnPeerSend(const std::string& linkId, const std::string& type, const std::string& data) override
    {
        // The size is recorded in place of the data, which keeps the expected text short even for
        // the 32768-character case.
        calls.push_back("send|" + linkId + "|" + type + "|" + std::to_string(data.size()));
        return code;
    }
    int32_t KvnPeerRcv(const std::string& linkId, int32_t timeoutSec, std::string& reply) override
    {
        calls.push_back("rcv|" + linkId + "|" + std::to_string(timeoutSec));
        // The reply is filled whatever the code is, so a test can see that data and code travel by
        // separate ways: the data as the result, the code as the last peer result.
        reply = data;
        return code;
    }
    int32_t KvnPeerSendRcv(const std::string& linkId, const std::string& type, int32_t replyLength,
                           const std::string& sent, int32_t timeoutSec, std::string& reply) override
    {
        // Two lengths stand side by side: first the reply length asked for, then the size of the
        // data sent. "sendrcv|B1|EXEC|100|8|-1" means up to 100 wanted, 8 characters sent and no
        // time limit.
        calls.push_back("sendrcv|" + linkId + "|" + type + "|" + std::to_string(replyLength) + "|" +
                        std::to_string(sent.size()) + "|" + std::to_string(timeoutSec));
        reply = data;
        return code;
    }
    int32_t KvnPeerQuery(const std::string& keyword, const std::string& param, std::string& answer) override
    {
        calls.push_back("query|" + keyword + "|" + param);
        answer = data;
        return code;
    }
    int32_t GetLastPeerError() const override { return last; }
    // A plain store with no side effects, so that `last` shows exactly what the function under
    // test left behind.
    void StoreLastPeerError(int32_t value) override { last = value; }

    // Answer of every recorded operation; tests set it before the call.
    int32_t code = 0;
    std::string data;
    // Starts at -1, a value that differs from the refusal code 1 and from the codes 6 and 7 the
    // tests use, so an untouched result can be told from a stored one.
    int32_t last = -1;
    std::vector<std::string> calls;
};

// Hands the same fake run time to every call, so that calls and the last result add up across the
// functions of one test.
class PeerSource final : public IRexxRunTimeSource {
public:
    IRexxRunTime* RunTime() override { return &rexx; }
    void HaltOwnThread() override {}
    PeerRunTime rexx;
};

// Puts the fake run time in place for the length of one test. The functions take no run time as an
// argument, so this scope is how they come to the fake.
class RexxPeerFunctionsTest : public ::testing::Test {
protected:
    kvn_test::LogCapture log;
    PeerSource source;
    // Must be declared after `source`: it holds a pointer to it, and members are destroyed in
    // reverse order, so the scope ends while the source still exists.
    RexxRunTimeScope scope{&source};
    PeerRunTime& rexx = source.rexx;
};

// One row of the table: a function, its arguments and the three things checked after the call.
struct PeerCase {
    RexxFunctionHandler* handler;
    std::vector<std::string> args;
    const char* returned; // the value, or "<rc N>"
    const char* call;     // what reached the script; "" for nothing
    int32_t last;         // the last peer result afterwards; -1 untouched
};

// The script answers 7 and "reply": a call that reached it returns (or
// stores) 7; a refusal stores 1.
TEST_F(RexxPeerFunctionsTest, ArgumentsAreCheckedBeforeAnythingReachesTheScript)
{
    // One character over the data limit, against `most` exactly on it; together they pin the limit
    // as inclusive.
    const std::string big(32769, 'x');
    const std::string most(32768, 'x');
    const PeerCase cases[] = {
        // Open: ids and hosts required, ports 1025..32767 only.
        {KvnPeerOpen, {"b1", "127.0.0.1", "1025"}, "7", "open|B1|127.0.0.1|1025", 7},
        {KvnPeerOpen, {"b1", "127.0.0.1", "32767"}, "7", "open|B1|127.0.0.1|32767", 7},
        {KvnPeerOpen, {"b1", "127.0.0.1", "1024"}, "1", "", 1},
        {KvnPeerOpen, {"b1", "127.0.0.1", "32768"}, "1", "", 1},
        {KvnPeerOpen, {"b1", "127.0.0.1", "-5"}, "1", "", 1},
        {KvnPeerOpen, {"", "127.0.0.1", "2000"}, "<rc 22>", "", 1},
        {KvnPeerOpen, {"b1", "<omitted>", "2000"}, "<rc 22>", "", 1},
        {KvnPeerOpen, {"b1", "127.0.0.1", ""}, "<rc 26>", "", 1},
        {KvnPeerOpen, {"b1", "127.0.0.1"}, "<rc 40>", "", -1},
        // Close: the link id is optional.
        {KvnPeerClose, {}, "7", "close|", 7},
        {KvnPeerClose, {"b1"}, "7", "close|B1", 7},
        {KvnPeerClose, {"b1", "x"}, "<rc 40>", "", -1},
        // Send: data types in exact case, data up to 32768 characters.
        {KvnPeerSend, {"", "USRDATA", "x"}, "7", "send||USRDATA|1", 7},
        {KvnPeerSend, {"b1", "USRDATA", most}, "7", "send|B1|USRDATA|32768", 7},
        {KvnPeerSend, {"b1", "datarply", "x"}, "1", "", 1},
        {KvnPeerSend, {"b1", "", "x"}, "<rc 22>", "", 1},
        {KvnPeerSend, {"b1", "USRDATA", ""}, "<rc 22>", "", 1},
        {KvnPeerSend, {"b1", "USRDATA", big}, "<rc 22>", "", 1},
        // Receive: no time-out waits without limit; a given one is clamped.
        {KvnPeerRcv, {}, "reply", "rcv||-1", 7},
        {KvnPeerRcv, {"b1"}, "reply", "rcv|B1|-1", 7},
        {KvnPeerRcv, {"b1", "2"}, "reply", "rcv|B1|2", 7},
        {KvnPeerRcv, {"b1", "0"}, "reply", "rcv|B1|0", 7},
        {KvnPeerRcv, {"b1", "-9"}, "reply", "rcv|B1|-1", 7},
        {KvnPeerRcv, {"b1", "99999999"}, "reply", "rcv|B1|2000000", 7},
        {KvnPeerRcv, {"b1", ""}, "<rc 26>", "", 1},
        {KvnPeerRcv, {"b1", "2", "x"}, "<rc 40>", "", -1},
        // Send-and-receive: reply lengths 1..32768, the same time-out rule.
        {KvnPeerSendRcv, {"b1", "EXEC", "100", "Ex a.rex"}, "reply", "sendrcv|B1|EXEC|100|8|-1", 7},
        {KvnPeerSendRcv, {"b1", "EXEC", "32768", "x", "3"}, "reply", "sendrcv|B1|EXEC|32768|1|3", 7},
        {KvnPeerSendRcv, {"b1", "EXEC", "1", "x", "99999999"}, "reply", "sendrcv|B1|EXEC|1|1|2000000", 7},
        {KvnPeerSendRcv, {"b1", "EXEC", "32769", "x"}, "1", "", 1},
        {KvnPeerSendRcv, {"b1", "EXEC", "0", "x"}, "1", "", 1},
        {KvnPeerSendRcv, {"b1", "exec", "10", "x"}, "1", "", 1},
        {KvnPeerSendRcv, {"b1", "", "10", "x"}, "<rc 22>", "", 1},
        {KvnPeerSendRcv, {"b1", "EXEC", "", "x"}, "<rc 26>", "", 1},
        {KvnPeerSendRcv, {"b1", "EXEC", "10", big}, "<rc 22>", "", 1},
        {KvnPeerSendRcv, {"b1", "EXEC", "10", "x", ""}, "<rc 26>", "", 1},
        {KvnPeerSendRcv, {"b1", "EXEC", "10"}, "<rc 40>", "", -1},
        // Query: keywords in exact case; a given parameter may not be empty.
        {KvnPeerQuery, {"LINKID"}, "reply", "query|LINKID|", 7},
        {KvnPeerQuery, {"HOSTNAME", "b1"}, "reply", "query|HOSTNAME|b1", 7},
        {KvnPeerQuery, {"hostname", "b1"}, "1", "", 1},
        {KvnPeerQuery, {""}, "<rc 22>", "", 1},
        {KvnPeerQuery, {"LINKIDEXISTS", ""}, "<rc 22>", "", 1},
    };
    int n = 0;
    for (const PeerCase& c : cases) {
        // The row's index, counted from 0, is added to a failure message, since all rows share the
        // same expectations below.
        SCOPED_TRACE(n++);
        // All state is set again for each row, because one fake serves the whole table and the row
        // before has left its calls and its last result there.
        rexx.calls.clear();
        rexx.last = -1;
        rexx.code = 7;
        // Unlike the code 7, so a row's returned value shows whether the function answers with the
        // code (open, close, send) or with the data (receive, send-and-receive, query).
        rexx.data = "reply";
        EXPECT_EQ(Value(c.handler, c.args), c.returned);
        // Compares the whole list: a refused row must leave it empty and an accepted one must have
        // made exactly one call.
        EXPECT_EQ(rexx.calls, c.call[0] ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(rexx.last, c.last);
    }
    // Looked for after the loop, as the captured log covers all rows; the values 1024 and 32769
    // tie each message to its own row.
    EXPECT_TRUE(log.Has("KVN_PEER_OPEN contains an invalid PortNumber parameter: 1024"));
    EXPECT_TRUE(log.Has("KVN_PEER_SENDRCV contains an invalid ReplyLength parameter: 32769"));
}

TEST_F(RexxPeerFunctionsTest, LastErrorReadsWhatTheLastCallStored)
{
    // `data` is left empty here, so the receive returns "" and its code 6 can be seen only through
    // the last peer result.
    rexx.code = 6;
    EXPECT_EQ(Value(KvnPeerRcv, {"b1", "2"}), "");
    EXPECT_EQ(Value(KvnPeerGetLastError, {}), "6");
    EXPECT_TRUE(log.Has("KvnPeerRcv completed with rc: 6"));
    EXPECT_TRUE(log.Has("Received no data"));
    // Port 1024 is refused before the fake is called, so the 1 read next comes from the refusal
    // and has replaced the 6 of the receive.
    EXPECT_EQ(Value(KvnPeerOpen, {"b1", "h", "1024"}), "1");
    EXPECT_EQ(Value(KvnPeerGetLastError, {}), "1");
    // Reading the last result stores nothing.
    EXPECT_EQ(Value(KvnPeerGetLastError, {}), "1");
    // Reading takes no arguments; one too many ends the call at the argument count.
    EXPECT_EQ(Value(KvnPeerGetLastError, {"x"}), "<rc 40>");
}

} // namespace
