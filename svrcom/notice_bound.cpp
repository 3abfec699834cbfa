/*
 * Counts notices into and out of two bounds: the room of one connection and what one sender has
 * waiting anywhere. Reserve checks both and hands out a ticket, whose destructor calls Give on
 * each, so the holder gives the room back just by dropping the ticket. Each class guards its
 * counts with its own mutex; Reserve alone holds both at once, the target's first.
 */
#include "svrcom/notice_bound.h"

#include <algorithm>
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
        // The lookup above inserts a zero entry for a new sender. With a bound of 0 it must go
        // again, or SenderCount would count a sender with nothing waiting.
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

CNoticeTicket::CNoticeTicket(std::shared_ptr<CNoticeBound> target, size_t bytes, NoticeSender sender,
                             bool shared)
    : m_pTarget(std::move(target))
    , m_nBytes(bytes)
    , m_sender(std::move(sender))
    , m_bShared(shared)
{
}

// The two Give calls lock one after the other, never nested, so this cannot deadlock with Reserve,
// which nests them.
CNoticeTicket::~CNoticeTicket()
{
    m_pTarget->Give(m_nBytes, m_sender.key, m_bShared);
    if (m_sender.senders)
        m_sender.senders->Give(m_sender.key);
}

// New limits affect later calls to Reserve only; tickets already out keep their room even if the
// counts now exceed the bound.
void CNoticeBound::SetLimits(const NoticeLimits& limits)
{
    std::lock_guard guard(m_mutex);
    m_nMaxCount = limits.count;
    m_nMaxBytes = limits.bytes;
    m_nShare = limits.senderShare;
}

std::unique_ptr<CNoticeTicket> CNoticeBound::Reserve(size_t bytes, const NoticeSender& sender, Refusal& why)
{
    bool shared = false;
    {
        std::lock_guard guard(m_mutex);
        if (m_nCount >= m_nMaxCount || m_nBytes + bytes > m_nMaxBytes) {
            why = Refusal::TargetFull;
            return nullptr;
        }
        // A sender holds a share of the room; its first notice here passes
        // whatever its size (the room's own bound still holds).
        shared = !sender.key.empty() && m_nShare > 1;
        if (shared) {
            const auto it = m_shares.find(sender.key);
            // With 32 notices, 1048576 bytes and a share of 4, a sender stops at 8 notices or
            // 262144 bytes. A count of 2 would divide to 0, which max lifts to 1.
            if (it != m_shares.end() &&
                (it->second.count >= std::max<size_t>(1, m_nMaxCount / m_nShare) ||
                 it->second.bytes + bytes > m_nMaxBytes / m_nShare)) {
                why = Refusal::SenderShare;
                return nullptr;
            }
        }
        // The sender's count is taken under this lock, so a refused sender
        // leaves this count as it was.
        if (sender.senders && !sender.senders->Take(sender.key)) {
            why = Refusal::SenderFull;
            return nullptr;
        }
        ++m_nCount;
        m_nBytes += bytes;
        if (shared) {
            Share& share = m_shares[sender.key];
            ++share.count;
            share.bytes += bytes;
        }
    }
    why = Refusal::None;
    // The ticket keeps the shared flag as decided above, so Give undoes the same counts even if
    // SetLimits changes the share meanwhile. shared_from_this needs this object to be owned by a
    // shared_ptr.
    return std::unique_ptr<CNoticeTicket>(new CNoticeTicket(shared_from_this(), bytes, sender, shared));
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

size_t CNoticeBound::SenderCount(const std::string& key) const
{
    std::lock_guard guard(m_mutex);
    const auto it = m_shares.find(key);
    return it == m_shares.end() ? 0 : it->second.count;
}

void CNoticeBound::Give(size_t bytes, const std::string& key, bool shared)
{
    std::lock_guard guard(m_mutex);
    // Subtractions stop at 0, since a size_t would wrap to a huge value and make the room look
    // full.
    m_nCount -= m_nCount > 0 ? 1 : 0;
    m_nBytes -= bytes < m_nBytes ? bytes : m_nBytes;
    if (!shared)
        return;
    const auto it = m_shares.find(key);
    if (it == m_shares.end())
        return;
    it->second.count -= it->second.count > 0 ? 1 : 0;
    it->second.bytes -= bytes < it->second.bytes ? bytes : it->second.bytes;
    if (it->second.count == 0)
        m_shares.erase(it);
}
