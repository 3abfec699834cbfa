/*
 * Ties one script to one host session and carries key input, screen reads, status queries and
 * waits between them. A bind is a request posted to the host manager: the session is held as
 * pending until the answer with the same key makes it current, or a refusal drops it. Either side
 * can end the binding, and the key of the bound session decides whether a request still applies.
 * Reads and sends first take a shared copy of the current session, so a detach in the middle does
 * not free it under them. Separate locks guard the session and its name, the script pointer, and
 * the wait state.
 */
#include "rexx/rexx_session.h"

#include "acp/acp_client_ids.h"
#include "acp/acp_ids.h"
#include "host/emul.h"
#include "host/emul_host_session.h"
#include "host/telnet/emul_telnet.h"
#include "host/telnet/emul_telnet3270.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {

// Seconds since the epoch, preset when the program loads. KvnKeyEt counts from here while a
// session has no key time yet.
std::atomic<int64_t> s_tServerStart{static_cast<int64_t>(std::time(nullptr))};

// Bounds the status word and the screen text together, without the "::" between them. A word of 9
// characters leaves room for 499 cells, so the whole string can reach 510.
constexpr int kStatusTextMax = 508;
constexpr int kTn3270Failed = 9999;

// The key serves only to match answers to the session they concern. 0 stands for no session, so
// the handlers below refuse it.
uintptr_t KeyOf(const std::shared_ptr<IHostSession>& host)
{
    return host ? reinterpret_cast<uintptr_t>(host->MessageKey()) : 0;
}

} // namespace

void CRexxSession::SetServerStartTime(int64_t seconds)
{
    s_tServerStart = seconds;
}

// The script pointer is kept without owning it, until ForgetScript clears it.
CRexxSession::CRexxSession(CRexx* rexx, std::string scriptName)
    : m_strScriptName(std::move(scriptName)), m_pRexx(rexx)
{
}

CRexxSession::~CRexxSession() = default;

// Gives null both for an empty pointer and for a host session of another class. The result is a
// plain pointer that does not keep the session alive, so callers hold the shared pointer beside
// it.
CEmul* CRexxSession::EmulOf(const std::shared_ptr<IHostSession>& host)
{
    auto* adapter = dynamic_cast<CEmulHostSession*>(host.get());
    return adapter ? &adapter->GetEmul() : nullptr;
}

// ---- The host session's side ----

void CRexxSession::SignalWait()
{
    {
        // Setting the flag under the lock keeps a waiter from missing it between testing its
        // condition and going to sleep.
        std::lock_guard lock(m_lockWait);
        m_bScreen = true;
    }
    m_cvWait.notify_all();
}

bool CRexxSession::HasScript() const
{
    std::lock_guard lock(m_lockRexx);
    return m_pRexx != nullptr;
}

bool CRexxSession::PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::PostAcpMessageToRexx");
    // Held across the forwarding call, so ForgetScript cannot return while a message is still
    // being handed to the script through here.
    std::lock_guard lock(m_lockRexx);
    if (!m_pRexx) {
        KVN_LOG(LOG_TRACE, "CRexx not available for messages.  Telnet operation notify message discarded.");
        return false;
    }
    return m_pRexx->PostAcpMessageToRexx(messageId, wParam, lParam);
}

void CRexxSession::ForgetScript()
{
    std::lock_guard lock(m_lockRexx);
    m_pRexx = nullptr;
}

// ---- The script's thread ----

bool CRexxSession::BindRexxSession(const std::shared_ptr<IHostSession>& host)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::BindRexxSession");
    if (!host)
        return false;
    // Host and key are stored before the post, so the answer finds something to match however soon
    // it comes. The reference also keeps the session alive while the request is under way.
    m_pBinding = host;
    m_keyPending = KeyOf(host);
    // The cast to the interface comes before the cast to an integer, because the address of a base
    // can differ from that of the whole object.
    if (!::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDREXXSESSION,
                          reinterpret_cast<uintptr_t>(static_cast<IEmulRexxSession*>(this)),
                          static_cast<intptr_t>(m_keyPending))) {
        KVN_LOG(LOG_ERROR, "Bind of session %s not posted", kvn::EscapeForLog(host->GetSessionName()).c_str());
        m_pBinding.reset();
        m_keyPending = 0;
        return false;
    }
    return true;
}

bool CRexxSession::BindRexxSessionNotify(uintptr_t key)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::BindRexxSessionNotify");
    // With nothing pending m_keyPending is 0, so without the test for 0 a zero key would match and
    // the empty host would be used below.
    if (key == 0 || key != m_keyPending)
        return false;
    std::shared_ptr<IHostSession> host = std::move(m_pBinding);
    m_keyPending = 0;
    const std::string name = host->GetSessionName();
    {
        std::lock_guard lock(m_lock);
        m_pHost = std::move(host);
        m_strSessionName = name;
    }
    // Set last, so whoever matches this key finds the host and its name already in place.
    m_keyBound = key;
    KVN_LOG(LOG_TRACE, "BindRexxSessionNotify received from CEmul %s", kvn::EscapeForLog(name).c_str());
    return true;
}

// Touches only the pending request; a session that is already bound stays bound.
bool CRexxSession::BindRefused(uintptr_t key)
{
    if (key == 0 || key != m_keyPending)
        return false;
    m_pBinding.reset();
    m_keyPending = 0;
    return true;
}

// The script's side of ending the binding. The trap handler is released even when no session is
// bound. False means nothing was bound or the request could not be posted; the local binding is
// gone in either case.
bool CRexxSession::DetachRexxSession()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::DetachRexxSession");
    if (m_pTrapHandler) {
        const std::shared_ptr<CTrapHandlerRef> handler = std::move(m_pTrapHandler);
        m_pTrapHandler.reset();
        if (CRexx* rexx = Rexx())
            rexx->ReleaseTrapHandler(handler);
    } else {
        KVN_LOG(LOG_TRACE, "Null m_pTrapHandler. TrapHandler not bound or already detached.");
    }
    // Reads and clears the key in one step, so a repeated call gets 0 and stops below.
    const uintptr_t key = m_keyBound.exchange(0);
    if (!key) {
        KVN_LOG(LOG_TRACE, "Null m_pEmul. CEmul not bound or already detached.");
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        m_pHost.reset();
        m_strSessionName.clear();
    }
    // Set before the post, so that the answer, which clears it in DetachRexxSessionNotify, cannot
    // come first and leave it standing.
    m_keyReleasing = key;
    if (!::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHREXXSESSION,
                          reinterpret_cast<uintptr_t>(static_cast<IEmulRexxSession*>(this)),
                          static_cast<intptr_t>(key))) {
        // No host component left: the session has gone with it.
        m_keyReleasing = 0;
        return false;
    }
    return true;
}

void CRexxSession::DetachRexxSessionNotify()
{
    m_keyReleasing = 0;
}

// The session's side of ending the binding. The key must be that of the session bound now, so a
// late call for an earlier session cannot drop its successor.
bool CRexxSession::DetachEmul(uintptr_t key)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::DetachEmul");
    if (key == 0 || key != m_keyBound.load()) {
        KVN_LOG(LOG_TRACE, "CEmul already detached.");
        return false;
    }
    m_keyBound = 0;
    std::string name;
    {
        std::lock_guard lock(m_lock);
        // Copied before it is cleared, for the log line below.
        name = m_strSessionName;
        m_pHost.reset();
        m_strSessionName.clear();
    }
    KVN_LOG(LOG_TRACE, "DetachEmul received from session %s", kvn::EscapeForLog(name).c_str());
    // The session's trap handler ends with it.
    if (m_pTrapHandler) {
        const std::shared_ptr<CTrapHandlerRef> handler = std::move(m_pTrapHandler);
        m_pTrapHandler.reset();
        if (CRexx* rexx = Rexx())
            rexx->OrphanTrapStatuses(handler);
    }
    // The session counts its script bindings down on this answer.
    ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHEMULNOTIFY, key, EMUL_PART_REXXSESSION);
    return true;
}

std::shared_ptr<IHostSession> CRexxSession::Host() const
{
    std::lock_guard lock(m_lock);
    return m_pHost;
}

// ---- Reads ----

CRexxSession::Bound CRexxSession::Current() const
{
    Bound bound;
    {
        std::lock_guard lock(m_lock);
        bound.host = m_pHost;
    }
    // Derived from the local copy, so the two members belong together even if the session is
    // detached after the lock is released.
    bound.emul = EmulOf(bound.host);
    return bound;
}

std::string CRexxSession::GetSessionName() const
{
    std::lock_guard lock(m_lock);
    return m_strSessionName;
}

bool CRexxSession::IsBound() const
{
    std::lock_guard lock(m_lock);
    return m_pHost != nullptr;
}

// With a limit of N, 2N+1 codes go out as N, N and 1. No codes at all counts as success. If a
// later part is refused the result is false, but the parts before it stay queued.
bool CRexxSession::PostKeys(CEmul& emul, const std::vector<int>& codes)
{
    // The script takes its turns at the session with the operators typing
    // on it, a key string of at most kAcpInputStringMaxKeys a turn.
    for (size_t at = 0; at < codes.size(); at += kAcpInputStringMaxKeys) {
        const size_t count = std::min<size_t>(codes.size() - at, kAcpInputStringMaxKeys);
        auto keys = std::make_unique<int[]>(count);
        // The unique_ptr still owns the array while it is offered to the queue, so a refusal frees
        // it on return.
        std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(at), count, keys.get());
        if (!emul.InputScheduler()->Queue(
                this, AcpPack<CToHostThread, ACP_INPUT_STRING>(static_cast<uint32_t>(count), keys.get()), count))
            return false;
        keys.release(); // the session's now
    }
    return true;
}

bool CRexxSession::KvnSend(const std::string& keys)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSend");
    const Bound bound = Current();
    if (!bound.emul)
        return false;
    CEmul& emul = *bound.emul;
    // Only telnet sessions are tested for a connection; other kinds get their keys queued
    // regardless.
    if (emul.m_nSessionKind == EMUL_KIND_TELNET && !emul.IsHostConnected()) {
        KVN_LOG(LOG_ERROR, "Selected session %s is not connected and cannot accept KVN_SEND input.",
                kvn::EscapeForLog(emul.GetSessionName()).c_str());
        return false;
    }
    // Lengths only: key strings carry passwords.
    KVN_LOG(LOG_TRACE, "String length: %d", static_cast<int>(keys.size()));
    return PostKeys(emul, TranslateKeyString(keys, emul.m_nEmulType));
}

// Returns 0 when the keys were queued and 1 on failure. An enter value other than 1 adds no key.
int CRexxSession::KvnSendAscii(const std::string& text, int enter)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSendAscii");
    const Bound bound = Current();
    if (!bound.emul)
        return 1;
    const int type = bound.emul->m_nEmulType;
    // The range test relies on the ASCII types having adjacent values between these two.
    if (type < REXX_EMUL_GLASS || type > REXX_EMUL_REXX) {
        KVN_LOG(LOG_ERROR, "Current session is not an ASCII emulation.");
        return 1;
    }
    std::vector<int> codes;
    codes.reserve(text.size() + 1);
    // Bytes from 0x80 up are sign-extended to 16 bits: 0xE9 becomes 0xFFE9, while 0x41 stays 0x41.
    for (char c : text)
        codes.push_back(static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
    if (enter == 1)
        codes.push_back(REXX_KEY_ENTER_ASCII);
    return PostKeys(*bound.emul, codes) ? 0 : 1;
}

int CRexxSession::KvnSend3270(const std::string& keys)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSend3270");
    const Bound bound = Current();
    if (!bound.emul)
        return 1;
    const int type = bound.emul->m_nEmulType;
    if (type != REXX_EMUL_ADAPTER3270 && type != REXX_EMUL_TN3270E) {
        KVN_LOG(LOG_ERROR, "KvnSend3270 failed.  Current session is not a 3270 emulation.");
        return 1;
    }
    CRexx* rexx = nullptr;
    {
        // The lock covers only the copy of the pointer and is free again while the keys are sent.
        std::lock_guard lock(m_lockRexx);
        rexx = m_pRexx;
    }
    return rexx ? rexx->KvnSend3270(keys) : 1;
}

int CRexxSession::KvnSendScan(uint16_t code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSendScan");
    const Bound bound = Current();
    if (!bound.emul)
        return 1;
    const int type = bound.emul->m_nEmulType;
    if (type != REXX_EMUL_ADAPTER3270 && type != REXX_EMUL_TN3270E) {
        KVN_LOG(LOG_ERROR, "KvnSendScan failed.  Current session is not a 3270 emulation.");
        return 1;
    }
    return bound.emul->InputScheduler()->Queue(this, AcpPack<CToHostThread, ACP_INPUT_SCANCODE>(4u, code), 1) ? 0 : 1;
}

// On entry length is the number of cells wanted, on return the number copied. An offset past the
// end still succeeds, with length 0; no session or a negative offset fails.
bool CRexxSession::Load(uint16_t* buffer, int offset, int& length, bool attributes)
{
    const Bound bound = Current();
    if (!bound.emul || offset < 0) {
        length = 0;
        return false;
    }
    CEmul& emul = *bound.emul;
    // Held over both the size calculation and the copy, so the range fits the screen that is read.
    std::lock_guard lock(emul.GetEmulLock());
    // Scripts see the screen without the status row.
    const int cells = std::min<int>(emul.m_nCells, static_cast<int>(emul.m_arrCells.size()));
    // If LINE_LEN is 80, a screen of 2000 cells has 1920 visible. Asking for 80 at offset 1900
    // then gives 20, and at offset 1930 the negative remainder is clamped to 0.
    const int visible = std::max(0, cells - LINE_LEN);
    int count = std::clamp(std::min(length, visible - offset), 0, visible);
    if (count > 0)
        attributes ? emul.GetAttributes(buffer, offset, count) : emul.GetDisplay(buffer, offset, count);
    length = count;
    return true;
}

bool CRexxSession::KvnLoad(uint16_t* buffer, int offset, int& length)
{
    return Load(buffer, offset, length, false);
}

bool CRexxSession::KvnLoadColor(uint16_t* buffer, int offset, int& length)
{
    return Load(buffer, offset, length, true);
}

int CRexxSession::KvnCursor()
{
    const Bound bound = Current();
    if (!bound.emul)
        return -1;
    std::lock_guard lock(bound.emul->GetEmulLock());
    return bound.emul->GetCursorLocation();
}

std::string CRexxSession::KvnConsoleType()
{
    const Bound bound = Current();
    if (!bound.emul)
        return {};
    const CEmulSessionConfig& config = bound.emul->GetConfig();
    return ConsoleTypeName(config.m_nSessionType, config.m_bBeeper,
                           bound.emul->m_nSessionKind == EMUL_KIND_TELNET);
}

long CRexxSession::KvnKeyEt()
{
    const Bound bound = Current();
    if (!bound.emul)
        return -1;
    int64_t keyTime = 0;
    {
        std::lock_guard lock(bound.emul->GetEmulLock());
        keyTime = bound.emul->m_tKeyTime;
    }
    // A key time of 0 means none recorded. With a server start at 1000 and the clock at 1060 the
    // result is then 60 seconds.
    const int64_t since = keyTime ? keyTime : s_tServerStart.load();
    return static_cast<long>(static_cast<int64_t>(std::time(nullptr)) - since);
}

void CRexxSession::CancelWait()
{
    {
        std::lock_guard lock(m_lockWait);
        // A count instead of a flag: each wait compares it with the value at its own start, so one
        // cancel ends every wait in progress and nothing has to be reset.
        ++m_nCancels;
    }
    m_cvWait.notify_all();
}

// Returns 0 for a screen signal, 1 for a timeout or a cancel, and -1 without a session. A negative
// time waits without limit. IsBound takes m_lock while m_lockWait is held, so code holding m_lock
// must not take m_lockWait.
int CRexxSession::KvnScreenWait(long ms)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnScreenWait");
    std::unique_lock lock(m_lockWait);
    const uint64_t cancels = m_nCancels;
    // The script let the session go (its cancel may have come just before
    // this wait): as with no session selected.
    if (!IsBound())
        return -1;
    // A signal from before the call satisfies this at once. Several signals before a wait count as
    // one.
    const auto ready = [&] { return m_bScreen || m_nCancels != cancels; };
    const bool came = ms < 0 ? (m_cvWait.wait(lock, ready), true)
                             : m_cvWait.wait_for(lock, std::chrono::milliseconds(ms), ready);
    // Tested again because the session may have been detached during the wait.
    if (!IsBound())
        return -1;
    // When a signal and a cancel both came, the signal wins.
    if (came && m_bScreen) {
        m_bScreen = false; // automatic reset
        return 0;
    }
    return 1;
}

bool CRexxSession::KvnGetLine(std::span<uint16_t> buffer)
{
    const Bound bound = Current();
    return bound.emul && bound.emul->GetLine(this, buffer);
}

std::string CRexxSession::KvnGetStatus(int option, int offset, int length)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnGetStatus");
    if (option != 1) {
        KVN_LOG(LOG_ERROR, "Invalid KvnGetStatus input query option: %d", option);
        return "UNAVAILABLE-INVALID";
    }
    const Bound bound = Current();
    if (!bound.emul) {
        KVN_LOG(LOG_TRACE, "Host session not bound");
        return "UNAVAILABLE-NOTSELECTED";
    }
    CEmul& emul = *bound.emul;
    KVN_LOG(LOG_TRACE, "Host session class: %s", kvn::EscapeForLog(emul.GetConfig().m_strClass).c_str());
    RexxStatusFacts facts;
    facts.state = emul.GetSessionState();
    // The 3270 test is nested because that class is also a telnet session. A session that is
    // neither telnet nor an adapter 3270 keeps the default kind and passes on only its state.
    if (auto* telnet = dynamic_cast<CEmulTelnet*>(&emul)) {
        facts.connected = telnet->IsHostConnected();
        facts.connecting = telnet->IsConnecting();
        if (auto* tn3270 = dynamic_cast<CEmulTelnet3270*>(telnet)) {
            facts.kind = RexxStatusFacts::Tn3270;
            facts.negotiating = tn3270->IsNegotiating();
            facts.failed = tn3270->GetCurrentState() == kTn3270Failed;
            facts.keyboardLocked = tn3270->IsInputInhibited();
        } else {
            facts.kind = RexxStatusFacts::Telnet;
        }
    } else if (emul.m_nEmulType == REXX_EMUL_ADAPTER3270) {
        facts.kind = RexxStatusFacts::Adapter3270;
        facts.keyboardLocked = emul.IsAdapterInputInhibited();
    }
    std::string status = StatusWord(facts);
    if (offset < 0) {
        KVN_LOG(LOG_STATE, "Status offset string not requested");
    } else if (StatusTakesText(status)) {
        int count = std::min(length, kStatusTextMax - static_cast<int>(status.size()));
        // A negative length would otherwise turn into a huge unsigned size.
        std::vector<uint16_t> words(static_cast<size_t>(std::max(count, 0)));
        // Load lowers count to the cells it really read. Past the end of the screen that is 0, and
        // the status then ends in a bare "::".
        if (count > 0 && Load(words.data(), offset, count, false)) {
            status += "::";
            // Only the low byte of each cell goes into the string: 0x0741 gives 0x41.
            for (int i = 0; i < count; ++i)
                status += static_cast<char>(words[static_cast<size_t>(i)] & 0xFF);
        } else if (count > 0) {
            KVN_LOG(LOG_ERROR, "Status offset string load failure");
        } else {
            status += "::";
        }
    }
    if (status.size() < 256)
        KVN_LOG(LOG_TRACE, "Status string: %s", kvn::EscapeForLog(status).c_str());
    return status;
}
