// The client registry on a temporary key store: first start, rectangles,
// dead entries, the stored password's forms and the unavailable store.
#include "client/client_registry.h"

#include "acp/acp.h"
#include "client/client_config.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "log/log_test_dir.h"
#include "platform/user_secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using kvn::KeyRoot;

// Held as std::string, so tests can append to it: kServers + "\\srv\\TSO" names the key of session
// TSO of server srv, with the backslash separating key levels.
const std::string kRoot = CClientRegistry::kRootKey;
const std::string kServers = kRoot + "\\Servers and Sessions";

// Each test gets its own key store in a temporary folder. Registries are locals of the test body,
// so they end before m_store, to which they hold a reference. m_config outlives them as well: a
// second registry initialised with it plays the next client start, with the same descriptors still
// in place.
class ClientRegistryTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        m_keys = (m_root / "keys").string();
        // Only the user folder is made here. Its mode is then set explicitly, because the mode
        // create_directories leaves depends on the umask, and a user root that others can read
        // makes RegSetServer drop the password.
        std::filesystem::create_directories(m_keys + "/user");
        ::chmod(m_keys.c_str(), 0700);
        ::chmod((m_keys + "/user").c_str(), 0700);
        // The machine root comes first, the user root second; the tests use only the latter.
        m_store = std::make_unique<kvn::KeyStore>(m_keys + "/machine", m_keys + "/user");
        InstallLog(LOGKIND_CLIENT, "../logs/registry.log", LOG_VERBOSE);
    }

    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. The
    // configuration owns the descriptor, so the returned reference is good only while m_config
    // keeps it.
    CServerDescriptor& AddServer(const std::string& name)
    {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        CServerDescriptor* raw = server.get();
        m_config.AddServer(std::move(server));
        return *raw;
    }

    std::string Log() { return ReadAll("../logs/registry.log"); }

    // Writes a password in the old form: a 32-byte image, zero padded and then scrambled in place.
    // "pw1" fills three bytes and leaves 29 zeros before scrambling. The text must fit in 32
    // bytes, as std::copy checks no bounds. A failed ASSERT leaves only this helper, not the
    // calling test.
    void StoreOldPassword(const std::string& server, const std::string& password)
    {
        std::vector<uint8_t> image(32, 0);
        std::copy(password.begin(), password.end(), image.begin());
        CAcp::ScrambleImage(image.data(), image.size());
        ASSERT_TRUE(m_store->SetBinary(KeyRoot::User, kServers + "\\" + server, "Password", image));
    }

    // Writes an entry with both switches on and the user id as a scrambled 32-byte image, but no
    // password. Tests that need one call StoreOldPassword as well.
    void StoreServer(const std::string& server, const std::string& userId)
    {
        const std::string key = kServers + "\\" + server;
        std::vector<uint8_t> image(32, 0);
        std::copy(userId.begin(), userId.end(), image.begin());
        CAcp::ScrambleImage(image.data(), image.size());
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, key, "AutoConnect", 1));
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, key, "AutoLogin", 1));
        ASSERT_TRUE(m_store->SetBinary(KeyRoot::User, key, "User ID", image));
    }

    // Builds a record whose values mostly differ from the defaults, such as status bar 0 instead
    // of 1, so a round trip shows that they were really read. The rectangle is 400 high (410 - 10)
    // and 600 wide (620 - 20), large enough not to be replaced on loading. The record keeps a
    // plain pointer to the server, which must outlive it.
    static std::unique_ptr<CRegSessionRecord> Record(CServerDescriptor& server, const std::string& session)
    {
        auto r = std::make_unique<CRegSessionRecord>();
        r->m_pServer = &server;
        r->m_nAutoSelect = 1;
        r->m_nTop = 10;
        r->m_nBottom = 410;
        r->m_nLeft = 20;
        r->m_nRight = 620;
        r->m_strFont = "DejaVu Sans Mono";
        r->m_strSessionName = session;
        r->m_strWindowSize = "Max";
        r->m_nStatusBar = 0;
        r->m_nToolBar = 1;
        return r;
    }

    std::string m_keys;
    std::unique_ptr<kvn::KeyStore> m_store;
    CKvnClientConfig m_config;
};

TEST_F(ClientRegistryTest, FirstStartCreatesTheRootAndStillLoadsServers)
{
    CClientRegistry registry(*m_store);
    EXPECT_EQ(CClientRegistry::Get(), &registry);
    // Four different non-zero sides, so a rectangle overwritten with zeros or the fail-safe one
    // would show.
    ClientWindowRect rect{1, 2, 3, 4};
    EXPECT_EQ(registry.Init(m_config, rect), 0);
    EXPECT_EQ(registry.GetState(), CClientRegistry::STATE_AVAILABLE);
    uint32_t version = 0;
    EXPECT_TRUE(m_store->GetDword(KeyRoot::User, kRoot, "Version", version));
    EXPECT_EQ(version, 1u);
    EXPECT_TRUE(m_store->KeyExists(KeyRoot::User, kRoot + "\\General"));
    EXPECT_EQ(rect.top, 1); // nothing stored: the window keeps its rectangle
    const std::string log = Log();
    EXPECT_NE(log.find("KV Client registry creation succeeded."), std::string::npos);
    // The 2 is ENOENT: the General key was just created but holds no values yet. Init reports 0
    // all the same, because missing general defaults are no failure of the start.
    EXPECT_NE(log.find("General defaults not found. General defaults unavailable. nRet: 2"), std::string::npos);

    // A root without general values whose server entry is read all the same.
    CServerDescriptor& server = AddServer("alpha");
    StoreServer("alpha", "OPER1");
    StoreOldPassword("alpha", "pw1");
    // Constructed while the first registry still lives; from here on Get() returns the newer one.
    CClientRegistry again(*m_store);
    EXPECT_EQ(again.Init(m_config, rect), 0);
    EXPECT_EQ(server.m_strUserId, "OPER1");
    EXPECT_EQ(server.m_strPassword, "pw1");
    EXPECT_EQ(server.m_nRegAutoConnect, 1u);
    EXPECT_TRUE(server.m_bRegComplete);
    EXPECT_EQ(CClientRegistry::Get(), &again);
}

TEST_F(ClientRegistryTest, BadRectanglesBecomeTheFailSafeOne)
{
    struct Case {
        const char* name;
        ClientWindowRect stored;
        bool session;
        ClientWindowRect expected;
    };
    // 300 high and 400 wide. A rectangle that fails the check is replaced as a whole: with only
    // left at -5, the good top, bottom and right are dropped too.
    const ClientWindowRect failSafe{100, 400, 100, 500};
    // The session rows close in on the minimum size from both sides: a height of 140 (240 - 100)
    // is refused and 150 accepted, a width of 160 refused and 170 accepted. The main window has no
    // such minimum, as its 20 by 20 row shows.
    const Case cases[] = {
        {"main top below bottom", {300, 200, 100, 500}, false, failSafe},
        {"main good", {50, 300, 60, 700}, false, {50, 300, 60, 700}},
        {"main small is fine", {0, 20, 0, 20}, false, {0, 20, 0, 20}},
        {"main negative left", {10, 300, -5, 500}, false, failSafe},
        {"session 140 high", {100, 240, 100, 600}, true, failSafe},
        {"session 160 wide", {100, 400, 100, 260}, true, failSafe},
        {"session good", {100, 250, 100, 270}, true, {100, 250, 100, 270}},
    };
    // Configured before any Init, because Init deletes the entries of servers it does not find in
    // the configuration, and the session rows store theirs below srv.
    CServerDescriptor& server = AddServer("srv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = c.session ? kServers + "\\srv\\TSO" : kRoot + "\\General";
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, key, "Top", static_cast<uint32_t>(c.stored.top)));
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, key, "Bottom", static_cast<uint32_t>(c.stored.bottom)));
        // The store holds unsigned 32-bit values, so -5 is written as 4294967291 and has to be
        // turned back into a negative number on loading for the check to catch it.
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, key, "Left", static_cast<uint32_t>(c.stored.left)));
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, key, "Right", static_cast<uint32_t>(c.stored.right)));
        CClientRegistry registry(*m_store);
        ClientWindowRect rect;
        ASSERT_EQ(registry.Init(m_config, rect), 0);
        ClientWindowRect got = rect;
        if (c.session) {
            // The descriptor must exist before LoadSessions, which fills the sessions the server
            // lists and deletes stored ones it does not.
            CSessionDescriptor* session = server.AddSession("TSO", 7);
            registry.LoadSessions(server);
            got = {session->m_nTop, session->m_nBottom, session->m_nLeft, session->m_nRight};
            // The sides were copied into got first, so the checks below no longer need the
            // session. The same server serves the next row, which adds TSO again.
            server.Destroy();
        }
        EXPECT_EQ(got.top, c.expected.top);
        EXPECT_EQ(got.bottom, c.expected.bottom);
        EXPECT_EQ(got.left, c.expected.left);
        EXPECT_EQ(got.right, c.expected.right);
    }
}

TEST_F(ClientRegistryTest, DeadEntriesGoButTheRexxConsoleEntryStays)
{
    CServerDescriptor& live = AddServer("live");
    StoreServer("live", "U");
    StoreServer("gone", "U");
    // Gives the dead server a session key, so its removal has to cope with an entry that has keys
    // below it.
    ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kServers + "\\gone\\TSO", "AutoSelect", 1));
    // No descriptor is ever added for OLD, so LoadSessions has to remove it.
    ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kServers + "\\live\\OLD", "AutoSelect", 1));
    ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kServers + "\\live\\CICS", "AutoSelect", 1));
    // Not one of "Min", "Max" or "Win"; it has to load as "Win".
    ASSERT_TRUE(m_store->SetString(KeyRoot::User, kServers + "\\live\\CICS", "WindowSize", "Huge"));
    // No listed session bears this name either, yet LoadSessions must spare the key: the geometry
    // of REXX consoles is kept here.
    ASSERT_TRUE(m_store->SetString(KeyRoot::User, kServers + "\\live\\Generic_REXX_Session", "WindowSize", "Max"));
    ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kServers + "\\live\\Generic_REXX_Session", "StatusBar", 0));

    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(m_config, rect), 0);
    EXPECT_FALSE(m_store->KeyExists(KeyRoot::User, kServers + "\\gone"));
    EXPECT_TRUE(m_store->KeyExists(KeyRoot::User, kServers + "\\live"));
    // The count covers "gone" alone; the configured "live" is not part of it.
    EXPECT_NE(Log().find("1 Dead server connections found in registry"), std::string::npos);

    CSessionDescriptor* cics = live.AddSession("CICS", 1);
    ASSERT_EQ(registry.LoadSessions(live), 0);
    EXPECT_EQ(cics->m_nRegAutoSelect, 1u);
    EXPECT_EQ(cics->m_strWindowSize, "Win");
    EXPECT_FALSE(cics->m_bRegComplete); // its rectangle is missing
    EXPECT_FALSE(m_store->KeyExists(KeyRoot::User, kServers + "\\live\\OLD"));
    EXPECT_TRUE(m_store->KeyExists(KeyRoot::User, kServers + "\\live\\Generic_REXX_Session"));

    // A descriptor outside the server's session list. Its own name is "REXX", so the stored values
    // are found through its server and the fixed key name, not through the session's name.
    CSessionDescriptor rexx(&live, "REXX", 0);
    registry.LoadGenericRexxSession(rexx);
    EXPECT_EQ(rexx.m_strWindowSize, "Win"); // a REXX console always opens normal
    // Differs from the default of 1, which proves that the key was read even though its stored
    // "Max" was not applied.
    EXPECT_EQ(rexx.m_nStatusBar, 0u);
}

TEST_F(ClientRegistryTest, SessionsRoundTripAndAServerWithoutUserIdGetsNoEntry)
{
    CServerDescriptor& server = AddServer("srv");
    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(m_config, rect), 0);
    ASSERT_EQ(registry.RegSetSession(Record(server, "TSO")), 0);
    std::vector<std::string> values;
    m_store->EnumValues(KeyRoot::User, kServers + "\\srv", values);
    // The key srv may exist as parent of TSO, but it must carry no values of its own: without a
    // user id the server's entry is not written, while the session's geometry still is.
    EXPECT_TRUE(values.empty());
    EXPECT_NE(Log().find("Empty user ID. Not saving registry entry for srv"), std::string::npos);

    CSessionDescriptor* tso = server.AddSession("TSO", 3);
    ASSERT_EQ(registry.LoadSessions(server), 0);
    EXPECT_EQ(tso->m_nRegAutoSelect, 1u);
    EXPECT_EQ(tso->m_nTop, 10);
    EXPECT_EQ(tso->m_nBottom, 410);
    EXPECT_EQ(tso->m_nLeft, 20);
    EXPECT_EQ(tso->m_nRight, 620);
    EXPECT_EQ(tso->m_strFont, "DejaVu Sans Mono");
    EXPECT_EQ(tso->m_strWindowSize, "Max");
    EXPECT_EQ(tso->m_nStatusBar, 0u);
    EXPECT_EQ(tso->m_nToolBar, 1u);
    EXPECT_TRUE(tso->m_bRegComplete);

    // The main window's rectangle round trip.
    ASSERT_EQ(registry.RegSetGeneralParameters({20, 420, 30, 630}), 0);
    // Starts with all sides 0, so the values checked below can come only from the store.
    ClientWindowRect back;
    CClientRegistry again(*m_store);
    ASSERT_EQ(again.Init(m_config, back), 0);
    EXPECT_EQ(back.top, 20);
    EXPECT_EQ(back.right, 630);

    // A record for a server no longer configured writes nothing.
    CServerDescriptor stray;
    // Never added to m_config. The check relies on the Init of "again" above, since before Init
    // any server counts as known.
    stray.m_strName = "stray";
    EXPECT_NE(again.RegSetSession(Record(stray, "TSO")), 0);
    EXPECT_FALSE(m_store->KeyExists(KeyRoot::User, kServers + "\\stray"));
}

// The store keeps no password without an automatic logon; such an entry is
// whole all the same, so its AutoConnect applies at the next start.
TEST_F(ClientRegistryTest, AnEntryWithoutAPasswordIsWholeAndKeepsItsAutoConnect)
{
    CServerDescriptor& server = AddServer("local");
    server.m_nRegAutoConnect = 1;
    server.m_nEnableAutoConnect = 1;
    server.m_strUserId = "OPER";
    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(m_config, rect), 0);
    ASSERT_EQ(registry.RegSetServer(server), 0);
    std::vector<uint8_t> value;
    EXPECT_FALSE(m_store->GetBinary(KeyRoot::User, kServers + "\\local", "Password", value));

    // Wipes what the first registry saved, so that the values checked below must come from the
    // store.
    server.m_nRegAutoConnect = 0;
    server.m_strUserId.clear();
    server.m_bRegComplete = false;
    CClientRegistry again(*m_store);
    ASSERT_EQ(again.Init(m_config, rect), 0);
    EXPECT_TRUE(server.m_bRegComplete);
    EXPECT_EQ(server.m_nRegAutoConnect, 1u);
    EXPECT_EQ(server.m_strUserId, "OPER");
    EXPECT_TRUE(server.m_strPassword.empty());
    // A missing password is a normal state here and must not be logged as a failed query.
    EXPECT_EQ(Log().find("Password value query failed"), std::string::npos) << Log();
}

TEST_F(ClientRegistryTest, PasswordIsStoredOnlyInTheNewFormAndOnlyWhenChosen)
{
    CServerDescriptor& server = AddServer("srv");
    StoreServer("srv", "OPER");
    StoreOldPassword("srv", "oldpw");
    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(m_config, rect), 0);
    ASSERT_EQ(server.m_strPassword, "oldpw");

    const std::string key = kServers + "\\srv";
    // Returns false when there is no password value or it cannot be unprotected. The old image is
    // exactly 32 bytes long, so any other size shows that the value was rewritten in the new form.
    const auto storedPassword = [&](std::string& out) {
        std::vector<uint8_t> value;
        if (!m_store->GetBinary(KeyRoot::User, key, "Password", value))
            return false;
        EXPECT_NE(value.size(), 32u);
        return kvn::UnprotectUserSecret(value, out);
    };

    // Auto logon chosen and the logon accepted: the new form, same password.
    server.m_nRegAutoLogin = 1;
    server.m_nEnableAutoLogon = 1;
    server.m_bLogonAccepted = true;
    ASSERT_EQ(registry.RegSetServer(server), 0);
    std::string password;
    ASSERT_TRUE(storedPassword(password));
    EXPECT_EQ(password, "oldpw");

    struct Case {
        const char* name;
        uint32_t regAutoLogin, enableAutoLogon;
        bool accepted;
        mode_t rootMode;
    };
    // Saving the password takes all of these together: both logon switches on, an accepted logon
    // and a user root closed to others. Each row breaks just one of them.
    const Case cases[] = {
        {"auto login off", 0, 1, true, 0700},
        {"auto logon disabled", 1, 0, true, 0700},
        {"logon not accepted", 1, 1, false, 0700},
        {"root readable by others", 1, 1, true, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All conditions hold at this point, so a password is stored again. The save below must
        // therefore delete an existing value, not merely skip writing one, and still return 0.
        ASSERT_EQ(registry.RegSetServer(server), 0); // restore a stored one
        server.m_nRegAutoLogin = c.regAutoLogin;
        server.m_nEnableAutoLogon = c.enableAutoLogon;
        server.m_bLogonAccepted = c.accepted;
        ::chmod((m_keys + "/user").c_str(), c.rootMode);
        ASSERT_EQ(registry.RegSetServer(server), 0);
        EXPECT_FALSE(storedPassword(password));
        ::chmod((m_keys + "/user").c_str(), 0700);
        // Puts the conditions back for the save that opens the next row.
        server.m_nRegAutoLogin = server.m_nEnableAutoLogon = 1;
        server.m_bLogonAccepted = true;
    }
    EXPECT_NE(Log().find("can be read by other users. Password not saved."), std::string::npos);

    // A value that does not read counts as no password; it is never logged.
    ASSERT_TRUE(m_store->SetBinary(KeyRoot::User, key, "Password", {1, 2, 3, 's', 'e', 'c'}));
    server.m_strPassword.clear();
    CClientRegistry again(*m_store);
    ASSERT_EQ(again.Init(m_config, rect), 0);
    EXPECT_TRUE(server.m_strPassword.empty());
    // Unlike an entry with no password at all, one with an unreadable password is not whole,
    // though its user id still loads.
    EXPECT_FALSE(server.m_bRegComplete);
    EXPECT_EQ(server.m_strUserId, "OPER");
    EXPECT_NE(Log().find("Stored password of server connection srv cannot be read."), std::string::npos);
    EXPECT_EQ(Log().find("oldpw"), std::string::npos);
}

TEST_F(ClientRegistryTest, UnavailableStoreWritesNothing)
{
    // Puts a regular file where the user root's folder should be, so the root key can be neither
    // opened nor created.
    std::filesystem::remove_all(m_keys + "/user");
    { std::ofstream(m_keys + "/user") << "not a folder"; }
    CServerDescriptor& server = AddServer("srv");
    // With a user id set, the refusals below must come from the registry's state and not from an
    // empty id.
    server.m_strUserId = "OPER";
    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    EXPECT_NE(registry.Init(m_config, rect), 0);
    EXPECT_EQ(registry.GetState(), CClientRegistry::STATE_UNAVAILABLE);
    EXPECT_EQ(registry.RegSetSession(Record(server, "TSO")), CClientRegistry::kUnavailable);
    EXPECT_EQ(registry.RegSetServer(server), CClientRegistry::kUnavailable);
    EXPECT_EQ(registry.RegSetGeneralParameters({1, 400, 1, 500}), CClientRegistry::kUnavailable);
    EXPECT_EQ(registry.RegDeleteServer(std::make_unique<std::string>("srv")), CClientRegistry::kUnavailable);
    EXPECT_NE(Log().find("KV Client registry unavailable. Session defaults not saved."), std::string::npos);
    // The file is still there, so no call replaced it with a folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(m_keys + "/user"));
}

TEST_F(ClientRegistryTest, NamesTheStoreCannotTakeAreNotStored)
{
    // The dots have a meaning of their own in file paths, and the slashes would split one name
    // into two levels.
    const char* names[] = {"..", "a\\b", "a/b", "."};
    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(m_config, rect), 0);
    int index = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        CServerDescriptor& server = AddServer(name);
        server.m_strUserId = "OPER";
        EXPECT_NE(registry.RegSetServer(server), 0);
        EXPECT_NE(registry.RegSetSession(Record(server, "TSO")), 0);
        // A server with a storable name, so only the session's name can make the next call fail.
        // The index gives each pass a different server.
        CServerDescriptor& good = AddServer("ok" + std::to_string(index++));
        EXPECT_NE(registry.RegSetSession(Record(good, name)), 0);
    }
    std::vector<std::string> stored;
    // If nothing was ever written, the key may be missing and the enumeration fail; that is
    // accepted as long as the list is empty.
    ASSERT_TRUE(m_store->EnumSubKeys(KeyRoot::User, kServers, stored) || stored.empty());
    for (const std::string& s : stored) {
        std::vector<std::string> sessions;
        m_store->EnumSubKeys(KeyRoot::User, kServers + "\\" + s, sessions);
        EXPECT_TRUE(sessions.empty()) << s;
    }
    std::vector<std::string> rootKeys;
    ASSERT_TRUE(m_store->EnumSubKeys(KeyRoot::User, "SOFTWARE\\VELMAR\\KORVANE", rootKeys));
    // No name may have led to a key beside the registry's own root.
    EXPECT_EQ(rootKeys, std::vector<std::string>{"Version120"});
}

} // namespace
