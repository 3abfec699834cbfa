#pragma once
// The fixture of the users' requests and what reaches them: clients that log
// on and wait for their user list, the REXX manager's place taken by a
// stand-in that also plays the waiting script's thread, prompts posted as a
// script posts them, and the readers of what a client received.
#include "user/user_test_fixture.h"

#include "acp/acp_msg_prompt.h"
#include "host/emul.h"
#include "host/host_session.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "server/rexx_script_info.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usertest {

// A host session as the users see it: kind, class and script owner; a
// selection that reaches it is recorded.
class FakeSession : public IHostSession {
public:
    FakeSession(std::string name, int kind, std::string className, std::string owner = {})
        : m_name(std::move(name)), m_kind(kind), m_class(std::move(className)), m_owner(std::move(owner))
    {
    }
    int GetSessionHandle() const override { return m_handle; }
    void SetSessionHandle(int handle) override { m_handle = handle; }
    std::string GetSessionName() const override { return m_name; }
    void SetSessionName(const std::string& name) override { m_name = name; }
    int GetSessionKind() const override { return m_kind; }
    int GetEmulType() const override { return 0; }
    int GetSessionState() const override { return 3; }
    void SetSessionState(int) override {}
    bool IsShuttingDown() const override { return false; }
    bool ShutSystem() override { return true; }
    bool SelectSession(uintptr_t request) override
    {
        std::unique_ptr<CEmulSelectRequest> owned(reinterpret_cast<CEmulSelectRequest*>(request));
        selected = owned->hAcp;
        return true;
    }
    bool DeselectSession(uint32_t, uintptr_t) override { return true; }
    bool TelnetOperation(CTelnetInfo*) override { return true; }
    std::string GetSessionClassName() const override { return m_class; }
    std::string GetScriptOwner() const override { return m_owner; }

    std::atomic<uint32_t> selected{0}; // the host manager's thread writes it

private:
    int m_handle = 0;
    std::string m_name;
    int m_kind;
    std::string m_class;
    std::string m_owner;
};

// The bytes of an immediate message (header only, lparam in the data
// word), as a client writes them.
inline std::vector<uint8_t> Immediate(uint32_t msgid, uint32_t hAcp, uint32_t lparam)
{
    std::vector<uint8_t> image;
    for (uint32_t word : {0u, msgid, 24u, hAcp, lparam, 0u})
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return image;
}

// Sends a message object and releases it.
inline bool SendMessageObject(AcpTestClient& client, CAcpBuf* message)
{
    if (!message)
        return false;
    const bool sent = client.SendRaw(message->Image());
    message->Release();
    return sent;
}

// A received message rebuilt, for its readers; released by the holder.
struct Rebuilt {
    explicit Rebuilt(const std::vector<uint8_t>& image) : buf(CAcpBuf::CreateFromImage(nullptr, image, 1, 18)) {}
    ~Rebuilt()
    {
        if (buf)
            buf->Release();
    }
    template <class T>
    const T* As() const
    {
        return static_cast<const T*>(buf);
    }
    CAcpBuf* buf;
};

// The session names of the next session list the client receives; one name
// "<none came>" when none came.
inline std::vector<std::string> NextSessionList(AcpTestClient& client)
{
    std::vector<std::string> names;
    AcpReceived list;
    if (!client.WaitFor(ACP_MESSAGE_SESSIONLIST, &list))
        return {"<none came>"};
    Rebuilt r(list.image);
    uint32_t handle = 0;
    uint32_t type = 0;
    std::string name;
    for (uint32_t i = 0; r.buf && r.As<CAcpSessionList>()->GetSession(i, handle, name, type); ++i)
        names.push_back(name);
    return names;
}

// The text of a catalogue message a client received (number at 24).
inline bool WaitForCatalogue(AcpTestClient& client, uint32_t number, std::string* text = nullptr)
{
    for (;;) {
        AcpReceived m;
        if (!client.WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &m))
            return false;
        if (m.U32(24) != number)
            continue;
        if (text) {
            // The parameter text up to its zero; the client formats it into
            // the message.
            *text = std::string(m.image.begin() + 28, m.image.end());
            text->resize(std::min(text->size(), text->find('\0')));
        }
        return true;
    }
}

class UserRequestTest : public UserMgrTest {
protected:
    void SetUp() override
    {
        UserMgrTest::SetUp();
        SetRexxMgrState(0);
        CGroupInfo scripters = Group("SCRIPTERS", false);
        scripters.m_bUseScripts = true;
        m_users.AddGroup(scripters);
        CGroupInfo managers = Group("MANAGERS", false);
        managers.m_bManageScripts = true;
        managers.m_lstClasses = {"Prod"};
        m_users.AddGroup(managers);
        CGroupInfo config = Group("CONFIG", false);
        config.m_bModifyServerConfig = true;
        m_users.AddGroup(config);
        CGroupInfo plain = Group("PLAIN", false);
        plain.m_bRespondToMessages = false;
        m_users.AddGroup(plain);
        m_users.AddUser(User("USE1", "secret", "SCRIPTERS"));
        m_users.AddUser(User("MGR1", "secret", "MANAGERS"));
        for (const char* id : {"CFG1", "CFG2", "CFG3"})
            m_users.AddUser(User(id, "secret", "CONFIG"));
        m_users.AddUser(User("PLAIN1", "secret", "PLAIN"));
    }

    void TearDown() override
    {
        UserMgrTest::TearDown();
        SetRexxMgrState(0);
    }

    std::unique_ptr<AcpTestClient> LogOn(const std::string& id, uint32_t version = 18)
    {
        auto client = Tcpip();
        const char* password = id == "ADMINISTRATOR" ? "Adm1n" : "secret";
        if (!client || client->ConnectAndLogin(id, password, version) != 1 || !LoggedOn(id))
            return nullptr;
        // The logon's own messages come first.
        if (!client->WaitFor(ACP_MESSAGE_USERLIST))
            return nullptr;
        return client;
    }

    uint32_t HandleOf(const std::string& id)
    {
        CUser* user = m_userMgr->FindUser(id);
        return user ? user->GetUserHandle() : 0;
    }

    // The waiting script's thread: the REXX stand-in's.
    static uint32_t ScriptThread() { return GetComponentThread(KVDEST_REXXMGR); }

    static bool PostPrompt(uint32_t kind, const std::string& target, uint32_t* hAcp = nullptr)
    {
        CAcpPromptRequest* request =
            CAcpPromptRequest::CreateAcpPromptRequest(ScriptThread(), "SCRIPT1", "Go on?", 0, kind, target);
        if (!request)
            return false;
        if (hAcp)
            *hAcp = request->hAcp;
        if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_REQUEST_KVNPROMPT>(request, 0u))) {
            request->Release();
            return false;
        }
        return true;
    }

    static bool Answer(AcpTestClient& client, uint32_t hAcp, const std::string& answer)
    {
        return SendMessageObject(client, CAcpPromptResponse::CreateAcpPromptRequest(hAcp, answer, 0));
    }

    // The script's answer: reply kind and text.
    bool ScriptAnswer(uint32_t& kind, std::string& text)
    {
        Posted answer;
        if (!m_rexx.Log().WaitFor(ACP_RESPONSE_KVNPROMPT, &answer))
            return false;
        Rebuilt r(answer.image);
        if (!r.buf)
            return false;
        kind = r.As<CAcpPromptResponse>()->GetReplyKind();
        text = r.As<CAcpPromptResponse>()->GetAnswer();
        return true;
    }

    static void TakeScriptInfo(Posted& p)
    {
        if (p.id != ACP_REXXMGR_STARTSCRIPT)
            return;
        std::unique_ptr<CRexxScriptInfo> info(reinterpret_cast<CRexxScriptInfo*>(p.wParam));
        p.text = info->m_strScriptName + "|" + info->m_strParameters + "|" + info->m_strOwner;
    }

    ComponentStub m_rexx{KVDEST_REXXMGR, TakeScriptInfo};
};

} // namespace usertest
