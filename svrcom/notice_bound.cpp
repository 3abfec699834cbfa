#include "svrcom/notice_bound.h"

#include <utility>

void CNoticeSenders::SetBound(size_t bound)
{
    std::lock_guard guard(m_mutex);
    m_nBound = bound;
}

bool CNoticeSenders::Take(const std::string& key)
{
    std::lock_guard guard(m_mutex);
    size_t& queued = m_queued[key];
    if (queued >= m_nBound) {
        if (queued == 0)
            m_queued.erase(key);
        return false;
    }
    ++queued;
    return true;
}

void CNoticeSenders::Give(const std::string& key)
{
    std::lock_guard guard(m_mutex);
    const auto it = m_queued.find(key);
    if (it == m_queued.end())
        return;
    if (--it->second == 0)
        m_queued.erase(it);
}

size_t CNoticeSenders::Queued(const std::string& key) const
{
    std::lock_guard guard(m_mutex);
    const auto it = m_queued.find(key);
    return it == m_queued.end() ? 0 : it->second;
}

size_t CNoticeSenders::SenderCount() const
{
    std::lock_guard guard(m_mutex);
    return m_queued.size();
}

CNoticeTicket::CNoticeTicket(std::shared_ptr<CNoticeBound> target, size_t bytes, NoticeSender sender)
    : m_pTarget(std::move(target))
    , m_nBytes(bytes)
    , m_sender(std::move(sender))
{
}

CNoticeTicket::~CNoticeTicket()
{
    m_pTarget->Give(m_nBytes);
    if (m_sender.senders)
        m_sender.senders->Give(m_sender.key);
}

void CNoticeBound::SetLimits(const NoticeLimits& limits)
{
    std::lock_guard guard(m_mutex);
    m_nMaxCount = limits.count;
    m_nMaxBytes = limits.bytes;
}

std::unique_ptr<CNoticeTicket> CNoticeBound::Reserve(size_t bytes, const NoticeSender& sender, Refusal& why)
{
    {
        std::lock_guard guard(m_mutex);
        if (m_nCount >= m_nMaxCount || m_nBytes + bytes > m_nMaxBytes) {
            why = Refusal::TargetFull;
            return nullptr;
        }
        // The sender's count is taken under this lock, so a refused sender
        // leaves this count as it was.
        if (sender.senders && !sender.senders->Take(sender.key)) {
            why = Refusal::SenderFull;
            return nullptr;
        }
        ++m_nCount;
        m_nBytes += bytes;
    }
    why = Refusal::None;
    return std::unique_ptr<CNoticeTicket>(new CNoticeTicket(shared_from_this(), bytes, sender));
}

size_t CNoticeBound::Count() const
{
    std::lock_guard guard(m_mutex);
    return m_nCount;
}

size_t CNoticeBound::Bytes() const
{
    std::lock_guard guard(m_mutex);
    return m_nBytes;
}

void CNoticeBound::Give(size_t bytes)
{
    std::lock_guard guard(m_mutex);
    m_nCount -= m_nCount > 0 ? 1 : 0;
    m_nBytes -= bytes < m_nBytes ? bytes : m_nBytes;
}
