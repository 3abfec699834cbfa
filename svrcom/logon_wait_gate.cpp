#include "svrcom/logon_wait_gate.h"

#include <algorithm>
#include <list>
#include <map>
#include <utility>

// A waiting connection. An entry closed to make room stays in its list
// (its place still refers to it) but no longer counts as waiting: it counts
// as ending until its place goes.
struct CLogonWaitGate::Place::Entry {
    uint64_t arrival = 0; // the gate's count of admissions when it came
    Close close;
    bool inProgress = false;
    bool counted = true;
    bool ending = false;
    bool known = false;    // entered as a known source's: never closed to make room
    bool answered = false; // its logon was answered, or its end was told
};

// The counts outlive the gate while a place still holds them.
struct CLogonWaitGate::Place::State {
    mutable std::mutex lock;
    int total = 0;                                         // under lock: counted entries
    int ending = 0;                                        // under lock: entries closed to make room
    int alive = 0;                                         // under lock: strangers' places not yet gone
    int knownAlive = 0;                                    // under lock: known sources' places not yet gone
    uint64_t arrivals = 0;                                 // under lock: admissions so far
    std::map<std::string, std::list<Entry>> bySource;      // under lock; oldest first; no empty list
    std::map<std::string, int> counted;                    // under lock: strangers waiting; no entry at 0
    std::map<std::string, int> knownCounted;               // under lock: known sources waiting; no entry at 0
    CLogonWaitGate::StrangerEnd strangerEnd;               // set at the gate's making

    static int CountIn(const std::map<std::string, int>& counts, const std::string& source)
    {
        const auto it = counts.find(source);
        return it == counts.end() ? 0 : it->second;
    }
    int CountOf(const std::string& source) const { return CountIn(counted, source); }
    void Uncount(const std::string& source, Entry& entry)
    {
        if (!entry.counted)
            return;
        entry.counted = false;
        if (!entry.known)
            --total;
        std::map<std::string, int>& counts = entry.known ? knownCounted : counted;
        auto it = counts.find(source);
        if (it != counts.end() && --it->second <= 0)
            counts.erase(it);
    }
};

CLogonWaitGate::Place::Place(std::shared_ptr<State> state, std::string source, Entry* entry)
    : m_state(std::move(state))
    , m_source(std::move(source))
    , m_entry(entry)
{
}

CLogonWaitGate::Place::~Place()
{
    TellEnd();
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_state->Uncount(m_source, *m_entry);
    if (m_entry->ending)
        --m_state->ending;
    --(m_entry->known ? m_state->knownAlive : m_state->alive);
    auto list = m_state->bySource.find(m_source);
    if (list == m_state->bySource.end())
        return;
    list->second.remove_if([this](const Entry& e) { return &e == m_entry; });
    if (list->second.empty())
        m_state->bySource.erase(list);
}

bool CLogonWaitGate::Place::Known() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_entry->known;
}

void CLogonWaitGate::Place::TellEnd()
{
    CLogonWaitGate::StrangerEnd tell;
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        if (m_entry->answered || m_entry->known)
            return;
        m_entry->answered = true;
        tell = m_state->strangerEnd;
    }
    if (tell)
        tell(m_source);
}

void CLogonWaitGate::Place::LogonAnswered()
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_entry->answered = true;
}

void CLogonWaitGate::Place::SetClose(Close close)
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_entry->close = std::move(close);
}

void CLogonWaitGate::Place::SetLogonInProgress(bool inProgress)
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_entry->inProgress = inProgress;
}

void CLogonWaitGate::Place::Ending()
{
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->Uncount(m_source, *m_entry);
        m_entry->close = nullptr;
    }
    TellEnd();
}

CLogonWaitGate::CLogonWaitGate(Limits limits, StrangerEnd strangerEnd)
    : m_limits(limits)
    , m_state(std::make_shared<Place::State>())
{
    m_state->strangerEnd = std::move(strangerEnd);
}

std::unique_ptr<CLogonWaitGate::Place> CLogonWaitGate::EnterKnown(const std::string& source, Full* full)
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    Full reason = Full::None;
    if (m_state->knownAlive >= m_limits.known)
        reason = Full::Known;
    else if (Place::State::CountIn(m_state->knownCounted, source) >= m_limits.perSource)
        reason = Full::FromAddress;
    if (full)
        *full = reason;
    if (reason != Full::None)
        return nullptr;
    ++m_state->knownAlive;
    ++m_state->knownCounted[source];
    std::list<Place::Entry>& list = m_state->bySource[source];
    list.emplace_back();
    list.back().arrival = ++m_state->arrivals;
    list.back().known = true;
    return std::unique_ptr<Place>(new Place(m_state, source, &list.back()));
}

CLogonWaitGate::~CLogonWaitGate() = default;

std::unique_ptr<CLogonWaitGate::Place> CLogonWaitGate::Enter(const std::string& source, Full* full,
                                                             std::string* madeRoomFrom)
{
    Close close;
    std::unique_ptr<Place> place;
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        const int own = m_state->CountOf(source);
        Full reason = Full::None;
        if (m_state->alive >= m_limits.AliveBound())
            reason = Full::Alive;
        else if (own >= m_limits.perSource)
            reason = Full::FromAddress;
        if (reason == Full::None && m_state->total >= m_limits.total) {
            // Room is made at the sources holding the most places, more than
            // this one: of their connections whose logon is not being
            // answered, the one that has waited longest.
            int most = own;
            for (const auto& [from, count] : m_state->counted)
                most = std::max(most, count);
            Place::Entry* victim = nullptr;
            std::string victimSource;
            if (most > own) {
                for (auto& [from, list] : m_state->bySource) {
                    if (m_state->CountOf(from) != most)
                        continue;
                    for (Place::Entry& e : list) {
                        if (e.counted && !e.known && !e.inProgress && e.close) {
                            if (!victim || e.arrival < victim->arrival) {
                                victim = &e;
                                victimSource = from;
                            }
                            break; // the list is oldest first
                        }
                    }
                }
            }
            const int endingLimit = m_limits.ending > 0 ? m_limits.ending : m_limits.total;
            if (victim && own > 0 && m_state->ending >= endingLimit) {
                // Too many are still ending: a source that holds a place
                // waits for them rather than add more.
                reason = Full::InAll;
            } else if (victim) {
                close = std::move(victim->close);
                victim->close = nullptr;
                m_state->Uncount(victimSource, *victim);
                victim->ending = true;
                ++m_state->ending;
                if (madeRoomFrom)
                    *madeRoomFrom = victimSource;
            } else {
                reason = Full::InAll;
            }
        }
        if (full)
            *full = reason;
        if (reason != Full::None)
            return nullptr;
        ++m_state->total;
        ++m_state->alive;
        ++m_state->counted[source];
        std::list<Place::Entry>& list = m_state->bySource[source];
        list.emplace_back();
        list.back().arrival = ++m_state->arrivals;
        place = std::unique_ptr<Place>(new Place(m_state, source, &list.back()));
    }
    if (close)
        close();
    return place;
}

int CLogonWaitGate::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->total;
}

int CLogonWaitGate::Ending() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->ending;
}

int CLogonWaitGate::Alive() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->alive;
}

int CLogonWaitGate::KnownAlive() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->knownAlive;
}

int CLogonWaitGate::WaitingFrom(const std::string& source) const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->CountOf(source);
}
