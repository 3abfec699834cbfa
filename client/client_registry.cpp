/*
 * Keeps window positions, server logon defaults and session defaults in a per-user key tree: the
 * root holds a general key and a servers key, which has one key per server connection and, beneath
 * that, one per session. Init opens or creates the tree, sets m_nState and loads the general
 * values and the servers; LoadSessions and LoadGenericRexxSession read the sessions. The writers
 * return kUnavailable while m_nState is STATE_UNAVAILABLE. The m_bRegComplete flag links loading
 * to saving: RegSetSession writes the server entry first when that server's flag is unset.
 */
#include "client/client_registry.h"

#include "acp/acp.h"
#include "client/client_config.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/user_secret.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using kvn::KeyRoot;

constexpr const char* kGeneralKey = "General";
// One sub key per server connection lies under this key, and one per session under each server.
// The names are part of the stored layout, so a changed string would no longer find existing
// entries.
constexpr const char* kServersKey = "Servers and Sessions";
// Byte length of the scrambled user id. A stored password of exactly this length is also taken for
// the older scrambled form, so the number serves LoadServers twice.
constexpr size_t kUserIdImage = 32;
// Applies in both directions: IsStorableName refuses longer names when writing, and the loaders
// treat longer key names as dead entries.
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxTextValue = 64;

// Set by the constructor and cleared by the destructor. It is atomic so that Get can read it from
// another thread without a lock, but it does not keep the object alive.
std::atomic<CClientRegistry*> s_pRegistry{nullptr};

// The key store's error of the last failed call (never 0 after a failure).
int StoreError()
{
    // Reads the store's last error, so it has to be called straight after the failed call, before
    // another store call can replace the value. EIO stands in when the store reports 0, because
    // callers take 0 as success.
    const int error = kvn::KeyStore::LastError();
    return error != 0 ? error : EIO;
}

// The unsigned check of a stored rectangle; sessions also need a least size.
bool RectFails(const ClientWindowRect& r, bool withSize)
{
    // As unsigned numbers, negative coordinates become very large. Top -5 turns into 4294967291
    // and fails against bottom 400, while left -1900 with right -1000 keeps its order and passes,
    // so a window wholly at negative coordinates is accepted.
    const auto top = static_cast<uint32_t>(r.top);
    const auto bottom = static_cast<uint32_t>(r.bottom);
    const auto left = static_cast<uint32_t>(r.left);
    const auto right = static_cast<uint32_t>(r.right);
    if (top > bottom || bottom < 10 || left > right || right < 10)
        return true;
    // The subtractions cannot wrap, because the test above has already returned for top > bottom
    // or left > right. Top 100 with bottom 200 gives a height of 100, which is under 150 and
    // fails, but only when withSize is set.
    return withSize && (bottom - top < 150 || right - left < 170);
}

// The order is top, bottom, left, right. This gives a window 300 high and 400 wide, which passes
// RectFails with and without the size test.
constexpr ClientWindowRect kFailSafeRect{100, 400, 100, 500};

// Names and folders go through here before they are logged, since they come from the
// configuration, the store or a session record and may hold characters that do not belong in a log
// line.
std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

// Ends the text at the first NUL or after max bytes, whichever comes first. Without a NUL, find
// gives npos and max decides: Cut("Maximized", 3) gives "Max". The second min keeps a max beyond
// the end within the string.
std::string Cut(const std::string& s, size_t max)
{
    const size_t end = std::min(s.find('\0'), max);
    return s.substr(0, std::min(end, s.size()));
}

} // namespace

// The newest object becomes the one Get returns, replacing an earlier one without destroying it.
CClientRegistry::CClientRegistry(kvn::KeyStore& store)
    : m_store(store)
{
    s_pRegistry.store(this);
}

// Clears the shared pointer only if it still names this object, so destroying an older registry
// does not unhook a newer one. The local copy is needed because compare_exchange_strong writes the
// current value into its first argument when the comparison fails.
CClientRegistry::~CClientRegistry()
{
    CClientRegistry* self = this;
    s_pRegistry.compare_exchange_strong(self, nullptr);
}

// Gives null before a registry is constructed and after the registered one is destroyed, so
// callers have to test the result.
CClientRegistry* CClientRegistry::Get()
{
    return s_pRegistry.load();
}

// Nothing stays open afterwards. The key is probed by listing its sub keys, and the list is
// dropped; the result is 0 or the store's error, which lets callers tell ENOENT from other
// failures.
int CClientRegistry::OpenKey(const std::string& key) const
{
    std::vector<std::string> subKeys;
    return m_store.EnumSubKeys(KeyRoot::User, key, subKeys) ? 0 : StoreError();
}

std::string CClientRegistry::ServersKey() const
{
    return std::string(kRootKey) + "\\" + kServersKey;
}

std::string CClientRegistry::ServerKey(const std::string& server) const
{
    return ServersKey() + "\\" + server;
}

// Decides whether a name can serve as exactly one component of a key path. A separator would make
// "a\b" land one level deeper, and "." or ".." could address another key. A refusal is logged once
// per kind and name, so repeated saves do not fill the log.
bool CClientRegistry::IsStorableName(const std::string& name, const char* what)
{
    // The explicit length 3 is needed: built from the literal alone, the string would end at the
    // NUL, and names with an embedded NUL would pass.
    const bool ok = !name.empty() && name.size() <= kMaxNameLength && name != "." && name != ".." &&
                    name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
    if (!ok) {
        // m_loggedOnce is shared by several methods, and this lock guards it wherever it is
        // touched. The kind is put before the name, so a server and a session of the same name are
        // each reported.
        std::lock_guard lock(m_logOnceLock);
        if (m_loggedOnce.insert(std::string(what) + ":" + name).second) {
            KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::IsStorableName");
            KVN_LOG(LOG_ERROR, "KV Client registry cannot store the %s name %s. Its defaults are not saved.", what,
                    Esc(name).c_str());
        }
    }
    return ok;
}

// ---- Opening --------------------------------------------------------------

int CClientRegistry::OpenClientRegistry()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::OpenClientRegistry");
    if (m_store.KeyExists(KeyRoot::User, kRootKey)) {
        // A root key without a readable Version still counts as opened; m_nVersion then keeps the
        // value it had.
        uint32_t version = 0;
        if (m_store.GetDword(KeyRoot::User, kRootKey, "Version", version))
            m_nVersion = version;
        KVN_LOG(LOG_STATE, "KV Client registry exists for %s and has been opened.", kVersionName);
        return 0;
    }
    KVN_LOG(LOG_STATE, "KV Client registry does not exist. Attempting creation.");
    const int ret = CreateClientRegistry();
    if (ret != 0)
        KVN_LOG(LOG_ERROR, "KV Client registry creation failed. nRet: %d", ret);
    else
        KVN_LOG(LOG_STATE, "KV Client registry creation succeeded.");
    return ret;
}

// Creates the root key, its Version and the general key, and stops at the first failure. The
// servers key is not made here; RegSetServer creates a path that runs through it.
int CClientRegistry::CreateClientRegistry()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::CreateClientRegistry");
    if (!m_store.CreateKey(KeyRoot::User, kRootKey)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry create KORVANE key failed. nRet: %d", ret);
        return ret;
    }
    m_nVersion = m_nLayoutVersion;
    if (!m_store.SetDword(KeyRoot::User, kRootKey, "Version", m_nVersion)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry version store failed. nRet: %d", ret);
        return ret;
    }
    if (!m_store.CreateKey(KeyRoot::User, std::string(kRootKey) + "\\" + kGeneralKey)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry create GENERAL key failed. nRet: %d", ret);
        return ret;
    }
    return 0;
}

// ---- Loading at start -------------------------------------------------------

int CClientRegistry::Init(CKvnClientConfig& config, ClientWindowRect& mainRect)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::Init");
    // Kept for IsKnownServer, which walks the configured servers on later saves. Only the address
    // is held, so the configuration has to outlive its use here.
    m_pConfig = &config;
    int ret = OpenClientRegistry();
    if (ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Server and session defaults unavailable. nRet: %d", ret);
        m_nState = STATE_UNAVAILABLE;
        return ret;
    }
    KVN_LOG(LOG_TRACE, "KV Client registry opened successfully.");
    m_nState = STATE_AVAILABLE;
    ret = LoadGeneral(mainRect);
    // ENOENT is tolerated because a newly created general key holds no positions yet. Other errors
    // switch the registry to unavailable, which also stops later saves.
    if (ret != 0 && ret != ENOENT) {
        KVN_LOG(LOG_ERROR, "General defaults load failed. General defaults unavailable. nRet: %d", ret);
        m_nState = STATE_UNAVAILABLE;
        return ret;
    }
    if (ret == 0)
        KVN_LOG(LOG_TRACE, "General defaults loaded successfully.");
    else
        KVN_LOG(LOG_TRACE, "General defaults not found. General defaults unavailable. nRet: %d", ret);
    // A failure here is only logged. The state stays available and Init returns 0, so general
    // values and servers can still be saved later in the run.
    ret = LoadServers(config);
    if (ret == 0)
        KVN_LOG(LOG_TRACE, "Server defaults loaded successfully.");
    else
        KVN_LOG(LOG_ERROR, "Server defaults load failed. Server and session defaults unavailable. nRet: %d", ret);
    return 0;
}

// Reads the four sides straight into the caller's rectangle. A side that cannot be read keeps the
// value the caller passed in, so rect should hold usable defaults before the call.
int CClientRegistry::LoadGeneral(ClientWindowRect& rect)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::LoadGeneral");
    const std::string key = std::string(kRootKey) + "\\" + kGeneralKey;
    if (const int ret = OpenKey(key); ret != 0) {
        KVN_LOG(LOG_ERROR, "General key open failed. nRet: %d", ret);
        return ret;
    }
    struct Side {
        const char* name;
        int32_t* field;
        const char* failure;
    };
    // The order matters for the result: a side that is read sets ret back to 0, so the returned
    // value is that of the last entry, Left, and Init acts on it.
    const Side sides[] = {
        {"Top", &rect.top, "Top value query failed. nRet: %d"},
        {"Bottom", &rect.bottom, "Bottom value query failed. nRet: %d"},
        {"Right", &rect.right, "Right value query failed. nRet: %d"},
        {"Left", &rect.left, "Left value query failed. nRet: %d"},
    };
    int ret = 0;
    int read = 0;
    for (const Side& side : sides) {
        uint32_t value = 0;
        if (m_store.GetDword(KeyRoot::User, key, side.name, value)) {
            *side.field = static_cast<int32_t>(value);
            ++read;
            ret = 0;
        } else {
            ret = StoreError();
            KVN_LOG(LOG_STATE, side.failure, ret);
        }
    }
    // Only a full set is checked, since a mix of stored and preset sides says nothing about the
    // stored window. A rectangle that fails is logged and replaced as a whole rather than repaired
    // side by side.
    if (read == 4) {
        const char* line = "KV Client Window Top[%d] Bottom[%d] Left[%d] Right[%d].";
        if (RectFails(rect, false)) {
            KVN_LOG(LOG_ERROR, line, rect.top, rect.bottom, rect.left, rect.right);
            rect = kFailSafeRect;
            KVN_LOG(LOG_ERROR, "KV Client Window fail safe position Top[%d] Bottom[%d] Left[%d] Right[%d].", rect.top,
                    rect.bottom, rect.left, rect.right);
        } else {
            KVN_LOG(LOG_STATE, line, rect.top, rect.bottom, rect.left, rect.right);
        }
    }
    return ret;
}

// Walks the stored server keys and fills the matching descriptors of the configuration. Configured
// servers without a key are left untouched, and keys without a configured server are deleted at
// the end.
int CClientRegistry::LoadServers(CKvnClientConfig& config)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::LoadServers");
    const std::string serversKey = ServersKey();
    if (const int ret = OpenKey(serversKey); ret != 0) {
        KVN_LOG(LOG_ERROR, "Servers and Sessions key open failed. nRet: %d", ret);
        return ret;
    }
    std::vector<std::string> names;
    if (!m_store.EnumSubKeys(KeyRoot::User, serversKey, names)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "Servers and Sessions key query failed. nRet: %d", ret);
        return ret;
    }
    int ret = 0;
    // Names are collected first and deleted after the loop. An early return for a key that cannot
    // be opened therefore leaves all dead entries in place until a later load.
    std::vector<std::string> dead;
    for (const std::string& name : names) {
        if (name.size() > kMaxNameLength) {
            dead.push_back(name); // no connection can have that name
            continue;
        }
        CServerDescriptor* server = config.FindServerByName(name);
        if (!server) {
            dead.push_back(name);
            continue;
        }
        KVN_LOG(LOG_STATE, "Found entry for server connection %s", Esc(name).c_str());
        const std::string key = serversKey + "\\" + name;
        // This assignment also restarts ret for each server, so the final result speaks for the
        // last configured entry that was handled. The outcome for each single server is in its
        // m_bRegComplete.
        if ((ret = OpenKey(key)) != 0) {
            KVN_LOG(LOG_ERROR, "Servers Connection Name key open failed. nRet: %d", ret);
            return ret;
        }
        // Counts the parts that came through: AutoLogin, AutoConnect, user id and password. A
        // value that fails is logged and skipped, and the descriptor keeps what it had for that
        // part.
        int read = 0;
        uint32_t value = 0;
        if (m_store.GetDword(KeyRoot::User, key, "AutoLogin", value)) {
            server->m_nRegAutoLogin = value;
            ++read;
        } else {
            ret = StoreError();
            KVN_LOG(LOG_ERROR, "AutoLogin value query failed. nRet: %d", ret);
        }
        if (m_store.GetDword(KeyRoot::User, key, "AutoConnect", value)) {
            server->m_nRegAutoConnect = value;
            ++read;
        } else {
            ret = StoreError();
            KVN_LOG(LOG_ERROR, "AutoConnect value query failed. nRet: %d", ret);
        }
        std::vector<uint8_t> bytes;
        if (m_store.GetBinary(KeyRoot::User, key, "User ID", bytes) && bytes.size() <= kUserIdImage) {
            // RegSetServer writes exactly 32 bytes, so the resize matters only for shorter images.
            // A user id "OPER" is stored as 4 characters and 28 zero bytes in scrambled form; once
            // unscrambled, Cut drops the zero padding again.
            bytes.resize(kUserIdImage, 0);
            CAcp::UnscrambleImage(bytes.data(), bytes.size());
            server->m_strUserId = Cut(std::string(bytes.begin(), bytes.end()), kUserIdImage);
            ++read;
        } else {
            // The size test comes first because an oversized value was read without a store error,
            // which would leave StoreError with nothing meaningful to report.
            ret = bytes.size() > kUserIdImage ? EMSGSIZE : StoreError();
            KVN_LOG(LOG_ERROR, "User ID value query failed. nRet: %d", ret);
        }
        // The buffer still holds the user id image, and the password's form is told by the
        // buffer's length, so it starts empty.
        bytes.clear();
        if (m_store.GetBinary(KeyRoot::User, key, "Password", bytes)) {
            std::string password;
            bool opened = false;
            // The length alone tells the two forms apart: 32 bytes means the older one, any other
            // length goes to UnprotectUserSecret. RegSetServer writes only the protected form, so
            // an older entry changes over when its password is saved again.
            if (bytes.size() == kUserIdImage) {
                // The older form: zero-padded and scrambled like the user id.
                CAcp::UnscrambleImage(bytes.data(), bytes.size());
                password = Cut(std::string(bytes.begin(), bytes.end()), kUserIdImage);
                opened = true;
            } else {
                opened = kvn::UnprotectUserSecret(bytes, password);
            }
            // After unscrambling, the buffer of the older form holds the readable password, so it
            // is overwritten before it is reused or released.
            std::fill(bytes.begin(), bytes.end(), 0);
            if (opened) {
                server->m_strPassword = std::move(password);
                ++read;
            } else {
                // The password already in the descriptor stays as it is, and read stops short of
                // 4. The server is then incomplete, and the next RegSetSession for it rewrites the
                // entry. The "password:" prefix keeps this log mark apart from those of
                // IsStorableName.
                ret = EINVAL;
                std::lock_guard lock(m_logOnceLock);
                if (m_loggedOnce.insert("password:" + name).second)
                    KVN_LOG(LOG_ERROR, "Stored password of server connection %s cannot be read. No password stored.",
                            Esc(name).c_str());
            }
        } else if (kvn::KeyStore::LastError() == ENOENT) {
            // No password kept: the store removes it unless an automatic
            // logon keeps it, and the entry is whole without one.
            server->m_strPassword.clear();
            ++read;
        } else {
            ret = StoreError();
            KVN_LOG(LOG_ERROR, "Password value query failed. nRet: %d", ret);
        }
        // With 3 of the 4 parts read the flag stays false, which makes RegSetSession call
        // RegSetServer before it stores a session.
        server->m_bRegComplete = read == 4;
    }
    if (!dead.empty()) {
        KVN_LOG(LOG_TRACE, "%d Dead server connections found in registry", static_cast<int>(dead.size()));
        for (const std::string& name : dead) {
            const int deleted = RegDeleteServerKey(serversKey, name);
            if (deleted == 0)
                KVN_LOG(LOG_STATE, "KV Client registry entry for dead server connection %s deleted.",
                        Esc(name).c_str());
            else
                KVN_LOG(LOG_ERROR, "KV Client registry for dead server connection %s not deleted. nRet: %d",
                        Esc(name).c_str(), deleted);
        }
    }
    return ret;
}

// Removes the session keys first and the server key last, one level deep. At the first failure it
// returns, so the server key remains with the sessions not yet deleted, and a later attempt can
// pick up from there. LoadServers passes names taken from the store itself; RegDeleteServer checks
// its name beforehand.
int CClientRegistry::RegDeleteServerKey(const std::string& parent, const std::string& name)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::RegDeleteServerKey");
    const std::string key = parent + "\\" + name;
    if (const int ret = OpenKey(key); ret != 0) {
        KVN_LOG(LOG_ERROR, "Server connection name key open failed: %s nRet: %d", Esc(name).c_str(), ret);
        return ret;
    }
    std::vector<std::string> sessions;
    if (!m_store.EnumSubKeys(KeyRoot::User, key, sessions)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "Server connection name key query failed. nRet: %d", ret);
        return ret;
    }
    for (const std::string& session : sessions) {
        if (!m_store.DeleteKey(KeyRoot::User, key + "\\" + session)) {
            const int ret = StoreError();
            KVN_LOG(LOG_ERROR, "Session key delete failed. nRet: %d", ret);
            return ret;
        }
    }
    if (!m_store.DeleteKey(KeyRoot::User, key)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "Server connection key delete failed. nRet: %d", ret);
        return ret;
    }
    KVN_LOG(LOG_STATE, "Dead server connection name entry successfully deleted: %s", Esc(name).c_str());
    return 0;
}

// ---- Writing ----------------------------------------------------------------

int CClientRegistry::RegSetGeneralParameters(const ClientWindowRect& rect)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::RegSetGeneralParameters");
    const char* line = "KV Client Window Top[%d] Bottom[%d] Left[%d] Right[%d].";
    if (RectFails(rect, false))
        KVN_LOG(LOG_ERROR, line, rect.top, rect.bottom, rect.left, rect.right);
    else
        KVN_LOG(LOG_STATE, line, rect.top, rect.bottom, rect.left, rect.right);
    if (m_nState == STATE_UNAVAILABLE) {
        KVN_LOG(LOG_ERROR, "KV Client registry unavailable. Client general defaults not saved.");
        return kUnavailable;
    }
    if (const int ret = OpenKey(kRootKey); ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Client general defaults not saved. nRet: %d", ret);
        return ret;
    }
    KVN_LOG(LOG_STATE, "KV Client registry opened successfully.");
    const std::string key = std::string(kRootKey) + "\\" + kGeneralKey;
    if (!m_store.CreateKey(KeyRoot::User, key)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR,
                "KV Client registry access to general parameters failed. General defaults not saved. nRet: %d", ret);
        return ret;
    }
    const struct {
        const char* name;
        int32_t value;
        const char* failure;
    } values[] = {
        {"Top", rect.top, "KV Client registry Top store failed. nRet: %d"},
        {"Bottom", rect.bottom, "KV Client registry Bottom store failed. nRet: %d"},
        {"Left", rect.left, "KV Client registry Left store failed. nRet: %d"},
        {"Right", rect.right, "KV Client registry Right store failed. nRet: %d"},
    };
    for (const auto& v : values) {
        // The cast keeps the bit pattern, and LoadGeneral casts back: -5 is stored as 4294967291
        // and read as -5. The four values are written one at a time, so a failure leaves the
        // earlier ones already updated.
        if (!m_store.SetDword(KeyRoot::User, key, v.name, static_cast<uint32_t>(v.value))) {
            const int ret = StoreError();
            KVN_LOG(LOG_ERROR, v.failure, ret);
            return ret;
        }
    }
    return 0;
}

// Writes the auto flags, the user id and, under strict conditions, the password. It sets
// m_bRegComplete only after all of them went through, so an entry that was only partly written is
// not marked complete by this call.
int CClientRegistry::RegSetServer(CServerDescriptor& server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::RegSetServer");
    KVN_LOG(LOG_STATE, "Setting registry information for server connection %s (KVN server %s)",
            Esc(server.m_strName).c_str(), Esc(server.m_strTrueName).c_str());
    // Having nothing to save counts as success, even when the registry is unavailable.
    // RegSetSession therefore carries on after it, while m_bRegComplete is left unchanged.
    if (server.m_strUserId.empty()) {
        KVN_LOG(LOG_STATE, "Empty user ID. Not saving registry entry for %s", Esc(server.m_strName).c_str());
        return 0;
    }
    if (m_nState == STATE_UNAVAILABLE) {
        KVN_LOG(LOG_ERROR, "KV Client registry unavailable. Server defaults not saved.");
        return kUnavailable;
    }
    if (!IsStorableName(server.m_strName, "server connection"))
        return EINVAL;
    if (const int ret = OpenKey(kRootKey); ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Server defaults not saved. nRet: %d", ret);
        return ret;
    }
    KVN_LOG(LOG_STATE, "KV Client registry for %s opened successfully.", Esc(server.m_strName).c_str());
    const std::string key = ServerKey(server.m_strName);
    if (!m_store.CreateKey(KeyRoot::User, key)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry access to server connection %s failed. Server defaults not saved. nRet: %d",
                Esc(server.m_strName).c_str(), ret);
        return ret;
    }
    if (!m_store.SetDword(KeyRoot::User, key, "AutoConnect", server.m_nRegAutoConnect)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry AutoConnect store failed. nRet: %d", ret);
        return ret;
    }
    if (!m_store.SetDword(KeyRoot::User, key, "AutoLogin", server.m_nRegAutoLogin)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry AutoLogin store failed. nRet: %d", ret);
        return ret;
    }
    std::vector<uint8_t> image(kUserIdImage, 0);
    // At most 31 bytes are copied, so the last byte of the image stays zero and the text is always
    // terminated. A user id of 40 bytes is stored as its first 31.
    std::memcpy(image.data(), server.m_strUserId.data(), std::min(server.m_strUserId.size(), kUserIdImage - 1));
    CAcp::ScrambleImage(image.data(), image.size());
    if (!m_store.SetBinary(KeyRoot::User, key, "User ID", image)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry store failed. nRet: %d", ret);
        return ret;
    }
    // The password is kept only for an automatic logon the operator chose,
    // after a logon the server accepted, and only in a store nobody else
    // can read; otherwise a stored one is removed.
    bool keep = server.m_nRegAutoLogin == 1 && server.m_nEnableAutoLogon != 0 && server.m_bLogonAccepted &&
                !server.m_strPassword.empty();
    // The folder is examined only when a password would otherwise be kept. Clearing keep does more
    // than skip the write: it sends the code below to the branch that deletes a password stored
    // earlier.
    if (keep && !kvn::IsPrivateFolder(m_store.RootFolder(KeyRoot::User))) {
        keep = false;
        std::lock_guard lock(m_logOnceLock);
        if (m_loggedOnce.insert("private-root").second)
            KVN_LOG(LOG_ERROR, "KV Client registry folder %s can be read by other users. Password not saved.",
                    Esc(m_store.RootFolder(KeyRoot::User)).c_str());
    }
    std::vector<uint8_t> stored;
    if (keep) {
        stored = kvn::ProtectUserSecret(server.m_strPassword);
        // An empty result means the password could not be protected. It is then handled like one
        // that must not be kept, so no unprotected form is written and an old value is removed.
        keep = !stored.empty();
    }
    // When removing, ENOENT counts as done, because the absence of the value is the goal.
    // LastError is consulted only after DeleteValue has failed, so it belongs to that call.
    const bool done = keep ? m_store.SetBinary(KeyRoot::User, key, "Password", stored)
                           : (m_store.DeleteValue(KeyRoot::User, key, "Password") ||
                              kvn::KeyStore::LastError() == ENOENT);
    std::fill(stored.begin(), stored.end(), 0);
    if (!done) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry store failed. nRet: %d", ret);
        return ret;
    }
    KVN_LOG(LOG_TRACE, "KV Client registry update succeeded for server connection %s", Esc(server.m_strName).c_str());
    // From here on, RegSetSession skips the server entry for this descriptor. Direct calls to
    // RegSetServer still write everything again.
    server.m_bRegComplete = true;
    return 0;
}

// Takes ownership of the name, copies it and frees it at once. A null pointer becomes an empty
// name, which IsStorableName refuses, so the call ends with EINVAL if the registry is available.
int CClientRegistry::RegDeleteServer(std::unique_ptr<std::string> name)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::RegDeleteServer");
    const std::string server = name ? *name : std::string();
    name.reset();
    KVN_LOG(LOG_STATE, "Deleting registry information for server connection %s", Esc(server).c_str());
    if (m_nState == STATE_UNAVAILABLE) {
        KVN_LOG(LOG_ERROR, "KV Client registry unavailable. Server defaults not deleted.");
        return kUnavailable;
    }
    if (!IsStorableName(server, "server connection"))
        return EINVAL;
    int ret = OpenKey(kRootKey);
    // The servers key is probed only if the root opened, so ret holds the error of the first level
    // that failed.
    if (ret == 0)
        ret = OpenKey(ServersKey());
    if (ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Server entry not deleted. nRet: %d", ret);
        return ret;
    }
    ret = RegDeleteServerKey(ServersKey(), server);
    if (ret == 0)
        KVN_LOG(LOG_STATE, "KV Client registry entry for server connection %s deleted.", Esc(server).c_str());
    else
        KVN_LOG(LOG_ERROR, "KV Client registry for server connection %s not deleted. nRet: %d", Esc(server).c_str(),
                ret);
    return ret;
}

// Compares addresses and never reads through the pointer, so it can be asked about a server that
// may already have been removed. Before Init has set m_pConfig there is no list to compare with,
// and a non-null pointer is accepted.
bool CClientRegistry::IsKnownServer(const CServerDescriptor* server) const
{
    if (!server)
        return false;
    if (!m_pConfig)
        return true;
    for (const auto& s : m_pConfig->GetServers())
        if (s.get() == server)
            return true;
    return false;
}

// Takes ownership of the record and stores it below its server's key, writing the server entry
// first if that is not complete. A null record gives EINVAL.
int CClientRegistry::RegSetSession(std::unique_ptr<CRegSessionRecord> record)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::RegSetSession");
    if (!record)
        return EINVAL;
    const CRegSessionRecord r = *record;
    record.reset();
    // The session name is cut to 63 bytes, which is under the limit of 64 in IsStorableName, so a
    // long name is shortened rather than refused. Three bytes are enough for the window sizes
    // ReadSessionValues accepts: Min, Max and Win.
    const std::string sessionName = Cut(r.m_strSessionName, 63);
    const std::string windowSize = Cut(r.m_strWindowSize, 3);
    const std::string font = Cut(r.m_strFont, 39);
    // This has to come before the dereference below, since the record carries a plain pointer and
    // the connection may have left the configuration since the record was filled.
    if (!IsKnownServer(r.m_pServer)) {
        KVN_LOG(LOG_ERROR, "Session %s of a server connection no longer configured. Session defaults not saved.",
                Esc(sessionName).c_str());
        return EINVAL;
    }
    CServerDescriptor& server = *r.m_pServer;
    KVN_LOG(LOG_STATE, "Setting registry information for session %s (Server connection %s)", Esc(sessionName).c_str(),
            Esc(server.m_strName).c_str());
    const ClientWindowRect rect{r.m_nTop, r.m_nBottom, r.m_nLeft, r.m_nRight};
    const char* line = "KV Session Window Top[%d] Bottom[%d] Left[%d] Right[%d].";
    // The check only selects the log level here; the values are stored as they came.
    // ReadSessionValues applies the stricter test with the least size when it loads them.
    if (RectFails(rect, false))
        KVN_LOG(LOG_ERROR, line, rect.top, rect.bottom, rect.left, rect.right);
    else
        KVN_LOG(LOG_STATE, line, rect.top, rect.bottom, rect.left, rect.right);
    if (m_nState == STATE_UNAVAILABLE) {
        KVN_LOG(LOG_ERROR, "KV Client registry unavailable. Session defaults not saved.");
        return kUnavailable;
    }
    if (!IsStorableName(server.m_strName, "server connection") || !IsStorableName(sessionName, "session"))
        return EINVAL;
    if (!server.m_bRegComplete) {
        const int ret = RegSetServer(server);
        if (ret != 0) {
            KVN_LOG(LOG_ERROR, "Registry entry for server connection %s failed creation. nRet: %d",
                    Esc(server.m_strName).c_str(), ret);
            return ret;
        }
        KVN_LOG(LOG_STATE, "Registry entry for server connection %s created.", Esc(server.m_strName).c_str());
    }
    if (const int ret = OpenKey(kRootKey); ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Session defaults not saved. nRet: %d", ret);
        return ret;
    }
    KVN_LOG(LOG_STATE, "KV Client registry for %s opened successfully.", Esc(sessionName).c_str());
    const std::string key = ServerKey(server.m_strName) + "\\" + sessionName;
    if (!m_store.CreateKey(KeyRoot::User, key)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "KV Client registry access to session %s failed. Session defaults not saved. nRet: %d",
                Esc(sessionName).c_str(), ret);
        return ret;
    }
    // One table row holds either a number or a pointer to a text, and text says which one is
    // valid. The pointers refer to windowSize and font above, which live until the method returns.
    struct Value {
        const char* name;
        bool text;
        uint32_t number;
        const std::string* string;
        const char* failure;
    };
    const Value values[] = {
        {"AutoSelect", false, r.m_nAutoSelect, nullptr, "KV Client registry AutoSelect store failed. nRet: %d"},
        {"Top", false, static_cast<uint32_t>(r.m_nTop), nullptr, "KV Client registry Top store failed. nRet: %d"},
        {"Bottom", false, static_cast<uint32_t>(r.m_nBottom), nullptr,
         "KV Client registry Bottom store failed. nRet: %d"},
        {"Left", false, static_cast<uint32_t>(r.m_nLeft), nullptr, "KV Client registry Left store failed. nRet: %d"},
        {"Right", false, static_cast<uint32_t>(r.m_nRight), nullptr,
         "KV Client registry Right store failed. nRet: %d"},
        {"WindowSize", true, 0, &windowSize, "KV Client registry WindowSize store failed. nRet: %d"},
        {"Font", true, 0, &font, "KV Client registry Font store failed. nRet: %d"},
        {"StatusBar", false, r.m_nStatusBar, nullptr, "KV Client registry StatusBar store failed. nRet: %d"},
        {"ToolBar", false, r.m_nToolBar, nullptr, "KV Client registry ToolBar store failed. nRet: %d"},
    };
    for (const Value& v : values) {
        const bool ok = v.text ? m_store.SetString(KeyRoot::User, key, v.name, *v.string)
                               : m_store.SetDword(KeyRoot::User, key, v.name, v.number);
        if (!ok) {
            const int ret = StoreError();
            KVN_LOG(LOG_ERROR, v.failure, ret);
            return ret;
        }
    }
    KVN_LOG(LOG_TRACE, "KV Client registry update succeeded for session %s from server %s", Esc(sessionName).c_str(),
            Esc(server.m_strName).c_str());
    // The generic REXX session is not looked up among the server's sessions, so its flag is not
    // touched here; LoadGenericRexxSession sets it through ReadSessionValues. For other sessions a
    // null result is fine, because the descriptor may be gone by now.
    if (sessionName != KVCLI_GENERIC_REXX_SESSION) {
        if (CSessionDescriptor* session = server.GetSession(sessionName))
            session->m_bRegComplete = true;
    }
    return 0;
}

// ---- Sessions -----------------------------------------------------------------

int CClientRegistry::ReadSessionValues(const std::string& key, CSessionDescriptor& session, bool withAutoSelect,
                                       const char* kind)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::ReadSessionValues");
    int ret = 0;
    bool complete = true;
    uint32_t value = 0;
    if (withAutoSelect) {
        if (m_store.GetDword(KeyRoot::User, key, "AutoSelect", value)) {
            session.m_nRegAutoSelect = value;
        } else {
            // An unreadable AutoSelect shows in the result but leaves complete alone, so the
            // session can still be marked complete without it.
            ret = StoreError();
            KVN_LOG(LOG_ERROR, "AutoSelect value query failed. nRet: %d", ret);
        }
    }
    // Seeded with the session's present position, so a side that cannot be read keeps its old
    // value when the rectangle is copied back below.
    ClientWindowRect rect{session.m_nTop, session.m_nBottom, session.m_nLeft, session.m_nRight};
    const struct {
        const char* name;
        int32_t* field;
        const char* failure;
    } sides[] = {
        {"Top", &rect.top, "Top value query failed. nRet: %d"},
        {"Bottom", &rect.bottom, "Bottom value query failed. nRet: %d"},
        {"Right", &rect.right, "Right value query failed. nRet: %d"},
        {"Left", &rect.left, "Left value query failed. nRet: %d"},
    };
    int read = 0;
    for (const auto& side : sides) {
        if (m_store.GetDword(KeyRoot::User, key, side.name, value)) {
            *side.field = static_cast<int32_t>(value);
            ++read;
        } else {
            ret = StoreError();
            complete = false;
            KVN_LOG(LOG_ERROR, side.failure, ret);
        }
    }
    std::string text;
    const auto readText = [&](const char* name, std::string& field, const char* failure) {
        if (m_store.GetString(KeyRoot::User, key, name, text) && text.size() <= kMaxTextValue) {
            field = Cut(text, kMaxTextValue);
        } else {
            // A text that is too long was read without a store error, so its length decides the
            // error first. The old field stays unchanged in either case.
            ret = text.size() > kMaxTextValue ? EMSGSIZE : StoreError();
            complete = false;
            KVN_LOG(LOG_ERROR, failure, ret);
        }
        // The variable is shared by both calls. Left filled, an overlong Font could make a failed
        // WindowSize query report EMSGSIZE instead of the store's error.
        text.clear();
    };
    readText("Font", session.m_strFont, "Font value query failed. nRet: %d");
    readText("WindowSize", session.m_strWindowSize, "Window Size value query failed. nRet: %d");
    if (m_store.GetDword(KeyRoot::User, key, "StatusBar", value)) {
        session.m_nStatusBar = value;
    } else {
        ret = StoreError();
        complete = false;
        KVN_LOG(LOG_ERROR, "StatusBar value query failed. nRet: %d", ret);
    }
    if (m_store.GetDword(KeyRoot::User, key, "ToolBar", value)) {
        session.m_nToolBar = value;
    } else {
        ret = StoreError();
        complete = false;
        KVN_LOG(LOG_ERROR, "ToolBar value query failed. nRet: %d", ret);
    }
    if (read == 4) {
        // The kind only shapes the log lines; the check and the replacement are the same for both.
        const bool rexx = std::strcmp(kind, "REXX") == 0;
        if (RectFails(rect, true)) {
            if (rexx)
                KVN_LOG(LOG_ERROR, "KV REXX Window Top[%d] Bottom[%d] Left[%d] Right[%d].", rect.top, rect.bottom,
                        rect.left, rect.right);
            else
                KVN_LOG(LOG_ERROR, "KV Session %s Window Top[%d] Bottom[%d] Left[%d] Right[%d].",
                        Esc(session.m_strName).c_str(), rect.top, rect.bottom, rect.left, rect.right);
            // A stored height of 100 would pass the check in LoadGeneral but fails here, and the
            // session gets 100, 400, 100, 500 instead. This does not clear complete, because all
            // the values were readable.
            rect = kFailSafeRect;
            KVN_LOG(LOG_ERROR, "KV %s Window fail safe position Top[%d] Bottom[%d] Left[%d] Right[%d].",
                    rexx ? "REXX" : "Session", rect.top, rect.bottom, rect.left, rect.right);
        } else {
            KVN_LOG(LOG_STATE, "KV %s Window Top[%d] Bottom[%d] Left[%d] Right[%d].", rexx ? "REXX" : "Session",
                    rect.top, rect.bottom, rect.left, rect.right);
        }
    }
    session.m_nTop = rect.top;
    session.m_nBottom = rect.bottom;
    session.m_nLeft = rect.left;
    session.m_nRight = rect.right;
    // Refers to the field itself, so it shows the text just read. "Max" is kept, while "max" or an
    // empty text becomes "Win"; without AutoSelect, as for REXX, the size is set to "Win" whatever
    // was stored.
    const std::string& size = session.m_strWindowSize;
    if (!withAutoSelect || (size != "Min" && size != "Max" && size != "Win"))
        session.m_strWindowSize = "Win";
    session.m_bRegComplete = complete;
    return ret;
}

// Fills the descriptors of one server's sessions from its key and deletes session keys the server
// no longer has. The levels are probed one after another so that the log tells which one could not
// be opened.
int CClientRegistry::LoadSessions(CServerDescriptor& server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::LoadSessions");
    if (!IsStorableName(server.m_strName, "server connection"))
        return EINVAL;
    if (const int ret = OpenKey(kRootKey); ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Sessions not loaded. nRet: %d", ret);
        return ret;
    }
    if (const int ret = OpenKey(ServersKey()); ret != 0) {
        KVN_LOG(LOG_ERROR, "Servers and Sessions key open failed. Sessions not loaded. nRet: %d", ret);
        return ret;
    }
    const std::string serverKey = ServerKey(server.m_strName);
    if (const int ret = OpenKey(serverKey); ret != 0) {
        KVN_LOG(LOG_STATE, "Server Connection Name key open failed. Sessions not loaded. nRet: %d", ret);
        return ret;
    }
    std::vector<std::string> names;
    if (!m_store.EnumSubKeys(KeyRoot::User, serverKey, names)) {
        const int ret = StoreError();
        KVN_LOG(LOG_ERROR, "Server Connection Name key query failed. nRet: %d", ret);
        return ret;
    }
    std::vector<std::string> dead;
    for (const std::string& name : names) {
        // An overlong name skips the lookup and ends up with the dead ones, by the same limit
        // LoadServers applies to server names.
        CSessionDescriptor* session = name.size() <= kMaxNameLength ? server.GetSession(name) : nullptr;
        if (!session) {
            // The generic REXX key belongs to LoadGenericRexxSession and may have no descriptor in
            // the server's list. Without this exception its stored defaults would be deleted on
            // every load.
            if (name != KVCLI_GENERIC_REXX_SESSION)
                dead.push_back(name);
            continue;
        }
        KVN_LOG(LOG_STATE, "Found entry for session %s", Esc(name).c_str());
        const std::string key = serverKey + "\\" + name;
        if (const int ret = OpenKey(key); ret != 0) {
            KVN_LOG(LOG_ERROR, "Session Name key open failed. nRet: %d", ret);
            return ret;
        }
        // The result is not used: a session with unreadable values does not stop the rest, and its
        // own m_bRegComplete records the outcome.
        ReadSessionValues(key, *session, true, "Session");
    }
    // Runs after the listing has been worked through, so an early return above deletes nothing. A
    // failed deletion is only logged, and the method still returns 0.
    for (const std::string& name : dead) {
        KVN_LOG(LOG_TRACE, "Dead session: %s found in registry", Esc(name).c_str());
        if (m_store.DeleteKey(KeyRoot::User, serverKey + "\\" + name))
            KVN_LOG(LOG_STATE, "KV Client registry entry for dead session %s deleted.", Esc(name).c_str());
        else
            KVN_LOG(LOG_ERROR, "KV Client registry for dead session %s not deleted. nRet: %d", Esc(name).c_str(),
                    StoreError());
    }
    KVN_LOG(LOG_TRACE, "Session registry successfully loaded.");
    return 0;
}

// Reads the one session kept under the fixed name KVCLI_GENERIC_REXX_SESSION below the server that
// session.m_pServer points to; a null server gives EINVAL. Unlike LoadSessions, it hands the
// result of ReadSessionValues to the caller, so a single unreadable value shows up as an error
// although the other values were loaded.
int CClientRegistry::LoadGenericRexxSession(CSessionDescriptor& session)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientRegistry::LoadGenericRexxSession");
    if (!session.m_pServer)
        return EINVAL;
    const std::string serverName = session.m_pServer->m_strName;
    if (!IsStorableName(serverName, "server connection"))
        return EINVAL;
    if (const int ret = OpenKey(kRootKey); ret != 0) {
        KVN_LOG(LOG_ERROR, "KV Client registry open failed. Generic REXX Session not loaded. nRet: %d", ret);
        return ret;
    }
    if (const int ret = OpenKey(ServersKey()); ret != 0) {
        KVN_LOG(LOG_ERROR, "Servers and Sessions key open failed. Generic REXX Session not loaded. nRet: %d", ret);
        return ret;
    }
    const std::string serverKey = ServerKey(serverName);
    if (const int ret = OpenKey(serverKey); ret != 0) {
        KVN_LOG(LOG_STATE, "Server Connection Name key open failed. Generic REXX Session not loaded. nRet: %d", ret);
        return ret;
    }
    const std::string key = serverKey + "\\" + KVCLI_GENERIC_REXX_SESSION;
    if (const int ret = OpenKey(key); ret != 0) {
        KVN_LOG(LOG_ERROR, "Generic REXX Session key open failed. nRet: %d", ret);
        return ret;
    }
    const int ret = ReadSessionValues(key, session, false, "REXX");
    KVN_LOG(LOG_TRACE, "Generic REXX Session registry successfully loaded.");
    return ret;
}
