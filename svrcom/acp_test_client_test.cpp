// The test client's bounded waits: a message the server never sends fails
// the wait once its limit has passed, says which message it waited for, and
// keeps what came meanwhile; a wait that ran out is final.
#include "svrcom/acp_test_client.h"
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "platform/bytes.h"

#include <gtest/gtest.h>

using namespace svrcomtest;

namespace {

TEST(AcpTestClientLimit, AWaitForAMessageNeverSentFailsNamingItAndKeepsWhatCame)
{
    LoopbackPair pair = LoopbackPair::Make();
    ASSERT_TRUE(pair.server && pair.client);
    // The server sends a session list, never the user list, and keeps the
    // connection open.
    kvn::ByteWriter head;
    AcpHeader{ACP_MESSAGE_SESSIONLIST, CAcpBuf::kHeaderSize, 7, 0}.Write(head);
    ASSERT_EQ(pair.server->Write(head.data().data(), head.size()), head.size());

    AcpTestClient client(std::move(pair.client), std::chrono::milliseconds(200));
    testing::internal::CaptureStderr();
    const bool got = client.WaitFor(ACP_MESSAGE_USERLIST);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got);
    EXPECT_NE(said.find("ACP message 0x2961"), std::string::npos) << said; // ACP_MESSAGE_USERLIST
    EXPECT_TRUE(client.HasReceived(ACP_MESSAGE_SESSIONLIST));

    // What came is kept; the read was cancelled for good, so later waits
    // fail too.
    AcpReceived next;
    ASSERT_TRUE(client.Next(next));
    EXPECT_EQ(next.msgid, static_cast<uint32_t>(ACP_MESSAGE_SESSIONLIST));
    EXPECT_FALSE(client.Next(next));
    EXPECT_FALSE(client.WaitClosed());
}

} // namespace
