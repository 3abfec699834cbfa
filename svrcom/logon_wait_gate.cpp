#include "svrcom/logon_wait_gate.h"

#include <utility>

// The counts outlive the gate while a place still holds them.
struct CLogonWaitGate::Place::Counts {
    mutable std::mutex lock;
    int total = 0;                      // under lock
    std::map<uint32_t, int> byAddress;  // under lock; no entry at 0
};

CLogonWaitGate::Place::Place(std::shared_ptr<Counts> counts, uint32_t address)
    : m_counts(std::move(counts))
    , m_address(address)
{
}

CLogonWaitGate::Place::~Place()
{
    std::lock_guard<std::mutex> lock(m_counts->lock);
    --m_counts->total;
    auto it = m_counts->byAddress.find(m_address);
    if (it != m_counts->byAddress.end() && --it->second <= 0)
        m_counts->byAddress.erase(it);
}

CLogonWaitGate::CLogonWaitGate(Limits limits)
    : m_limits(limits)
    , m_counts(std::make_shared<Place::Counts>())
{
}

CLogonWaitGate::~CLogonWaitGate() = default;

std::unique_ptr<CLogonWaitGate::Place> CLogonWaitGate::Enter(uint32_t address, const char** full)
{
    std::lock_guard<std::mutex> lock(m_counts->lock);
    const auto it = m_counts->byAddress.find(address);
    const int fromAddress = it == m_counts->byAddress.end() ? 0 : it->second;
    const char* reason = m_counts->total >= m_limits.total       ? kFullInAll
                         : fromAddress >= m_limits.perAddress ? kFullFromAddress
                                                              : nullptr;
    if (full)
        *full = reason;
    if (reason)
        return nullptr;
    ++m_counts->total;
    ++m_counts->byAddress[address];
    return std::unique_ptr<Place>(new Place(m_counts, address));
}

int CLogonWaitGate::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_counts->lock);
    return m_counts->total;
}

int CLogonWaitGate::WaitingFrom(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(m_counts->lock);
    const auto it = m_counts->byAddress.find(address);
    return it == m_counts->byAddress.end() ? 0 : it->second;
}
