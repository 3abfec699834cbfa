// The mail handler's SMTP dialogue against a scripted server on loopback:
// the commands and data it sends, its replies read as lines, its failure
// recoveries, the refusals before any connection, its bounds and its
// cancel. The handler is bound to a script object that has no thread (its
// answers to the script go nowhere).
#include "basui/test_support.h"
#include "notf/mail_handler.h"
#include "notf/mail_reply.h"
#include "notf/notf_test_support.h"
#include "rexx/rexx.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

using notftest::Eventually;
using notftest::ScriptedSmtpServer;

// Gives each test a started handler with a log capture and a scripted server that is not yet
// listening. A test sets the server's replies, starts it, sends through Send, then compares the
// return code, the log and what the server received.
class MailHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler = std::make_unique<CMailHandler>(&script);
        ASSERT_TRUE(handler->Init());
        ASSERT_TRUE(handler->InitSystem());
        ASSERT_TRUE(handler->IsStarted());
        // The second value bounds the wait for a reply. It is long enough here that only a silent
        // server reaches it, and SilentServerEndsTheStepAtTheReplyBound lowers it.
        handler->SetBounds(5000, 5000);
    }

    // Built from the present port at each call, so it is of use only after a server has started.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    // The defaults make a plain message without CC or BCC, so a test names only what it changes.
    // The local address string has to outlive the call, which takes bare pointers.
    int32_t Send(const char* subject = "Report", const char* data = "all well", const char* cc = nullptr,
                 const char* bcc = nullptr, const char* to = "ops@example.org")
    {
        const std::string server = Address();
        return handler->SendEMail(server.c_str(), "kvn@example.org", to, cc, bcc, subject, data);
    }

    // Has to return void, as ASSERT_NE leaves the function with a plain return. Replies that a
    // test changes are set before this call.
    void StartServer()
    {
        port = server.Start();
        ASSERT_NE(port, 0);
    }

    kvn_test::LogCapture log;
    CRexx script{RexxBridgeEntries{}, nullptr};
    // Declared after the script and therefore destroyed before it, as the handler is given a
    // pointer to the script.
    std::unique_ptr<CMailHandler> handler;
    ScriptedSmtpServer server;
    // Kept apart from the server, so a test can point Send at a server of its own.
    int port = 0;
};

TEST_F(MailHandlerTest, AMessageGoesOutCommandByCommandWithItsHeaderAndStuffedBody)
{
    StartServer();
    // The data mixes bare LF and CR LF, a line of one period and a line that reads QUIT. If the
    // period were not doubled, the message would end there and QUIT would be taken as a command.
    EXPECT_EQ(Send("Nightly", "x\n.\nQUIT\r\n.end", "cc1@example.org, cc2@example.org", "hidden@example.org",
                   "a@example.org,b@example.org"),
              0);
    const std::string helo = "HELO " + Address();
    // Recipients follow in the order to, cc, bcc. The blank in "< cc2" is the one after the comma
    // in the list, which ParseRecipients keeps.
    const std::vector<std::string> expected = {
        helo, "RSET", "MAIL FROM:<kvn@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>",
        "RCPT TO:<cc1@example.org>", "RCPT TO:< cc2@example.org>", "RCPT TO:<hidden@example.org>", "DATA",
        "RSET", "QUIT"};
    EXPECT_EQ(server.Commands(), expected);
    // Every line end a CR LF, every line that begins with a period one
    // period longer; the blind copy is no header line.
    EXPECT_EQ(server.Data(), "From: kvn@example.org\r\n"
                             "To: a@example.org,b@example.org\r\n"
                             "cc: cc1@example.org, cc2@example.org\r\n"
                             "Subject: Nightly\r\n"
                             "\r\n"
                             "x\r\n"
                             "..\r\n"
                             "QUIT\r\n"
                             "..end\r\n");
    EXPECT_EQ(handler->GetMailsSucceeded(), 1);
    EXPECT_EQ(handler->GetMailsAttempted(), 1);
    EXPECT_TRUE(log.Has("E-mail successfully sent to SMTP server " + Address()));
    // Commands without a value to put in (RSET, DATA, the end mark, QUIT)
    // are no error.
    EXPECT_FALSE(log.Has("Substitution string is null")) << log.Text();
}

struct DialogueCase {
    const char* name;
    std::string verb;                    // whose reply is replaced ("" none)
    // Each string is sent as a piece of its own, so {"25", "0 hello\r\n"} is one reply cut inside
    // its number.
    ScriptedSmtpServer::Reply reply;     // the reply
    ScriptedSmtpServer::Reply greeting;  // empty: the default
    int32_t expected;
    // Compared with the end of the command list only. An empty list matches any dialogue, so such
    // a case needs a check of its own.
    std::vector<std::string> lastCommands; // the commands the server saw last
    const char* logLine;
};

TEST_F(MailHandlerTest, RepliesAndTheirRecoveries)
{
    // Codes other than 0 are the server's own, passed through by Awaited. The 50 is
    // MAIL_RC_NO_REPLY: "hello" has no number, reads as 0 and would otherwise pass for success.
    const DialogueCase cases[] = {
        {"greeting 421: no QUIT, closed", "", {}, {"421 busy\r\n"}, 421, {}, "Problem with initial reply from SMTP server. SMTP Return Code: 421"},
        {"refused recipient goes on", "RCPT", {"550 no such user\r\n"}, {}, 0, {"DATA", "RSET", "QUIT"}, "E-mail successfully sent"},
        {"DATA refused: RSET, QUIT, close", "DATA", {"554 no\r\n"}, {}, 554, {"DATA", "RSET", "QUIT"}, "Problem with SMTP DATA INPUT command. SMTP Return Code: 554"},
        {"HELO refused: QUIT, close", "HELO", {"501 bad\r\n"}, {}, 501, {"QUIT"}, "Problem with SMTP HELO command. SMTP Return Code: 501"},
        {"reply in two packets", "HELO", {"25", "0 hello\r\n"}, {}, 0, {"DATA", "RSET", "QUIT"}, "E-mail successfully sent"},
        {"multi-line reply", "HELO", {"250-first\r\n250-second\r\n", "250 last\r\n"}, {}, 0, {"DATA", "RSET", "QUIT"}, "E-mail successfully sent"},
        {"greeting split and multi-line", "", {}, {"220-a\r\n2", "20 b\r\n"}, 0, {"DATA", "RSET", "QUIT"}, "E-mail successfully sent"},
        {"reply without a number", "MAIL", {"hello\r\n"}, {}, 50, {"MAIL FROM:<kvn@example.org>", "RSET", "QUIT"}, "Problem with SMTP MAIL FROM command. SMTP Return Code: 50"},
        {"QUIT answered 500: closed", "QUIT", {"500 eh\r\n"}, {}, 500, {"RSET", "QUIT"}, "Problem with SMTP QUIT command after DATA sent. SMTP Return Code: 500"},
    };
    for (const DialogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps replies and command lists apart. The handler stays the
        // same one, so each case also shows that it recovered from the case before.
        ScriptedSmtpServer peer;
        if (!c.verb.empty())
            peer.replies[c.verb] = c.reply;
        if (!c.greeting.empty())
            peer.greeting = c.greeting;
        port = peer.Start();
        ASSERT_NE(port, 0);
        EXPECT_EQ(Send(), c.expected);
        const std::vector<std::string> seen = peer.Commands();
        // Has to be an ASSERT: with fewer commands the iterator arithmetic below would go before
        // the start of the vector.
        ASSERT_GE(seen.size(), c.lastCommands.size());
        EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<std::ptrdiff_t>(c.lastCommands.size()), seen.end()),
                  c.lastCommands);
        // The expected code picks the case: 421 stands only in the greeting case, where the server
        // must see no command at all.
        if (c.expected == 421) {
            EXPECT_TRUE(seen.empty());
        }
        if (c.expected == 501) {
            EXPECT_EQ(seen.size(), 2u); // HELO, QUIT: no RSET
        }
        EXPECT_TRUE(log.Has(c.logLine)) << c.logLine;
        // The handler is ready for the next message after every outcome.
        EXPECT_TRUE(Eventually([&] { return peer.Connections() == 1; }));
        peer.Stop();
    }
}

TEST_F(MailHandlerTest, RefusedBeforeAnyConnection)
{
    StartServer();
    struct Case {
        const char* name;
        std::string server;
        const char* subject;
        // 1 is the refusal by SendEMail's own checks. The long address holds no line end and
        // passes them, so its 10 comes from the connect step, still before a connection is made.
        int32_t expected;
        const char* logLine;
    } cases[] = {
        {"address of 513 characters", std::string(513, 'a'), "s", 10, "too long 513 (max 512)"},
        {"subject with a command", Address(), "hi\r\nRCPT TO:<evil@example.org>", 1, "Subject holds a line end"},
        {"server address with CR LF", Address() + "\r\nQUIT", "s", 1, "Server Address holds a line end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly, because Send always uses the address of the running server.
        EXPECT_EQ(handler->SendEMail(c.server.c_str(), "kvn@example.org", "ops@example.org", nullptr, nullptr,
                                     c.subject, "body"),
                  c.expected);
        EXPECT_TRUE(log.Has(c.logLine));
    }
    for (const char* field : {"from", "to", "cc", "bcc"}) {
        SCOPED_TRACE(field);
        // A single LF without a CR, which must be refused just as the pair is.
        const std::string bad = std::string("x@example.org\nRCPT TO:<evil@example.org>");
        const std::string server = Address();
        const std::string f = field;
        EXPECT_EQ(handler->SendEMail(server.c_str(), f == "from" ? bad.c_str() : "kvn@example.org",
                                     f == "to" ? bad.c_str() : "ops@example.org", f == "cc" ? bad.c_str() : nullptr,
                                     f == "bcc" ? bad.c_str() : nullptr, "s", "body"),
                  1);
    }
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(server.Received(), "");
    // Three cases above and four fields here: a refusal before the dialogue counts as a failed
    // mail too.
    EXPECT_EQ(handler->GetMailsFailed(), 7);
    // Still ready.
    EXPECT_EQ(Send(), 0);
}

TEST_F(MailHandlerTest, TooManyRecipientsEndsTheMessageAndTheHandlerStaysReady)
{
    StartServer();
    // The part from the @ on has 12 characters, so 1013 + 12 = 1025. It is a single address: the
    // limit is on the length of the list.
    const std::string many = std::string(1025 - 12, 'a') + "@example.org";
    ASSERT_EQ(many.size(), 1025u);
    EXPECT_EQ(Send("s", "b", nullptr, nullptr, many.c_str()), 1);
    EXPECT_TRUE(log.Has("Too many mail recipients in"));
    std::vector<std::string> seen = server.Commands();
    ASSERT_GE(seen.size(), 2u);
    // The list is checked only after MAIL FROM has gone out, so the failure handler has an open
    // dialogue to end with RSET and QUIT.
    EXPECT_EQ(seen[seen.size() - 2], "RSET");
    EXPECT_EQ(seen.back(), "QUIT");
    EXPECT_EQ(Send(), 0);
}

TEST_F(MailHandlerTest, PortAfterTheColonThatIsNoNumberTakesTheDefault)
{
    StartServer();
    // The table is shared by all handlers. The new one takes its default port from it while it is
    // set up, and the entry is put back before any message goes out so that later tests find 25.
    s_nPortTable[MAIL_PORT_SMTP] = port;
    CMailHandler other(&script);
    other.Init();
    other.InitSystem();
    s_nPortTable[MAIL_PORT_SMTP] = 25;
    for (const char* address : {"127.0.0.1:abc", "127.0.0.1:"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(other.SendEMail(address, "kvn@example.org", "ops@example.org", nullptr, nullptr, "s", "b"), 0);
    }
    EXPECT_TRUE(log.Has("Invalid input port number 'abc'. Using default port number " + std::to_string(port)));
    // Both addresses reached the server, which only the default port makes possible.
    EXPECT_EQ(server.Connections(), 2);
    // HELO carries the address as the caller wrote it.
    EXPECT_EQ(server.Commands()[0], "HELO 127.0.0.1:abc");
}

TEST_F(MailHandlerTest, CancelWhileWaitingForTheGreetingEndsWithOne)
{
    // Without a greeting the server accepts the connection and stays silent, which holds Send in
    // its first read.
    server.greeting.clear();
    StartServer();
    // Send blocks until the cancel, so it runs on a thread of its own. All references it uses
    // belong to the fixture, which outlives the future.
    auto result = std::async(std::launch::async, [&] { return Send(); });
    ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; }));
    // The exchange's thread waits for the greeting: the script's message
    // thread cancels it.
    ASSERT_TRUE(Eventually([&] { return log.Has("Connected socket to hostname 127.0.0.1"); }));
    EXPECT_TRUE(handler->CancelBlocking());
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(log.Has("Message cancelled by system"));
    EXPECT_TRUE(server.Commands().empty());
}

// A cancel with no message under way is not lost: it stays set and refuses the next message before
// a connection is made.
TEST_F(MailHandlerTest, ACancelJustBeforeAMessageRefusesIt)
{
    StartServer();
    handler->CancelBlocking();
    EXPECT_EQ(Send(), 1);
    EXPECT_TRUE(log.Has("Message cannot be started due to condition: CancelBlocking in progress or not reset"));
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(MailHandlerTest, SilentServerEndsTheStepAtTheReplyBound)
{
    server.greeting.clear();
    StartServer();
    // Only the reply bound is lowered, so the test ends soon while the connect keeps its full
    // time.
    handler->SetBounds(5000, 300);
    EXPECT_EQ(Send(), 50);
    EXPECT_TRUE(log.Has("CMailHandler: Socket receive error"));
    EXPECT_TRUE(log.Has("Problem with initial reply from SMTP server. SMTP Return Code: 50"));
    // A server that never answers DATA's end mark ends that step too.
    ScriptedSmtpServer late;
    // The dialogue goes well up to the end mark, whose 250 never comes. The shorter bound set
    // above still holds for this second message.
    late.dataEnd.clear();
    port = late.Start();
    EXPECT_EQ(Send(), 50);
    EXPECT_TRUE(log.Has("Problem with SMTP END command. SMTP Return Code: 50"));
}

TEST_F(MailHandlerTest, UnstartedOrUnboundHandlersRefuse)
{
    StartServer();
    // Has a script but was never initialised, so the start check refuses it. The next handler is
    // initialised but has no script and does not start either.
    CMailHandler idle(&script);
    EXPECT_EQ(idle.SendEMail(Address().c_str(), "a@b", "c@d", nullptr, nullptr, "s", "b"), 1);
    EXPECT_TRUE(log.Has("Message cannot be started due to condition: REXX script not bound"));
    CMailHandler orphan(nullptr);
    orphan.InitSystem();
    EXPECT_FALSE(orphan.IsStarted());
    EXPECT_EQ(orphan.SendEMail(Address().c_str(), "a@b", "c@d", nullptr, nullptr, "s", "b"), 1);
    EXPECT_EQ(server.Connections(), 0);
    // A dotted address that is none.
    EXPECT_EQ(handler->SendEMail("999.1.1.1:25", "a@b", "c@d", nullptr, nullptr, "s", "b"), 3);
    EXPECT_TRUE(log.Has("Unable to locate hostname 999.1.1.1"));
}

// ---- Replies as lines ----

TEST(MailReplyReader, TheSameReplyWhateverThePacketsAndTheRestKeptForTheNext)
{
    const std::string wire = "250-mail.example.org\r\n250-SIZE 100\r\n250 HELP\r\n354 go\r\n";
    // Both ends are included: at 0 the first feed is empty, at the full length the second. The
    // cuts between fall inside numbers, between CR and LF and between the two replies.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        CMailReplyReader reader;
        const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
        reader.Feed(std::span(bytes, cut));
        reader.Feed(std::span(bytes + cut, wire.size() - cut));
        ASSERT_TRUE(reader.Complete());
        // A hyphen after the number announces a further line, a blank marks the last. The 354 is
        // already fed but must not show up in this reply.
        EXPECT_EQ(reader.Reply(), "250-mail.example.org\r\n250-SIZE 100\r\n250 HELP\r\n");
        EXPECT_EQ(reader.Code(), 250);
        // Drops the finished reply. The next one completes from bytes already held, without
        // another Feed.
        reader.Next();
        ASSERT_TRUE(reader.Complete());
        EXPECT_EQ(reader.Reply(), "354 go\r\n");
    }
}

TEST(MailReplyReader, EndOfConnectionCutAndNoNumber)
{
    CMailReplyReader reader;
    const std::string partial = "421 closing";
    reader.Feed(std::span(reinterpret_cast<const uint8_t*>(partial.data()), partial.size()));
    EXPECT_FALSE(reader.Complete());
    // The text has no line end and so is not complete by itself. The end of the connection makes
    // it a reply, and its number still counts.
    EXPECT_TRUE(reader.FeedEnd());
    EXPECT_EQ(reader.Code(), 421);

    CMailReplyReader empty;
    // With nothing received there is no reply to complete, so the result is false.
    EXPECT_FALSE(empty.FeedEnd());

    CMailReplyReader big;
    // The reply is 2014 characters long. The reader still finds its last line and reports it
    // complete, but keeps only kMaxReply characters of the text.
    const std::string longReply = "250-" + std::string(2000, 'x') + "\r\n250 ok\r\n";
    EXPECT_TRUE(big.Feed(std::span(reinterpret_cast<const uint8_t*>(longReply.data()), longReply.size())));
    EXPECT_EQ(big.Reply().size(), CMailReplyReader::kMaxReply);

    CMailReplyReader text;
    const std::string noNumber = "hello\r\n";
    EXPECT_TRUE(text.Feed(std::span(reinterpret_cast<const uint8_t*>(noNumber.data()), noNumber.size())));
    // A complete line without a number reads as 0. CMailHandler's Awaited turns that into
    // MAIL_RC_NO_REPLY.
    EXPECT_EQ(text.Code(), 0);
}

} // namespace
