/*
 * Keeps learned sources in a hash map paired with a recency list, and configured ones in a
 * separate map, all under one mutex. Logons and queries go through Touch, which moves a learned
 * source to the front of the list, so the back is the one to evict. Queries try the learned
 * sources first, then the configured ones. A server-wide pointer with its own lock shares one such
 * object.
 */
#include "svrcom/known_sources.h"

#include <utility>

CKnownSources::CKnownSources(size_t maxLearned)
    : m_nMaxLearned(maxLearned > 0 ? maxLearned : 1)
{
}

CKnownSources::Learned* CKnownSources::Touch(const std::string& source)
{
    const auto it = m_learned.find(source);
    if (it == m_learned.end())
        return nullptr;
    // splice relinks the node without copying it, so the iterator held in use stays valid.
    m_recency.splice(m_recency.begin(), m_recency, it->second.use);
    return &it->second;
}

void CKnownSources::NoteLogon(const std::string& source, const std::string& userId)
{
    if (source.empty() || userId.empty())
        return;
    std::lock_guard lock(m_lock);
    if (Learned* known = Touch(source)) {
        known->ids.insert(userId);
        return;
    }
    if (m_learned.size() >= m_nMaxLearned) {
        // The map entry goes first because back() supplies its key. The bound is at least 1, so
        // the list has an element here.
        m_learned.erase(m_recency.back());
        m_recency.pop_back();
    }
    m_recency.push_front(source);
    Learned& made = m_learned[source];
    made.ids.insert(userId);
    made.use = m_recency.begin();
}

void CKnownSources::SetConfigured(std::map<std::string, std::set<std::string>> configured)
{
    std::lock_guard lock(m_lock);
    m_configured = std::move(configured);
}

void CKnownSources::ForgetId(const std::string& userId)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_learned.begin(); it != m_learned.end();) {
        it->second.ids.erase(userId);
        if (it->second.ids.empty()) {
            // The list node goes while the entry still holds its iterator; map and list must name
            // the same sources.
            m_recency.erase(it->second.use);
            it = m_learned.erase(it);
        } else {
            ++it;
        }
    }
}

std::set<std::string> CKnownSources::LearnedIds() const
{
    std::lock_guard lock(m_lock);
    std::set<std::string> ids;
    for (const auto& [source, known] : m_learned)
        ids.insert(known.ids.begin(), known.ids.end());
    return ids;
}

bool CKnownSources::IsKnown(const std::string& source)
{
    if (source.empty())
        return false;
    std::lock_guard lock(m_lock);
    return Touch(source) || m_configured.contains(source);
}

bool CKnownSources::IsKnownFor(const std::string& source, const std::string& userId)
{
    if (source.empty() || userId.empty())
        return false;
    std::lock_guard lock(m_lock);
    // Asking refreshes the source's recency even when it is not known for this id.
    if (const Learned* known = Touch(source); known && known->ids.contains(userId))
        return true;
    const auto configured = m_configured.find(source);
    return configured != m_configured.end() && configured->second.contains(userId);
}

size_t CKnownSources::LearnedCount() const
{
    std::lock_guard lock(m_lock);
    return m_learned.size();
}

namespace {

std::mutex s_serverKnownLock;
std::shared_ptr<CKnownSources> s_serverKnown; // under s_serverKnownLock

} // namespace

std::shared_ptr<CKnownSources> ServerKnownSources()
{
    std::lock_guard lock(s_serverKnownLock);
    // The caller's copy keeps the object alive if the pointer is replaced meanwhile.
    return s_serverKnown;
}

void SetServerKnownSources(std::shared_ptr<CKnownSources> sources)
{
    std::lock_guard lock(s_serverKnownLock);
    s_serverKnown = std::move(sources);
}
