/*
 * Drives a real server process for acceptance tests and talks to it as a client would. KvserverRig
 * edits the configuration files through the program's own classes and leaves installing, running
 * and log reading to InstalledServer; WriteStarter comes first, because AddHost and AddUser load,
 * change and save what it wrote, then Install and Start. AcpOperator works from the messages its
 * client has received: SessionHandle searches the session lists among them, and WaitScreen folds
 * the screen updates into m_screens. Its waits for the server run under Bounded, which cancels the
 * blocked device at the limit.
 */
#include "acceptance/kvserver_rig.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "device/device_tcpip.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace acceptance {

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs fn; when it has not returned within limit, cancel() releases it.
template <class Fn, class Cancel>
auto Bounded(std::chrono::milliseconds limit, Fn fn, Cancel cancel)
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    // fn runs on the calling thread while this one only watches the clock. cancel has to make fn
    // return, because nothing else here can stop it, and fn must not throw, since destroying an
    // unjoined thread ends the program.
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!finished.wait_for(guard, limit, [&] { return done; }))
            cancel();
    });
    auto result = fn();
    {
        // cancel runs with the same lock held, so once done is set it can no longer be called.
        std::lock_guard guard(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// The server

KvserverRig::KvserverRig() : m_server(TemporaryBase("kvn-acceptance")), m_base(m_server.Base())
{
    // Nothing of the rig listens on these ports yet, so the ones already picked are passed on to
    // keep the three different.
    m_nCollectorPort = FreePort();
    m_nClientPort = FreePort({m_nCollectorPort});
    m_nTelnetPort = FreePort({m_nCollectorPort, m_nClientPort});
}

KvserverRig::~KvserverRig() = default;

bool KvserverRig::WriteStarter()
{
    return kvn::WriteStarterConfiguration((m_base / "config").string(), kAdminPassword,
                                          static_cast<uint32_t>(m_nCollectorPort), m_error,
                                          static_cast<uint32_t>(m_nClientPort));
}

bool KvserverRig::AddHost(CHostCfg host)
{
    const std::string path = (m_base / "config" / kvn::kServerConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(path);
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system) {
        m_error = "server configuration not readable: " + loaded.detail;
        return false;
    }
    system->m_pConfiguredHosts->m_arrHosts.push_back(std::move(host));
    if (!kvn::SaveServerConfigFile(path, *system).ok()) {
        m_error = "server configuration not written";
        return false;
    }
    return true;
}

bool KvserverRig::AddUser(const std::string& userId, const std::string& password)
{
    CGroupInfo starter;
    starter.m_strName = kvn::kStarterAdminGroup;
    return AddUser(userId, password, starter);
}

bool KvserverRig::AddUser(const std::string& userId, const std::string& password, const CGroupInfo& group)
{
    const std::string path = (m_base / "config" / kvn::kUserConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
    if (!users) {
        m_error = "user configuration not readable: " + loaded.detail;
        return false;
    }
    int index = users->FindGroupByName(group.m_strName);
    if (index < 0) {
        // A new group is added without the members listed in the argument and gains only userId
        // below. A group that already exists is used as stored, and the argument's other fields
        // are ignored.
        CGroupInfo added = group;
        added.m_lstMembers.clear();
        if (!users->AddGroup(added) || (index = users->FindGroupByName(group.m_strName)) < 0) {
            m_error = "group " + group.m_strName + " not added";
            return false;
        }
    }
    // Membership is kept on both sides, in the group's member list and in the user's m_strGroup,
    // and the two have to agree. Nothing reaches the file before the save, so an earlier failure
    // leaves it as it was.
    users->m_arrGroups[static_cast<size_t>(index)].m_lstMembers.push_back(userId);
    CUserInfo user;
    user.m_strUserId = userId;
    user.m_strPassword = password;
    user.m_strGroup = group.m_strName;
    users->AddUser(user);
    if (!kvn::SaveUserConfigFile(path, *users).ok()) {
        m_error = "user configuration not written";
        return false;
    }
    return true;
}

void KvserverRig::WriteProfile(const std::string& more)
{
    // Each call truncates the file, so all extra lines must come in one call; they follow the
    // fixed ones.
    std::ofstream(m_base / "config" / "kvsvrprf.txt")
        << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD \"" << kAdminPassword
        << "\"\nENABLE_TELNET_CLIENT_CONNECTIONS YES\nTELNET_SERVER_LISTENING_PORT " << m_nTelnetPort << "\n"
        // At this level a connection writes dozens of lines before its
        // logon, every one counted in its source's budget: the roads read
        // them, so the budget is the whole road's.
        << "STRANGER_LOG_LINES 1000000\nSTRANGER_LOG_LINES_PER_ADDRESS 1000000\n"
        << more;
}

bool KvserverRig::Install()
{
    m_error = m_server.Install();
    return m_error.empty();
}

bool KvserverRig::Start()
{
    m_error = m_server.Launch();
    if (m_error.empty())
        m_error = m_server.WaitStarted();
    return m_error.empty();
}

int KvserverRig::Stop()
{
    return m_server.Stop();
}

std::string KvserverRig::Log(const std::string& name) const
{
    return m_server.Log(name);
}

std::string KvserverRig::Tail(size_t bytes) const
{
    return m_server.Tail(bytes);
}

bool KvserverRig::WaitForLog(const std::string& text, std::chrono::seconds limit, const std::string& name) const
{
    return m_server.WaitForLog(text, limit, name);
}

size_t KvserverRig::CountInLog(const std::string& text, const std::string& name) const
{
    return m_server.CountInLog(text, name);
}

std::vector<std::string> KvserverRig::LogFilesHolding(const std::vector<std::string>& texts) const
{
    std::vector<std::string> holding;
    for (const fs::path& folder : {m_base / "logs", m_base / "bin", m_base / "temp"}) {
        std::error_code ec;
        // With ec a folder that does not exist yields no entries instead of an exception.
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || (name.find(".log") == std::string::npos && name.find(".txt") == std::string::npos))
                continue;
            const std::string content = ReadFile(entry.path());
            for (const std::string& text : texts)
                if (content.find(text) != std::string::npos)
                    holding.push_back(name + " holds " + text);
        }
    }
    return holding;
}

// ---------------------------------------------------------------------------
// The ACP operator

std::unique_ptr<AcpOperator> AcpOperator::Connect(int port)
{
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
    if (!device->Init() || !device->Open() || !device->Connect())
        return nullptr;
    return std::make_unique<AcpOperator>(std::make_unique<svrcomtest::AcpTestClient>(std::move(device)));
}

AcpOperator::AcpOperator(std::unique_ptr<svrcomtest::AcpTestClient> client) : m_client(std::move(client)) {}

int AcpOperator::LogOn(const std::string& userId, const std::string& password, bool compress,
                       std::chrono::milliseconds typing)
{
    // The typing pause is added to the limit so that it does not eat into the time for the
    // exchange: a pause of 90 seconds gives 150. Cancelling is aimed at a blocked read and does
    // not cut the sleep short.
    return Bounded(
        std::chrono::seconds(60) + typing,
        [&] {
            if (!m_client->ReadConnectReady())
                return -1;
            if (m_client->Connect(18, compress) != 1)
                return -1;
            if (typing.count() > 0)
                std::this_thread::sleep_for(typing);
            return m_client->Login(userId, password);
        },
        [&] { m_client->Device().CancelBlocking(); });
}

uint32_t AcpOperator::SessionHandle(const std::string& name)
{
    // Lists are searched in the order they arrived and the first match wins. A result of 0 means
    // not found, so a nonzero found also ends the inner loop.
    const auto find = [&]() -> uint32_t {
        for (const svrcomtest::AcpReceived& m : m_client->Received()) {
            if (m.msgid != ACP_MESSAGE_SESSIONLIST)
                continue;
            CAcpBuf* copy = CAcpBuf::CreateFromImage(nullptr, m.image, 1, 18);
            if (!copy)
                continue;
            const auto* list = static_cast<const CAcpSessionList*>(copy);
            uint32_t found = 0;
            for (uint32_t i = 0; found == 0; ++i) {
                uint32_t h = 0, type = 0;
                std::string entry;
                if (!list->GetSession(i, h, entry, type))
                    break;
                if (entry == name)
                    found = h;
            }
            copy->Release();
            if (found)
                return found;
        }
        return 0;
    };
    // The wait is only for a first list, not for one that holds the name; its result can be
    // dropped because find returns 0 when no list came.
    if (!m_client->HasReceived(ACP_MESSAGE_SESSIONLIST))
        Bounded(
            std::chrono::seconds(30), [&] { return m_client->WaitFor(ACP_MESSAGE_SESSIONLIST); },
            [&] { m_client->Device().CancelBlocking(); });
    return find();
}

bool AcpOperator::Select(uint32_t hSession)
{
    const uint32_t hAcp = CAcp::MakeAcpHandle(hSession, m_client->NextRequestHandle());
    std::vector<uint8_t> select;
    // The words go out byte by byte, lowest first, whatever the host's byte order: 24 becomes 18
    // 00 00 00 in hex.
    for (uint32_t word : {0u, uint32_t{ACP_REQUEST_SELECTSESSION}, 24u, hAcp, 0u, 0u})
        for (int i = 0; i < 4; ++i)
            select.push_back(static_cast<uint8_t>(word >> (8 * i)));
    if (!m_client->SendRaw(select))
        return false;
    svrcomtest::AcpReceived context;
    const bool answered = Bounded(
        std::chrono::seconds(30), [&] { return m_client->WaitFor(ACP_RESPONSE_SELECTSESSION, &context); },
        [&] { m_client->Device().CancelBlocking(); });
    return answered && context.U32(24) == 1;
}

bool AcpOperator::Key(uint32_t hSession, uint32_t key)
{
    // No reply is awaited, so true only means that the client reported the key as sent.
    std::vector<uint8_t> bytes;
    for (uint32_t word : {0u, uint32_t{ACP_INPUT_KEYSTROKE}, 24u, CAcp::MakeAcpHandle(hSession, 0), key, 0u})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return m_client->SendRaw(bytes);
}

bool AcpOperator::Type(uint32_t hSession, const std::string& text)
{
    // unsigned char keeps bytes from 0x80 up positive: where char is signed, 0xE9 would otherwise
    // become the key 0xFFFFFFE9. A failure midway leaves the earlier keys sent.
    for (unsigned char c : text)
        if (!Key(hSession, c))
            return false;
    return true;
}

bool AcpOperator::WaitFor(uint32_t msgid, svrcomtest::AcpReceived* message, std::chrono::seconds limit)
{
    return Bounded(
        limit, [&] { return m_client->WaitFor(msgid, message); }, [&] { m_client->Device().CancelBlocking(); });
}

bool AcpOperator::Fold(const svrcomtest::AcpReceived& message)
{
    if (message.msgid != ACP_OUTPUT_FULLSCREEN && message.msgid != ACP_OUTPUT_DELTA &&
        message.msgid != ACP_OUTPUT_FULLSCREEN_DELTA)
        return false;
    AcpScreenUpdate update;
    if (!CAcpFullScreen::ReadScreenImage(message.image, update))
        return false;
    // Screens are keyed by the low 16 bits of the handle, so 0x00050003 updates screen 3, and a
    // session's first update creates its entry. Screen and Cols look up hSession unmasked, so it
    // has to fit in 16 bits.
    m_screens[message.hAcp & 0xFFFF].Apply(update);
    return true;
}

bool AcpOperator::WaitScreen(uint32_t hSession, const std::function<bool(const std::string&)>& pred,
                             std::chrono::seconds limit)
{
    // Deltas build on what came before, so messages are folded in the order received, and for
    // every session, not just hSession. m_nFolded survives between calls, which keeps a later wait
    // from folding the same message again.
    const auto caughtUp = [&] {
        const auto& all = m_client->Received();
        for (; m_nFolded < all.size(); ++m_nFolded)
            Fold(all[m_nFolded]);
        return pred(Screen(hSession));
    };
    // An earlier wait may already have read the update that satisfies pred; reading on first could
    // block for a message that never comes.
    if (caughtUp())
        return true;
    return Bounded(
        limit,
        [&] {
            for (;;) {
                svrcomtest::AcpReceived message;
                // The message itself is not used here: caughtUp takes it from Received(), so the
                // loop relies on Next recording it there.
                if (!m_client->Next(message))
                    return false;
                if (caughtUp())
                    return true;
            }
        },
        [&] { m_client->Device().CancelBlocking(); });
}

std::string AcpOperator::Screen(uint32_t hSession) const
{
    const auto it = m_screens.find(hSession);
    std::string text;
    if (it == m_screens.end())
        return text;
    // Each cell gives exactly one character and rows are not separated, so with 80 columns row 2,
    // column 5, both counted from 0, is at 2 * 80 + 5 = 165.
    for (uint16_t c : it->second.cells)
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
    return text;
}

uint32_t AcpOperator::Cols(uint32_t hSession) const
{
    const auto it = m_screens.find(hSession);
    return it == m_screens.end() ? 0 : it->second.cols;
}

} // namespace acceptance
