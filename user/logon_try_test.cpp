// Logons of connections without a user, through the users component's logon
// service: refusal codes and their explanations, the duplicate of two right
// logons at once, the rights of the configuration active when a check ends,
// the check pool's thread for known sources, and a try whose connection went.
#include "user/logon_service.h"
#include "user/prelogon_test_client.h"
#include "user/user_test_fixture.h"

#include "acp/acp_msg_connect.h"
#include "config/config_util.h"
#include "platform/system_accounts.h"
#include "server/user_cfg_use.h"
#include "svrcom/known_sources.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace usertest {
namespace {

using svrcomtest::Eventually;

class LogonServiceTest : public UserMgrTest {
protected:
    void SetUp() override
    {
        UserMgrTest::SetUp();
        m_known = std::make_shared<CKnownSources>();
        SetServerKnownSources(m_known);
    }
    void TearDown() override
    {
        if (m_accounts)
            m_accounts->Release();
        m_tries.clear();
        UserMgrTest::TearDown();
        SetServerKnownSources(nullptr);
        CUser::SetSystemAccounts(nullptr);
    }

    std::shared_ptr<IPreLogonService> Service()
    {
        std::shared_ptr<IPreLogonService> service = GetPreLogonService();
        EXPECT_TRUE(service) << "the users manager installs its logon service";
        return service;
    }

    // A client of version 18 (or version) whose connect was answered.
    std::shared_ptr<TestClient> Connected(const std::string& source, int type = KV_CLIENT_TYPE_TCPIP,
                                          uint32_t version = 18)
    {
        auto client = std::make_shared<TestClient>(source, type);
        CAcpBuf* request = CAcpConnectRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 1), version, 437, 1252, 0x409, 0);
        if (!request)
            return nullptr;
        CAcpBuf* answer = Service()->Connect(*client, *request);
        request->Release();
        if (!answer)
            return nullptr;
        answer->Release();
        return client;
    }

    // Begins a logon try of the client; its first step.
    IPreLogonTry::Step Begin(const std::shared_ptr<TestClient>& client, const std::string& id,
                             const std::string& password)
    {
        CAcpBuf* request = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 2), id, password, {});
        m_tries.push_back(Service()->BeginLogon(client, ACP_REQUEST_LOGINCLIENT, request));
        return m_tries.back()->First();
    }

    // Begins a logon that changes its password.
    IPreLogonTry::Step BeginChange(const std::shared_ptr<TestClient>& client, const std::string& id,
                                   const std::string& password, const std::string& newPassword)
    {
        CAcpBuf* request =
            CAcpLoginPswRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 2), id, password, newPassword, {});
        m_tries.push_back(Service()->BeginLogon(client, ACP_REQUEST_LOGINWITHNEWPSW, request));
        return m_tries.back()->First();
    }

    std::vector<uint32_t> Numbers(const PreLogonOutcome& outcome)
    {
        std::vector<uint32_t> numbers;
        for (const auto& [number, text] : outcome.explanations)
            numbers.push_back(number);
        return numbers;
    }

    void HoldAccounts(std::set<std::string> held)
    {
        m_accounts = std::make_shared<HeldAccounts>(std::move(held));
        CUser::SetSystemAccounts(m_accounts);
        m_profile.m_bServerCallsWindowsLogon = true;
    }

    std::shared_ptr<CKnownSources> m_known;
    std::shared_ptr<HeldAccounts> m_accounts;
    std::vector<std::unique_ptr<IPreLogonTry>> m_tries;
};

// Each refusal's code and explanations as the client gets them, decided
// without a user: no user is made and no password reaches the log.
TEST_F(LogonServiceTest, RefusalsCarryTheirCodesAndExplanationsWithoutAUser)
{
    StartManagers();
    struct Row {
        const char* id;
        const char* password;
        int type;
        uint32_t version;
        uint32_t code;
        std::vector<uint32_t> explanations;
    };
    const std::vector<Row> rows = {
        {"", "Pw-empty-id", KV_CLIENT_TYPE_TCPIP, 18, KV_NOTAUTHORIZED_USERID, {32605}},
        {"NOBODY", "Pw-nobody", KV_CLIENT_TYPE_TCPIP, 18, KV_NOTAUTHORIZED_USERID, {32605}},
        {"oper1", "Pw-wrong-1", KV_CLIENT_TYPE_TCPIP, 18, KV_NOTAUTHORIZED_PASSWORD, {32601}},
        {"OPER1", "Pw-wrong-old", KV_CLIENT_TYPE_TCPIP, 17, KV_NOTAUTHORIZED, {32601}},
        {"DISABLED", "secret", KV_CLIENT_TYPE_TCPIP, 18, KV_NOTAUTHORIZED_ACCOUNTDISABLED, {32602}},
        {"LOCAL", "secret", KV_CLIENT_TYPE_TCPIP, 18, KV_NOTAUTHORIZED_LOCAL_ONLY, {32603}},
        {"RESTRICTED", "secret", KV_CLIENT_TYPE_TCPIP, 18, KV_NOTAUTHORIZED_IP_ADDRESS, {32604}},
        {"LOCAL", "secret", KV_CLIENT_TYPE_LOCAL, 18, KV_AUTHORIZED_NODIALBACK, {}},
    };
    std::set<uint32_t> handles;
    int source = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " version " + std::to_string(row.version));
        auto client = Connected("10.0.1." + std::to_string(source++), row.type, row.version);
        ASSERT_TRUE(client);
        EXPECT_EQ(Begin(client, row.id, row.password).next, IPreLogonTry::Next::Checking);
        ASSERT_TRUE(client->WaitOutcome());
        PreLogonOutcome& outcome = client->Outcome();
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(Numbers(outcome), row.explanations);
        if (row.code == KV_AUTHORIZED_NODIALBACK) {
            ASSERT_TRUE(outcome.accepted);
            EXPECT_EQ(outcome.accepted->userId, "LOCAL");
            EXPECT_EQ(outcome.accepted->code, KV_AUTHORIZED_NODIALBACK);
            EXPECT_EQ(outcome.answer, nullptr);
            handles.insert(outcome.accepted->hUser);
        } else {
            EXPECT_FALSE(outcome.accepted);
            ASSERT_NE(outcome.answer, nullptr);
            const auto* answer = static_cast<const CAcpLoginResponse*>(outcome.answer);
            EXPECT_EQ(answer->GetAuthorization(), row.code);
            handles.insert(answer->GetUserHandle());
        }
    }
    // Every try had a handle of its own, a refusal too; none made a user.
    EXPECT_EQ(handles.size(), rows.size());
    EXPECT_EQ(handles.count(0u), 0u);
    EXPECT_EQ(CUserMgr::GetUserCount(), 0);
    for (const char* password : {"Pw-empty-id", "Pw-nobody", "Pw-wrong-1", "Pw-wrong-old"})
        EXPECT_FALSE(m_log.Has(password)) << password;
    EXPECT_TRUE(m_log.Has("Invalid password entered by OPER1"));
}

// A logon that changes its password: the product's new password goes with
// the acceptance (its user changes it); a system account's change that
// fails, or a change the profile forbids, is refused with its message.
TEST_F(LogonServiceTest, APasswordChangeAtLogonIsCarriedOrRefusedWithItsMessage)
{
    m_profile.m_bAllowLogonChangePassword = true;
    StartManagers();
    auto product = Connected("10.0.7.1");
    ASSERT_TRUE(product);
    BeginChange(product, "OPER1", "secret", "Pw-fresh-1");
    ASSERT_TRUE(product->WaitOutcome());
    ASSERT_TRUE(product->Outcome().IsAccepted());
    EXPECT_EQ(product->Outcome().accepted->newPassword, "Pw-fresh-1");
    EXPECT_TRUE(product->Outcome().explanations.empty());
    product->Outcome().accepted.reset();

    // The machine's accounts refuse the change (their result's default).
    HoldAccounts({});
    auto system = Connected("10.0.7.2");
    ASSERT_TRUE(system);
    BeginChange(system, "OPER2", "Pw-old-2", "Pw-fresh-2");
    ASSERT_TRUE(system->WaitOutcome());
    EXPECT_EQ(system->Outcome().code, KV_NOTAUTHORIZED);
    EXPECT_EQ(Numbers(system->Outcome()), std::vector<uint32_t>{32615});
    EXPECT_TRUE(m_log.Has("The password was NOT changed for user: OPER2"));

    m_profile.m_bAllowLogonChangePassword = false;
    auto forbidden = Connected("10.0.7.3");
    ASSERT_TRUE(forbidden);
    BeginChange(forbidden, "OPER3", "secret", "Pw-fresh-3");
    ASSERT_TRUE(forbidden->WaitOutcome());
    EXPECT_EQ(forbidden->Outcome().code, KV_NOTAUTHORIZED);
    ASSERT_EQ(forbidden->Outcome().explanations.size(), 1u);
    EXPECT_EQ(forbidden->Outcome().explanations[0], (std::pair<uint32_t, std::string>{32703, "OPER3"}));
    for (const char* password : {"Pw-fresh-1", "Pw-old-2", "Pw-fresh-2", "Pw-fresh-3"})
        EXPECT_FALSE(m_log.Has(password)) << password;
}

// A logon without an accepted connect is refused with code 0 and no
// explanation.
TEST_F(LogonServiceTest, ALogonWithoutAnAcceptedConnectIsRefused)
{
    StartManagers();
    auto client = std::make_shared<TestClient>("10.0.2.1");
    EXPECT_EQ(Begin(client, "OPER1", "secret").next, IPreLogonTry::Next::Checking);
    ASSERT_TRUE(client->WaitOutcome());
    EXPECT_EQ(client->Outcome().code, KV_NOTAUTHORIZED);
    EXPECT_TRUE(client->Outcome().explanations.empty());
    EXPECT_TRUE(m_log.Has("Login request without an accepted connect request"));
}

// Two right logons of one id at once: one is reserved, the other gets 6.
// A reservation whose accepted logon is dropped (its connection went
// before the hand-over) frees the id again.
TEST_F(LogonServiceTest, OfTwoRightLogonsOfOneIdAtOnceOneGetsSix)
{
    HoldAccounts({"OPER2"});
    StartManagers();
    auto first = Connected("10.0.3.1");
    auto second = Connected("10.0.3.2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Begin(first, "OPER2", "any").next, IPreLogonTry::Next::Checking);
    EXPECT_EQ(Begin(second, "OPER2", "any").next, IPreLogonTry::Next::Checking);
    // Both password checks are under way before either asks for the id.
    ASSERT_TRUE(m_accounts->WaitForWaiting(2));
    m_accounts->Release();
    ASSERT_TRUE(first->WaitOutcome());
    ASSERT_TRUE(second->WaitOutcome());
    std::vector<uint32_t> codes = {first->Outcome().code, second->Outcome().code};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<uint32_t>{KV_AUTHORIZED_NODIALBACK, KV_NOTAUTHORIZED_DUPLICATEUSERID}));
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 1u);
    EXPECT_TRUE(m_log.Has("User ID OPER2 not authorized. Duplicate User ID."));

    // The accepted one is dropped: a later logon of the id is let in.
    (first->Outcome().IsAccepted() ? first : second)->Outcome().accepted.reset();
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);
    auto third = Connected("10.0.3.3");
    ASSERT_TRUE(third);
    Begin(third, "OPER2", "any");
    ASSERT_TRUE(third->WaitOutcome());
    EXPECT_EQ(third->Outcome().code, KV_AUTHORIZED_NODIALBACK);
}

// A terminal cannot be called back: a right password of an id that asks for
// a dial-back is a refusal on the telnet port, with code 2 (the terminal
// tells why), and leaves the id free. Only a modem's logon is answered with
// a dial-back, so the terminal's try carries a modem's type here.
TEST_F(LogonServiceTest, ADialBackOnTheTelnetPortIsARefusalThatLeavesTheIdFree)
{
    CUserInfo callback = User("CALLBACK", "secret", "OPERATORS");
    callback.m_bCallbackRequired = true;
    callback.m_strCallbackPhone = "5551234";
    m_users.AddUser(callback);
    StartManagers();
    auto terminal = Connected("10.0.8.1", KV_CLIENT_TYPE_MODEM);
    ASSERT_TRUE(terminal);
    terminal->kind = PreLogonPort::Telnet;
    Begin(terminal, "CALLBACK", "secret");
    ASSERT_TRUE(terminal->WaitOutcome());
    PreLogonOutcome& refused = terminal->Outcome();
    EXPECT_FALSE(refused.IsAccepted());
    EXPECT_EQ(refused.code, static_cast<uint32_t>(KV_AUTHORIZED_DIALBACK));
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->GetU32(CAcpBuf::kHeaderSize), static_cast<uint32_t>(KV_AUTHORIZED_DIALBACK));
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);

    // Elsewhere the same logon is accepted: the id was left free.
    auto modem = Connected("10.0.8.2", KV_CLIENT_TYPE_MODEM);
    ASSERT_TRUE(modem);
    Begin(modem, "CALLBACK", "secret");
    ASSERT_TRUE(modem->WaitOutcome());
    EXPECT_TRUE(modem->Outcome().IsAccepted());
    EXPECT_EQ(modem->Outcome().code, static_cast<uint32_t>(KV_AUTHORIZED_DIALBACK));
}

// The rights are those of the configuration active when the password check
// ends: an id disabled or removed meanwhile is refused, a right password
// notwithstanding.
TEST_F(LogonServiceTest, RightsAreTakenFromTheConfigurationActiveWhenTheCheckEnds)
{
    HoldAccounts({"OPER1", "OPER2", "OPER3"});
    StartManagers();
    const std::vector<std::pair<std::string, uint32_t>> rows = {
        {"OPER1", KV_NOTAUTHORIZED_ACCOUNTDISABLED},
        {"OPER2", KV_NOTAUTHORIZED_USERID},
        {"OPER3", KV_AUTHORIZED_NODIALBACK},
    };
    std::vector<std::shared_ptr<TestClient>> clients;
    for (size_t i = 0; i < rows.size(); ++i) {
        clients.push_back(Connected("10.0.4." + std::to_string(i + 1)));
        ASSERT_TRUE(clients.back());
        Begin(clients.back(), rows[i].first, "any");
    }
    ASSERT_TRUE(m_accounts->WaitForWaiting(static_cast<int>(rows.size())));
    ASSERT_TRUE(kvn::RunWhileUserCfgUnused([&] {
        m_users.m_arrUsers[static_cast<size_t>(m_users.FindUserById("OPER1"))].m_bEnabled = false;
        m_users.m_arrUsers.erase(m_users.m_arrUsers.begin() + m_users.FindUserById("OPER2"));
    }));
    m_accounts->Release();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        ASSERT_TRUE(clients[i]->WaitOutcome());
        EXPECT_EQ(clients[i]->Outcome().code, rows[i].second);
    }
    EXPECT_TRUE(m_log.Has("User ID OPER1 not authorized: the user configuration no longer admits it (disabled)"));
    EXPECT_TRUE(m_log.Has("User ID OPER2 not authorized: the user configuration no longer admits it (id removed)"));
}

// Four strangers' password checks held in the machine's accounts fill the
// pool's threads; a known source's logon is answered on its own thread
// meanwhile, and a fifth stranger's waits until one ends.
TEST_F(LogonServiceTest, AKnownSourceIsAnsweredWhileFourChecksAreHeld)
{
    HoldAccounts({"OPER1", "OPER2", "OPER3", "OPER4"});
    StartManagers();
    std::vector<std::shared_ptr<TestClient>> strangers;
    for (int i = 1; i <= 4; ++i) {
        strangers.push_back(Connected("10.0.5." + std::to_string(i)));
        ASSERT_TRUE(strangers.back());
        EXPECT_EQ(Begin(strangers.back(), "OPER" + std::to_string(i), "any").next, IPreLogonTry::Next::Checking);
    }
    ASSERT_TRUE(m_accounts->WaitForWaiting(4));
    auto fifth = Connected("10.0.5.5");
    ASSERT_TRUE(fifth);
    Begin(fifth, "ADMINISTRATOR", "Adm1n");

    m_known->NoteLogon("ip 10.0.5.9", "ADMINISTRATOR");
    auto known = Connected("10.0.5.9");
    ASSERT_TRUE(known);
    Begin(known, "ADMINISTRATOR", "Adm1n");
    ASSERT_TRUE(known->WaitOutcome()) << "the known source waited behind the strangers' checks";
    EXPECT_EQ(known->Outcome().code, KV_AUTHORIZED_NODIALBACK);
    EXPECT_EQ(fifth->OutcomeCount(), 0u);

    known->Outcome().accepted.reset();
    m_accounts->Release();
    ASSERT_TRUE(fifth->WaitOutcome());
    EXPECT_EQ(fifth->Outcome().code, KV_AUTHORIZED_NODIALBACK);
    for (auto& stranger : strangers)
        ASSERT_TRUE(stranger->WaitOutcome());
}

// A source's fifth try waits on the loop for a place among its checks; the
// first check to end wakes it, and its Advance queues its check.
TEST_F(LogonServiceTest, AFifthTryOfOneSourceWaitsUntilAPlaceIsFreeAndIsWoken)
{
    HoldAccounts({"OPER1", "OPER2", "OPER3", "OPER4"});
    StartManagers();
    std::vector<std::shared_ptr<TestClient>> clients;
    for (int i = 1; i <= 4; ++i) {
        clients.push_back(Connected("10.0.9.1"));
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(Begin(clients.back(), "OPER" + std::to_string(i), "any").next, IPreLogonTry::Next::Checking);
    }
    ASSERT_TRUE(m_accounts->WaitForWaiting(4));
    auto fifth = Connected("10.0.9.1");
    ASSERT_TRUE(fifth);
    const IPreLogonTry::Step step = Begin(fifth, "ADMINISTRATOR", "Adm1n");
    EXPECT_EQ(step.next, IPreLogonTry::Next::Wait);
    EXPECT_FALSE(step.due);
    IPreLogonTry& waiting = *m_tries.back();
    EXPECT_EQ(waiting.Advance().next, IPreLogonTry::Next::Wait) << "no place came free yet";
    EXPECT_TRUE(m_log.Has("waits for a place among its source's logons"));

    m_accounts->Release();
    ASSERT_TRUE(Eventually([&] { return fifth->Wakes() > 0; })) << "the freed place woke the waiting try";
    EXPECT_EQ(waiting.Advance().next, IPreLogonTry::Next::Checking);
    ASSERT_TRUE(fifth->WaitOutcome());
    EXPECT_EQ(fifth->Outcome().code, KV_AUTHORIZED_NODIALBACK);
    // A stale wake after its check began queues nothing more.
    EXPECT_EQ(waiting.Advance().next, IPreLogonTry::Next::Checking);
    for (auto& client : clients)
        ASSERT_TRUE(client->WaitOutcome());
    EXPECT_EQ(fifth->OutcomeCount(), 1u);
}

// A try whose connection went while it waited for a check thread is dropped
// unrun when the pool reaches it: no check, no outcome, its source's place
// given back.
TEST_F(LogonServiceTest, ATryWhoseConnectionWentIsDroppedBeforeItRuns)
{
    HoldAccounts({"OPER1", "OPER2", "OPER3", "OPER4"});
    StartManagers();
    std::vector<std::shared_ptr<TestClient>> strangers;
    for (int i = 1; i <= 4; ++i) {
        strangers.push_back(Connected("10.0.6." + std::to_string(i)));
        ASSERT_TRUE(strangers.back());
        Begin(strangers.back(), "OPER" + std::to_string(i), "any");
    }
    ASSERT_TRUE(m_accounts->WaitForWaiting(4));
    auto gone = Connected("10.0.6.5");
    ASSERT_TRUE(gone);
    EXPECT_EQ(Begin(gone, "LOCAL", "Pw-of-gone").next, IPreLogonTry::Next::Checking);
    EXPECT_EQ(m_userMgr->LogonThrottle().Taken("ip 10.0.6.5"), 1u);
    gone->gone = true;
    m_tries.back()->Leave();

    m_accounts->Release();
    for (auto& stranger : strangers)
        ASSERT_TRUE(stranger->WaitOutcome());
    // The pool reaches the dropped try: it gives its place back unrun.
    ASSERT_TRUE(Eventually([&] { return m_userMgr->LogonThrottle().Taken("ip 10.0.6.5") == 0; }));
    EXPECT_EQ(gone->OutcomeCount(), 0u);
    EXPECT_FALSE(m_log.Has("Login request. UserID: LOCAL"));
    EXPECT_FALSE(m_log.Has("Pw-of-gone"));
}

// A guess whose connection went during its check is still counted: the
// next failure of that source and id waits the delay of two failures.
TEST_F(LogonServiceTest, AFailureWhoseConnectionWentDuringItsCheckIsCounted)
{
    m_profile.m_nLogonFailureDelay = 1;
    HoldAccounts({"OPER1"});
    m_accounts->RefuseAll();
    StartManagers();
    auto gone = Connected("10.0.11.1");
    ASSERT_TRUE(gone);
    EXPECT_EQ(Begin(gone, "OPER1", "guess-1").next, IPreLogonTry::Next::Checking);
    ASSERT_TRUE(m_accounts->WaitForWaiting(1));
    gone->gone = true;
    m_tries.back()->Leave();
    m_accounts->Release();
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Login response. UserID: OPER1"); }));
    EXPECT_EQ(gone->OutcomeCount(), 0u);

    auto next = Connected("10.0.11.1");
    ASSERT_TRUE(next);
    Begin(next, "OPER1", "guess-2");
    ASSERT_TRUE(next->WaitOutcome());
    EXPECT_EQ(next->Outcome().code, KV_NOTAUTHORIZED_PASSWORD);
    EXPECT_EQ(next->Outcome().delay, m_userMgr->LogonThrottle().DelayAfter(2));
}

// Once the service has stopped (the users component ends), a try that
// comes to its check is refused at once rather than left waiting.
TEST_F(LogonServiceTest, ATryAfterTheServiceStoppedIsRefusedAtOnce)
{
    StartManagers();
    auto service = std::dynamic_pointer_cast<CLogonService>(Service());
    ASSERT_TRUE(service);
    service->Stop();
    auto client = Connected("10.0.10.1");
    ASSERT_TRUE(client);
    EXPECT_EQ(Begin(client, "OPER1", "secret").next, IPreLogonTry::Next::Refuse);
    ASSERT_EQ(client->OutcomeCount(), 1u);
    EXPECT_EQ(client->Outcome().code, KV_NOTAUTHORIZED);
    EXPECT_FALSE(client->Outcome().IsAccepted());
}

// The logon request's bytes (its passwords) are wiped once the service has
// taken them, before the buffer goes back to its pool.
TEST_F(LogonServiceTest, TheLogonRequestIsWipedOnceTaken)
{
    StartManagers();
    CAcpBuf* made = CAcpLoginPswRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 2), "OPER1", "Pw-old-1", "Pw-new-1", {});
    ASSERT_TRUE(made);
    const std::vector<uint8_t> image = made->Image();
    made->Release();
    // A second reference keeps the buffer readable after the service's.
    CAcpBuf* request = CAcpBuf::CreateFromImage(nullptr, image, 2, 18);
    ASSERT_TRUE(request);
    ASSERT_TRUE(std::any_of(request->Body().begin(), request->Body().end(), [](uint8_t b) { return b != 0; }));
    auto client = Connected("10.0.12.1");
    ASSERT_TRUE(client);
    m_tries.push_back(Service()->BeginLogon(client, ACP_REQUEST_LOGINWITHNEWPSW, request));
    const std::span<const uint8_t> body = request->Body();
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0; }));
    request->Release();
}

// A check held in the machine's accounts while the users manager stops:
// the stop ends without waiting for it, and its late end, once the manager
// and the user configuration are gone, touches neither and answers nothing.
TEST_F(LogonServiceTest, ACheckHeldWhileTheUsersStopEndsLaterTouchingNothing)
{
    // A configuration of its own, freed once the users have stopped.
    kvn::ProcessWide<CUserCfg>::Unregister(&m_users);
    auto users = std::make_unique<CUserCfg>();
    users->AddGroup(Group("OPERATORS", false));
    users->AddUser(User("OPER1", "secret", "OPERATORS"));
    HoldAccounts({"OPER1"});
    StartManagers();
    auto client = Connected("10.0.11.1");
    ASSERT_TRUE(client);
    ASSERT_EQ(Begin(client, "OPER1", "any").next, IPreLogonTry::Next::Checking);
    ASSERT_TRUE(m_accounts->WaitForWaiting(1));

    const auto began = std::chrono::steady_clock::now();
    ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0);
    EXPECT_TRUE(m_userQueue->waitEnded(20000));
    EXPECT_FALSE(GetPreLogonService()) << "no logon starts once the users stopped";
    m_userMgr.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    m_tries.clear();
    users.reset();

    m_accounts->Release();
    // The check lets its client go once it has ended.
    EXPECT_TRUE(Eventually([&] { return client.use_count() == 1; }));
    EXPECT_EQ(client->OutcomeCount(), 0u);
    kvn::ProcessWide<CUserCfg>::Register(&m_users);
}

} // namespace
} // namespace usertest
