// The communications manager's doors before logon: the checks at accept
// (churning strangers' penalties, the bounds on connections before logon of
// known sources and of strangers), the admission into the gate of
// connections waiting for logon, and the sources known from the user
// configuration.
#include "svrcom/comm_mgr.h"

#include "basui/kvn_server_profile.h"
#include "config/config_util.h"
#include "config/user_cfg.h"
#include "device/device.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/tcp_socket.h"
#include "server/user_cfg_use.h"
#include "svrcom/client_source.h"
#include "svrcom/known_sources.h"
#include "svrcom/logon_caps.h"

#include <map>
#include <set>

// Counts connections between a listener's accept and their place in the logon gate, and decides at
// both points whether they stay. On the two-step path RefuseAtAccept raises an arrival count and
// AdmitBeforeLogon, or ArrivalDropped, lowers it again; AdmitAtAccept does both checks at once and
// leaves the arrivals alone. Both paths end in EnterGate, which closes the device when no place is
// given. StartLogonWaitGate publishes the gate and the penalties through atomic pointers, because
// listeners read them from other threads. UserConfigLoaded supplies the known sources that decide
// which bounds apply.
void CCommMgr::Arrivals::Raise(const std::string& source, bool known)
{
    std::lock_guard guard(lock);
    ++bySource[source][known ? 1 : 0];
    // The totals are atomic so that RefuseAtAccept can read them without taking this lock.
    ++count[known ? 1 : 0];
}

// Takes one arrival of the source off the count it was raised on, even if the source has become
// known, or stopped being known, since its accept.
void CCommMgr::Arrivals::Lower(const std::string& source, bool known)
{
    std::lock_guard guard(lock);
    const auto it = bySource.find(source);
    if (it == bySource.end())
        return; // it never raised a count (a listener without the check)
    std::array<int, 2>& kinds = it->second;
    // The kind given is tried first, the other one if nothing stands there. Example: a source
    // raised as a stranger has kinds [1, 0]; if it is known by the time it is admitted, kinds[1]
    // is 0, so kind becomes 0 and the strangers' total falls. Since entries with both at 0 are
    // erased, one of the two is above 0 here.
    const int kind = kinds[known ? 1 : 0] > 0 ? (known ? 1 : 0) : (known ? 0 : 1);
    --kinds[kind];
    --count[kind];
    // Without the erase the map would keep an entry for every address that ever connected.
    if (kinds[0] == 0 && kinds[1] == 0)
        bySource.erase(it);
}

// Builds the gate from the profile's bounds, capped to the descriptors available, and makes it
// visible to the listeners. The penalties are created on the first call only; later calls just
// give them new limits, so the listeners' pointer to them stays valid.
void CCommMgr::StartLogonWaitGate()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::StartLogonWaitGate");
    CLogonWaitGate::Limits limits;
    CStrangerPenalties::Limits penalties;
    LogonBoundsGiven given;
    int reserve = 0;
    // With a profile of another type, or none, the cast gives null: the default bounds of the
    // structures stay, no bound counts as given, the reserve is 0 and the logon timeout keeps its
    // present value.
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    if (profile) {
        limits.total = profile->m_nMaxPendingLogons;
        limits.perSource = profile->m_nMaxPendingLogonsPerAddress;
        limits.alive = profile->m_nMaxConnectionsBeforeLogon;
        limits.known = profile->m_nKnownMaxConnectionsBeforeLogon;
        penalties.ends = profile->m_nStrangerEndsBeforePenalty;
        penalties.first = std::chrono::seconds(profile->m_nStrangerPenaltySeconds);
        m_nLogonTimeoutSeconds = profile->m_nLogonTimeout;
        given.total = profile->IsBoundGiven("MAX_PENDING_LOGONS");
        // 0 asks for the default (twice MAX_PENDING_LOGONS).
        given.alive = profile->IsBoundGiven("MAX_CONNECTIONS_BEFORE_LOGON") && limits.alive > 0;
        given.known = profile->IsBoundGiven("KNOWN_MAX_CONNECTIONS_BEFORE_LOGON");
        reserve = profile->m_nDescriptorReserve;
    }
    // Each connection before logon holds a descriptor until its teardown:
    // the bounds, given or default, stay within what the soft limit leaves.
    const uint64_t softLimit = DescriptorSoftLimit();
    std::string lowered;
    // The capped limits replace the profile's, so the gate, the log line below and later refusals
    // all use the same figures.
    limits = CapLogonLimits(limits, softLimit, reserve, given, &lowered);
    if (!lowered.empty())
        KVN_LOG(LOG_WARNING,
                "Bounds on connections before logon lowered to the descriptors the server may open (soft limit "
                "%llu, DESCRIPTOR_RESERVE %d): %s",
                static_cast<unsigned long long>(softLimit), reserve, lowered.c_str());
    if (!m_pPenalties) {
        m_pPenalties = std::make_shared<CStrangerPenalties>(penalties, &GetHandlerClock());
        m_pListenerPenalties.store(m_pPenalties.get());
    } else {
        m_pPenalties->SetLimits(penalties);
    }
    // The gate's callback holds its own shared reference to the penalties, so they exist as long
    // as the callback does, and it needs no pointer to the manager.
    m_pLogonWaitGate = std::make_unique<CLogonWaitGate>(
        limits, [penalties = m_pPenalties](const std::string& source) { NoteStrangerEnd(*penalties, source); });
    // Stored after the penalties' pointer: a listener that loads this gate and then the penalties
    // finds both.
    m_pListenerGate.store(m_pLogonWaitGate.get());
    KVN_LOG(LOG_TRACE,
            "Connections waiting for logon: at most %d, %d from one address, each %d s; at most %d alive before "
            "logon, %d from known sources; a stranger's source closed at accept after %d ends before logon a minute",
            limits.total, limits.perSource, m_nLogonTimeoutSeconds, limits.AliveBound(), limits.known, penalties.ends);
}

void CCommMgr::NoteStrangerEnd(CStrangerPenalties& penalties, const std::string& source)
{
    // One ended connection can bring no penalty, or several, for instance one for the address and
    // one for its prefix; each gets its own line.
    for (const CStrangerPenalties::Given& given : penalties.NoteEnd(source)) {
        const std::string who = SourceForLog(given.who);
        KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::NoteStrangerEnd");
        if (given.prefix)
            KVN_LOG_STRANGER(who, LOG_WARNING,
                             "Connections from %s closed at accept for %lld s: %zu of its addresses are closed so "
                             "for connections that ended before their logon",
                             who.c_str(), static_cast<long long>(given.length.count()),
                             CStrangerPenalties::kPrefixAddresses);
        else
            KVN_LOG_STRANGER(who, LOG_WARNING,
                             "Connections from %s closed at accept for %lld s: %d of its connections ended before "
                             "their logon within a minute",
                             who.c_str(), static_cast<long long>(given.length.count()),
                             penalties.GetLimits().ends);
    }
}

std::unique_ptr<CLogonWaitGate::Place> CCommMgr::AdmitBeforeLogon(CDevice& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::AdmitBeforeLogon");
    // An admission that comes before the start makes the gate itself, so the dereference below is
    // valid.
    if (!m_pLogonWaitGate)
        StartLogonWaitGate();
    // Done before the gate is asked, because an ended handler that is still kept holds a place
    // that would count against this connection.
    DeleteHeldHandlers(false);
    const std::string source = ClientSourceOf(device);
    const bool known = m_pKnownSources->IsKnown(source);
    // Lowered whether or not the gate then gives a place. It comes before the gate's own count,
    // since RefuseAtAccept adds the two and would otherwise count this connection twice.
    m_arrivals.Lower(source, known);
    return EnterGate(*m_pLogonWaitGate, device, source, known);
}

std::unique_ptr<CLogonWaitGate::Place> CCommMgr::AdmitAtAccept(CDevice& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::AdmitAtAccept");
    // This path neither raises nor lowers the arrivals, so it must not be combined with
    // RefuseAtAccept for the same connection.
    const std::string source = ClientSourceOf(device);
    CLogonWaitGate* gate = m_pListenerGate.load();
    if (!gate) {
        KVN_LOG(LOG_ERROR, "Connection from %s closed: connections before logon are not admitted before the start",
                SourceForLog(source).c_str());
        device.Close();
        return nullptr;
    }
    const bool known = m_pKnownSources->IsKnown(source);
    // Strangers' penalties never close a known source.
    if (CStrangerPenalties* penalties = m_pListenerPenalties.load();
        !known && penalties && penalties->PenaltyOf(source)) {
        device.Close(); // told when it was penalised
        return nullptr;
    }
    return EnterGate(*gate, device, source, known);
}

std::unique_ptr<CLogonWaitGate::Place> CCommMgr::EnterGate(CLogonWaitGate& gate, CDevice& device,
                                                           const std::string& source, bool known)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::EnterGate");
    CLogonWaitGate::Full full = CLogonWaitGate::Full::None;
    std::string madeRoomFrom;
    // Only a stranger's entry can report room made at another connection's cost; for a known
    // source madeRoomFrom stays empty.
    std::unique_ptr<CLogonWaitGate::Place> place =
        known ? gate.EnterKnown(source, &full) : gate.Enter(source, &full, &madeRoomFrom);
    if (!place) {
        const CLogonWaitGate::Limits& limits = gate.GetLimits();
        switch (full) {
        case CLogonWaitGate::Full::Alive:
            NoteAliveRefused(source, limits.AliveBound(), false);
            break;
        case CLogonWaitGate::Full::Known:
            NoteAliveRefused(source, limits.known, true);
            break;
        case CLogonWaitGate::Full::FromAddress:
            KVN_LOG_STRANGER(SourceForLog(source), LOG_WARNING,
                             "Connection from %s refused and closed: %d connections from the address wait for "
                             "logon already",
                             SourceForLog(source).c_str(), limits.perSource);
            break;
        default:
            KVN_LOG_STRANGER(SourceForLog(source), LOG_WARNING,
                             "Connection from %s refused and closed: %d connections in all wait for logon already",
                             SourceForLog(source).c_str(), limits.total);
            break;
        }
        // The device is closed here for each kind of refusal, so a caller that gets null has
        // nothing left to close.
        device.Close();
        return place;
    }
    if (!madeRoomFrom.empty())
        NoteRoomMade(source, madeRoomFrom);
    return place;
}

bool CCommMgr::RefuseAtAccept(const std::string& source)
{
    const CLogonWaitGate* gate = m_pListenerGate.load();
    const bool known = m_pKnownSources->IsKnown(source);
    if (!gate) {
        // Before there is a gate the connection is let through but still counted, so that the
        // Lower in AdmitBeforeLogon finds its match.
        m_arrivals.Raise(source, known);
        return false;
    }
    if (known) {
        // Strangers' bounds and penalties never close a known source.
        const int bound = gate->GetLimits().known;
        // Connections in the gate and those still on their way count together. With a bound of 8,
        // 6 alive and 2 arriving make 8 and the next is refused; 5 and 2 make 7 and it is let in.
        if (gate->KnownAlive() + m_arrivals.count[1].load() >= bound) {
            NoteAliveRefused(source, bound, true);
            return true;
        }
        m_arrivals.Raise(source, true);
        return false;
    }
    // Checked before the bound, so a penalised source neither counts as an arrival nor adds to the
    // spell of refusals.
    if (CStrangerPenalties* penalties = m_pListenerPenalties.load(); penalties && penalties->PenaltyOf(source))
        return true; // told when it was penalised
    const int bound = gate->GetLimits().AliveBound();
    if (gate->Alive() + m_arrivals.count[0].load() >= bound) {
        NoteAliveRefused(source, bound, false);
        return true;
    }
    m_arrivals.Raise(source, false);
    return false;
}

// For a connection that RefuseAtAccept let through and that will not reach AdmitBeforeLogon.
// Called for any other, it could take off a different arrival of the same source.
void CCommMgr::ArrivalDropped(const std::string& source)
{
    m_arrivals.Lower(source, m_pKnownSources->IsKnown(source));
}

// Returns a value only when the event opens an episode, and that value may be 0, so callers test
// whether it is present, not its size. Events at 0, 30 and 80 s form one episode: the first
// returns 0, the others nothing. One at 140 s comes a full minute after the last and returns 3.
std::optional<int> CCommMgr::Episode::Note(kvn::TimePoint now)
{
    std::optional<int> ended;
    if (count == 0 || now - last >= std::chrono::minutes(1)) {
        ended = count;
        count = 0;
    }
    // Moved on by every event, not just the first, so a steady flood stays one episode however
    // long it lasts.
    last = now;
    ++count;
    return ended;
}

void CCommMgr::NoteAliveRefused(const std::string& source, int bound, bool known)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::NoteAliveRefused");
    // One line a spell; the next spell's line tells how many the last one
    // closed. Known sources have a spell of their own, so a strangers'
    // flood never hides that they are closed too.
    std::lock_guard guard(m_aliveRefusedLock);
    if (const std::optional<int> ended = m_aliveRefused[known ? 1 : 0].Note(GetHandlerClock().now()))
        KVN_LOG_STRANGER(SourceForLog(source), LOG_WARNING,
                         "Connection from %s closed at once: %d connections without logon%s are waiting or ending "
                         "already; every new one is closed so while it lasts (the last such spell closed %d)",
                         SourceForLog(source).c_str(), bound, known ? " from known sources" : "", *ended);
}

void CCommMgr::NoteRoomMade(const std::string& source, const std::string& from)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::NoteRoomMade");
    // The clock is read under the lock, so events from several threads enter the episode in time
    // order.
    std::lock_guard guard(m_roomMadeLock);
    if (m_roomMade.Note(GetHandlerClock().now()))
        KVN_LOG_STRANGER(SourceForLog(from), LOG_WARNING,
                         "Connections waiting for logon are at their bound: the oldest waiting connection of the "
                         "address holding the most (%s) closed to make room for %s; more are closed so while it lasts",
                         SourceForLog(from).c_str(), SourceForLog(source).c_str());
}

void CCommMgr::WatchUserConfig()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::WatchUserConfig");
    {
        // The inner block gives up the use of the configuration before the listener is set. If
        // none is active yet, the known sources come with the first load.
        CUserCfgUse use;
        if (use.Get())
            UserConfigLoaded(*use.Get());
    }
    // The listener keeps a plain pointer to the manager and must not be called after the manager's
    // end.
    kvn::SetUserCfgLoadedListener([this](const CUserCfg& users) { UserConfigLoaded(users); });
}

// Rebuilds the configured sources from scratch at each load, so an address dropped from the
// configuration is dropped here too. Learned sources are kept, except those of ids that are no
// longer admitted.
void CCommMgr::UserConfigLoaded(const CUserCfg& users)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::UserConfigLoaded");
    std::map<std::string, std::set<std::string>> configured;
    std::set<std::string> admitted;
    for (int i = 0; i < users.TotalUsers(); ++i) {
        CUserInfo info;
        if (!users.GetUser(i, info))
            continue;
        // Ids are compared in upper case here, both among the admitted ones and against the
        // learned ids below.
        const std::string id = kvn::UpperCase(info.m_strUserId);
        // A user who is disabled, or names a group that does not exist, is left out before the
        // insert below, so both the addresses and the learned sources of that id go. An empty
        // group name is no obstacle.
        if (!info.m_bEnabled || (!info.m_strGroup.empty() && users.FindGroupByName(info.m_strGroup) < 0))
            continue;
        admitted.insert(id);
        // A user without the restriction adds no address but remains admitted, so what was learned
        // through that id stays.
        if (!info.m_bTcpipRestricted)
            continue;
        for (const std::string& name : info.m_arrIpAddresses) {
            // Names are looked up now, never when a connection arrives.
            uint32_t address = 0;
            // An address that resolves to 0 is treated like a failed lookup. Users sharing an
            // address share one entry holding both ids.
            if (name.size() < 256 && kvn::ResolveIPv4(name, &address) == 0 && address != 0)
                configured["ip " + kvn::FormatIPv4(address)].insert(id);
            else
                KVN_LOG(LOG_WARNING, "Address %s of user %s's TCP/IP restrictions cannot be resolved: not a known "
                                     "source",
                        name.c_str(), id.c_str());
        }
    }
    // Taken before the map is moved away; it counts distinct addresses, not users.
    const size_t addresses = configured.size();
    m_pKnownSources->SetConfigured(std::move(configured));
    for (const std::string& id : m_pKnownSources->LearnedIds()) {
        if (admitted.contains(id))
            continue;
        m_pKnownSources->ForgetId(id);
        KVN_LOG(LOG_INFO, "Sources known only through user %s are forgotten: the configuration no longer admits it",
                id.c_str());
    }
    KVN_LOG(LOG_TRACE, "Known sources from the users' TCP/IP restrictions: %zu", addresses);
}
