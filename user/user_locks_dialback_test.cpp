// The user manager's two file-lock slots, and the dial-back road of a logon:
// a user on a modem line, driven on the test's thread through a handler
// that keeps what the user posts to its client.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "basui/comm_handler.h"
#include "basui/kvn_server_profile.h"
#include "config/user_cfg.h"
#include "server/kvcid.h"
#include "svrcom/client_comm_handler.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <gtest/gtest.h>

using namespace svrcomtest;

namespace {

// A modem line's handler: the logon responses the user posts are kept.
class ModemHandler : public CClientCommHandler {
public:
    ModemHandler()
    {
        m_nConnectionType = KV_CLIENT_TYPE_MODEM;
        SetClientLocation("COM3");
    }
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        if (messageId == ACP_RESPONSE_LOGINCLIENT) {
            const auto* response = static_cast<const CAcpLoginResponse*>(message);
            codes.push_back(response->GetAuthorization());
            numbers.push_back(response->GetDialBackNumber());
        }
        message->Release();
        return true;
    }
    bool PostImmediateMessageToHandler(uint32_t, uintptr_t, uintptr_t) override { return true; }

    std::vector<uint32_t> codes;
    std::vector<std::string> numbers;
};

CUserInfo ModemUser(const std::string& id, bool dialback, const std::string& number)
{
    CUserInfo u;
    u.m_strUserId = id;
    u.m_strPassword = "secret";
    u.m_bCallbackRequired = dialback;
    u.m_strCallbackPhone = number;
    return u;
}

void Logon(CUser& user, const std::string& id)
{
    user.ConnectClient(CAcpConnectRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 1), 18, 437, 1252, 0x409, 0));
    user.LoginClient(CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 2), id, "secret", {}));
}

TEST(UserDialback, AModemUserWithDialbackGetsTwoAndTheNumberAndNoListsUntilTheCall)
{
    LogCapture log;
    CKvnServerProfile profile;
    CUserCfg users;
    users.AddUser(ModemUser("CALLER", true, "5551234"));
    users.AddUser(ModemUser("NONUMBER", true, ""));
    users.AddUser(ModemUser("DIRECT", false, "5559876"));
    ComponentStub hostMgr(KVDEST_HOSTMGR);

    struct Case {
        const char* id;
        uint32_t code;
        const char* number; // in the response
        int clientState;
    };
    const Case cases[] = {
        {"CALLER", KV_AUTHORIZED_DIALBACK, "5551234", KV_LOGINRESPONDED_DIALBACK},
        {"NONUMBER", KV_NOTAUTHORIZED, "", KV_LOGINRESPONDED_NOTAUTHORIZED},
        {"DIRECT", KV_AUTHORIZED_NODIALBACK, "5559876", KV_LOGINRESPONDED_NODIALBACK},
    };
    // The users go before their handlers.
    std::vector<std::unique_ptr<ModemHandler>> handlers;
    std::vector<std::unique_ptr<CUser>> logged;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        handlers.push_back(std::make_unique<ModemHandler>());
        ModemHandler& handler = *handlers.back();
        logged.push_back(std::make_unique<CUser>(&handler));
        CUser& user = *logged.back();
        Logon(user, c.id);
        ASSERT_EQ(handler.codes.size(), 1u);
        EXPECT_EQ(handler.codes[0], c.code);
        EXPECT_EQ(handler.numbers[0], c.number);
        EXPECT_EQ(user.GetClientState(), c.clientState);
    }
    // Only the user let in without a call-back asked for its session list.
    hostMgr.Settle();
    const std::vector<Posted> posts = hostMgr.Log().All();
    int lists = 0;
    for (const Posted& p : posts) {
        if (p.id != ACP_HOSTMGR_SENDSESSIONLIST)
            continue;
        ++lists;
        EXPECT_EQ(p.lParam, reinterpret_cast<intptr_t>(static_cast<IHostSessionUser*>(logged[2].get())));
    }
    EXPECT_EQ(lists, 1);
    EXPECT_TRUE(log.Has("User ID CALLER authorized. Dialback required."));
    EXPECT_TRUE(log.Has("Dialback is required but no dialback phone number has been configured for user: NONUMBER"));
}

TEST(UserFileLocks, TwoSlotsEachWithOneHolderAndRemoveLocksFreesAUsersSlots)
{
    LogCapture log;
    ComponentStub cfgMgr(KVDEST_CFGMGR);
    CUserMgr mgr;
    CUser a(nullptr);
    CUser b(nullptr);

    EXPECT_TRUE(mgr.LockFile(true, &a, 1, nullptr));
    std::string holder = "unset";
    EXPECT_FALSE(mgr.LockFile(true, &b, 1, &holder));
    EXPECT_EQ(holder, a.GetUserID());
    EXPECT_FALSE(mgr.LockFile(true, &a, 1, nullptr)); // held, even by itself
    EXPECT_TRUE(mgr.LockFile(true, &b, 2, nullptr));  // the other slot is free
    EXPECT_FALSE(mgr.LockFile(false, &b, 1, nullptr)); // not its lock
    // Slots outside 1 and 2 and a missing user are refused.
    EXPECT_FALSE(mgr.LockFile(true, &a, 0, nullptr));
    EXPECT_FALSE(mgr.LockFile(true, &a, 3, nullptr));
    EXPECT_FALSE(mgr.LockFile(true, nullptr, 1, nullptr));

    // RemoveLocks frees the user's slots only.
    mgr.RemoveLocks(&a);
    EXPECT_FALSE(mgr.LockFile(true, &a, 2, nullptr));
    EXPECT_TRUE(mgr.LockFile(true, &b, 1, nullptr));
    mgr.RemoveLocks(&b);
    EXPECT_TRUE(mgr.LockFile(true, &a, 1, nullptr));
    EXPECT_TRUE(mgr.LockFile(true, &a, 2, nullptr));
    EXPECT_TRUE(mgr.LockFile(false, &a, 2, nullptr));
    EXPECT_TRUE(mgr.LockFile(true, &b, 2, nullptr));
    mgr.RemoveLocks(&a);
    mgr.RemoveLocks(&b);

    // The configuration manager hears of every change: the lock (1) and
    // each release (0), with the user.
    cfgMgr.Settle();
    std::vector<std::pair<uintptr_t, intptr_t>> notices;
    for (const Posted& p : cfgMgr.Log().All())
        if (p.id == ACP_CFGMGR_FILELOCKNOTIFY)
            notices.emplace_back(p.wParam, p.lParam);
    const auto A = reinterpret_cast<uintptr_t>(&a);
    const auto B = reinterpret_cast<uintptr_t>(&b);
    const std::vector<std::pair<uintptr_t, intptr_t>> expected = {
        {A, 1}, {B, 1}, {A, 0}, {B, 1}, {B, 0}, {A, 1}, {A, 1}, {A, 0}, {B, 1}, {A, 0}, {B, 0}};
    EXPECT_EQ(notices, expected);
}

} // namespace
