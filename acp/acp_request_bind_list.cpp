/*
 * Keeps the bindings in the order they were added and searches them from the front, so the oldest
 * match wins. A binding leaves the list either by moving to the caller, who then owns it
 * (TakeRequest, RemoveTarget), or by being deleted in place (DeleteRequest). Each search and the
 * change that follows it run under one hold of the lock, so two threads cannot both remove the
 * same binding.
 */
#include "acp/acp_request_bind_list.h"

#include "log/trace.h"

#include <algorithm>

CAcpRequestBindList::~CAcpRequestBindList()
{
    DeleteRequest();
}

bool CAcpRequestBindList::AddRequest(std::unique_ptr<CAcpRequestBind> bind)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpRequestBindList::AddRequest");
    if (!bind)
        return false;
    std::lock_guard lock(m_lock);
    // Logged before the move, which leaves bind null.
    KVN_LOG(LOG_TRACE, "Adding request binding. hRequest: %u", bind->hRequest);
    m_binds.push_back(std::move(bind));
    return true;
}

CAcpRequestBind* CAcpRequestBindList::FindRequest(uint32_t selector, uintptr_t key)
{
    std::lock_guard lock(m_lock);
    for (const auto& bind : m_binds) {
        bool match = false;
        // The fields are widened to the key's type, not the key cut down to theirs: key 65737
        // (65536 + 201) does not match handle 201.
        switch (selector) {
        case BY_MSGID: match = bind->msgid == key; break;
        case BY_HREQUEST: match = bind->hRequest == key; break;
        case BY_HSESSION: match = bind->hSession == key; break;
        case BY_THREAD: match = bind->threadId == key; break;
        case BY_TARGET: match = reinterpret_cast<uintptr_t>(bind->target) == key; break;
        default: return nullptr;
        }
        if (match)
            return bind.get();
    }
    return nullptr;
}

CAcpRequestBind* CAcpRequestBindList::FindRequest(uint16_t hRequest)
{
    // Takes no lock here: the called overload locks m_lock, and a std::mutex must not be locked
    // twice by one thread.
    return FindRequest(BY_HREQUEST, hRequest);
}

std::unique_ptr<CAcpRequestBind> CAcpRequestBindList::TakeRequest(uint16_t hRequest)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpRequestBindList::TakeRequest");
    std::lock_guard lock(m_lock);
    const auto it = std::find_if(m_binds.begin(), m_binds.end(),
                                 [&](const auto& bind) { return bind->hRequest == hRequest; });
    if (it == m_binds.end())
        return nullptr;
    // Ownership moves out before the erase, which would otherwise delete the binding.
    std::unique_ptr<CAcpRequestBind> bind = std::move(*it);
    m_binds.erase(it);
    KVN_LOG(LOG_TRACE, "Deleting request binding. hRequest: %u", bind->hRequest);
    return bind;
}

bool CAcpRequestBindList::DeleteRequest(CAcpRequestBind* bind)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpRequestBindList::DeleteRequest");
    std::lock_guard lock(m_lock);
    // Only addresses are compared, so a pointer whose binding is already gone is not dereferenced;
    // bind is read below only after it was found in the list.
    const auto it = std::find_if(m_binds.begin(), m_binds.end(), [&](const auto& b) { return b.get() == bind; });
    if (it == m_binds.end())
        return false;
    KVN_LOG(LOG_TRACE, "Deleting request binding. hRequest: %u", bind->hRequest);
    m_binds.erase(it);
    return true;
}

void CAcpRequestBindList::DeleteRequest()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpRequestBindList::DeleteRequest");
    std::lock_guard lock(m_lock);
    for (const auto& bind : m_binds)
        KVN_LOG(LOG_TRACE, "Deleting request binding. hRequest: %u", bind->hRequest);
    m_binds.clear();
}

std::vector<std::unique_ptr<CAcpRequestBind>> CAcpRequestBindList::RemoveTarget(const CUser* target)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpRequestBindList::RemoveTarget");
    std::vector<std::unique_ptr<CAcpRequestBind>> removed;
    // Broadcast bindings whose user has left hold a null target, and so may others never given
    // one. A null argument would match them and remove those that are not broadcast.
    if (!target)
        return removed;
    std::lock_guard lock(m_lock);
    for (auto it = m_binds.begin(); it != m_binds.end();) {
        if ((*it)->target != target) {
            ++it;
        } else if ((*it)->broadcast) {
            (*it)->target = nullptr;
            ++it;
        } else {
            KVN_LOG(LOG_TRACE, "Deleting request binding. hRequest: %u", (*it)->hRequest);
            // The moved bindings keep their list order and outlive the lock, since the caller now
            // owns them.
            removed.push_back(std::move(*it));
            it = m_binds.erase(it);
        }
    }
    return removed;
}

size_t CAcpRequestBindList::GetCount()
{
    std::lock_guard lock(m_lock);
    return m_binds.size();
}
