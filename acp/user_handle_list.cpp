/*
 * Keeps the process-wide list that ties a pair of hUser and hServer to a user's ID, location and
 * type, all behind one lock. Adding creates the list on first use; an entry may start without an
 * ID and get it later through SetUserHandleListEntryUserID. The lookups go either way between ID
 * and handle, and the two Build members do the same for ID lists separated by semicolons. Entries
 * stay in the order they were added, so a search that fits several returns the oldest. A handle of
 * 0 means "not found".
 */
#include "acp/acp.h"
#include "acp/user_handle_list.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"

#include <algorithm>
#include <mutex>

namespace {

// A member may call another member on the same thread (adding looks up the
// handle's id), so the lock is recursive.
std::recursive_mutex s_userHandleListLock;
// Null until the first add or a replacement installs a list. Removing the last entry leaves an
// empty list, not a null one.
std::unique_ptr<CUserHandleList> s_pUserHandleList;

// Folds only A to Z, whatever the locale; other bytes must match exactly. Passing both ends makes
// texts of different length unequal, so "OPER" does not match "OPER1".
bool EqualNoCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lx = static_cast<unsigned char>(x), ly = static_cast<unsigned char>(y);
        return (lx >= 'A' && lx <= 'Z' ? lx + 32 : lx) == (ly >= 'A' && ly <= 'Z' ? ly + 32 : ly);
    });
}

// Call with the lock held and use the pointer only while holding it: it points into the vector, so
// adding, removing or replacing can leave it dangling.
CUserHandleListEntry* FindEntry(uint32_t hUser, uint32_t hServer)
{
    if (!s_pUserHandleList)
        return nullptr;
    for (auto& entry : s_pUserHandleList->entries)
        if (entry.m_hUser == hUser && entry.m_hServer == hServer)
            return &entry;
    return nullptr;
}

std::string Esc(std::string_view s)
{
    return kvn::EscapeForLog(s);
}

// The hUser of the first entry of hServer whose id (and location and type,
// when given) equal the asked ones ignoring case; 0 when none.
uint32_t FindHandle(CTrace& trace, std::string_view userId, const std::string_view* location,
                    const std::string_view* type, uint32_t hServer)
{
    std::lock_guard lock(s_userHandleListLock);
    if (!s_pUserHandleList) {
        KVN_LOG(LOG_ERROR, "Null UserHandleList encountered in Find operation");
        return 0;
    }
    // A user not logged on yet has no id: an empty id names nobody.
    if (userId.empty())
        return 0;
    // A null location or type is not compared at all, while an empty one matches only entries
    // where that text is empty.
    for (const auto& entry : s_pUserHandleList->entries)
        if (entry.m_hServer == hServer && EqualNoCase(entry.m_hszUserID, userId) &&
            (!location || EqualNoCase(entry.m_hszUserLocation, *location)) &&
            (!type || EqualNoCase(entry.m_hszUserType, *type)))
            return entry.m_hUser;
    KVN_LOG(LOG_TRACE, "Entry for user ID %s not found", Esc(userId).c_str());
    return 0;
}

} // namespace

// Refuses only when the same hUser and hServer already have an entry with an ID. An entry still
// without one does not block, so a pair can be in the list twice; FindEntry and the removal then
// act on the older entry.
bool CAcp::AddUserHandleListEntry(std::string_view userId, uint32_t hUser, uint32_t hServer,
                                  std::string_view location, std::string_view type)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::AddUserHandleListEntry");
    // Held from the check to the push_back, so two threads cannot both find the pair free and add
    // it.
    std::lock_guard lock(s_userHandleListLock);
    if (!s_pUserHandleList)
        s_pUserHandleList = std::make_unique<CUserHandleList>();
    const auto& entries = s_pUserHandleList->entries;
    if (std::any_of(entries.begin(), entries.end(), [&](const CUserHandleListEntry& e) {
            return e.m_hUser == hUser && e.m_hServer == hServer && !e.m_hszUserID.empty();
        })) {
        KVN_LOG(LOG_ERROR, "UserHandleList already has entry for UserID: %s hUser: %u hServer: %u",
                Esc(userId).c_str(), hUser, hServer);
        return false;
    }
    KVN_LOG(LOG_TRACE, "Adding UserHandleListEntry for user ID: %s hUser: %u hServer: %u location: %s type: %s",
            Esc(userId).c_str(), hUser, hServer, Esc(location).c_str(), Esc(type).c_str());
    CUserHandleListEntry entry;
    entry.m_hszUserID = userId;
    entry.m_hszUserLocation = location;
    entry.m_hszUserType = type;
    entry.m_hUser = hUser;
    entry.m_hServer = hServer;
    s_pUserHandleList->entries.push_back(std::move(entry));
    return true;
}

bool CAcp::RemoveUserHandleListEntry(uint32_t hUser, uint32_t hServer, std::string_view strangerSource)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::RemoveUserHandleListEntry");
    // A connection that never logged on ends once its user has let its
    // entry go already: a stranger's line.
    const auto warn = [&] {
        // The level is tested first, so a warning that would not be logged does not use up the
        // source's allowance in the limiter. Without a strangerSource the warning is not limited.
        return trace.Enabled(LOG_WARNING) &&
               (strangerSource.empty() || StrangerLineLimiter().Allow(strangerSource));
    };
    std::lock_guard lock(s_userHandleListLock);
    if (!s_pUserHandleList || s_pUserHandleList->entries.empty()) {
        if (warn())
            trace.Log(__LINE__, LOG_WARNING, "UserHandleList empty. hUser: %u", hUser);
        return false;
    }
    auto& entries = s_pUserHandleList->entries;
    // Takes out the first match only; a pair that was added twice needs two calls.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const CUserHandleListEntry& e) {
        return e.m_hUser == hUser && e.m_hServer == hServer;
    });
    if (it == entries.end()) {
        if (warn())
            trace.Log(__LINE__, LOG_WARNING, "UserHandleList entry not found for hUser: %u hServer: %u", hUser,
                      hServer);
        return false;
    }
    entries.erase(it);
    return true;
}

// Overwrites whatever ID the entry had, and does not look whether another entry has the same one;
// lookups by ID then return the older of the two.
bool CAcp::SetUserHandleListEntryUserID(uint32_t hUser, uint32_t hServer, std::string_view userId)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::SetUserHandleListEntryUserID");
    std::lock_guard lock(s_userHandleListLock);
    if (!s_pUserHandleList) {
        KVN_LOG(LOG_ERROR, "Null UserHandleList encountered in Set operation");
        return false;
    }
    CUserHandleListEntry* entry = FindEntry(hUser, hServer);
    if (!entry) {
        KVN_LOG(LOG_WARNING, "UserHandleList entry not found for hUser: %u hServer: %u", hUser, hServer);
        return false;
    }
    entry->m_hszUserID = userId;
    KVN_LOG(LOG_TRACE, "UserHandleListEntry updated with userID %s", Esc(userId).c_str());
    return true;
}

uint32_t CAcp::FindUserHandleGivenID(std::string_view userId, uint32_t hServer)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::FindUserHandleGivenID");
    return FindHandle(trace, userId, nullptr, nullptr, hServer);
}

// Tells apart several connections of one user, where FindUserHandleGivenID would return just the
// oldest. All three texts must match in the same entry.
uint32_t CAcp::FindUserHandleGivenIDLocationType(std::string_view userId, std::string_view location,
                                                 std::string_view type, uint32_t hServer)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::FindUserHandleGivenIDLocationType");
    return FindHandle(trace, userId, &location, &type, hServer);
}

// Returns a copy, which stays valid after the lock is released. An empty result means either no
// entry or a user without an ID yet.
std::string CAcp::FindUserIDGivenHandle(uint32_t hUser, uint32_t hServer)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::FindUserIDGivenHandle");
    std::lock_guard lock(s_userHandleListLock);
    if (const CUserHandleListEntry* entry = FindEntry(hUser, hServer))
        return entry->m_hszUserID;
    KVN_LOG(LOG_TRACE, "Entry for user handle %u not found", hUser);
    return {};
}

uint32_t CAcp::GetTargetUserHandle(std::span<const uint32_t> handles, size_t index)
{
    return index < handles.size() ? handles[index] : 0;
}

std::string CAcp::BuildUserIDList(std::span<const uint32_t> handles, uint32_t hServer)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::BuildUserIDList");
    // Held over the whole loop, so that all IDs come from the same state of the list;
    // FindUserIDGivenHandle takes it again on this thread.
    std::lock_guard lock(s_userHandleListLock);
    std::string list;
    for (uint32_t hUser : handles) {
        const std::string id = FindUserIDGivenHandle(hUser, hServer);
        if (id.empty()) {
            KVN_LOG(LOG_TRACE, "UserID for handle: %u server: %u not found", hUser, hServer);
            continue;
        }
        // Tests the text built so far and not the position, so a skipped first handle leaves no
        // leading semicolon.
        if (!list.empty())
            list += ';';
        list += id;
    }
    return list;
}

// Writes the handles in the order of the IDs and returns how many it wrote; elements after that
// are left as they were. Unknown IDs take no place, so positions in the two lists need not agree,
// and an ID named twice gives its handle twice.
int CAcp::BuildUserHandleList(std::string_view userIdList, std::span<uint32_t> handles, uint32_t hServer)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::BuildUserHandleList");
    if (userIdList.empty())
        return 0;
    std::lock_guard lock(s_userHandleListLock);
    size_t written = 0;
    std::string_view rest = userIdList;
    // For "ALPHA;BETA" the first semicolon is at 5, so "ALPHA" is looked up and 6 characters are
    // dropped; "BETA" then has no semicolon and ends the loop. A full array ends it earlier, with
    // the remaining IDs unread.
    while (written < handles.size()) {
        const size_t semi = rest.find(';');
        const std::string_view id = rest.substr(0, semi);
        KVN_LOG(LOG_TRACE, "Extracted user ID: %s", Esc(id).c_str());
        if (const uint32_t hUser = FindUserHandleGivenID(id, hServer))
            handles[written++] = hUser;
        else
            KVN_LOG(LOG_ERROR, "User handle not found for user ID: %s", Esc(id).c_str());
        if (semi == std::string_view::npos)
            break;
        rest.remove_prefix(semi + 1);
    }
    KVN_LOG(LOG_TRACE, "Converted %zu user IDs to user handles", written);
    return static_cast<int>(written);
}

// Counts places, not users: empty IDs count too, so ";;" gives 3. As each place yields at most one
// handle, the result is always enough room for BuildUserHandleList.
int CAcp::GetCountUserIDList(std::string_view userIdList)
{
    if (userIdList.empty())
        return 0;
    return static_cast<int>(std::count(userIdList.begin(), userIdList.end(), ';')) + 1;
}

// Writes the list to the log and returns true, with or without a list.
bool CAcp::ValidateUserHandleList(std::string_view title)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::ValidateUserHandleList");
    std::lock_guard lock(s_userHandleListLock);
    // A string_view need not end in a zero byte, so its length is passed as the precision.
    KVN_LOG(LOG_STATE, "***  %.*s  ***", static_cast<int>(title.size()), title.data());
    if (!s_pUserHandleList) {
        KVN_LOG(LOG_STATE, "UserHandleList is not defined");
        return true;
    }
    KVN_LOG(LOG_STATE, "s_pUserHandleList  ..........  %p", static_cast<void*>(s_pUserHandleList.get()));
    KVN_LOG(LOG_STATE, "s_pUserHandleList count  ....  %zu", s_pUserHandleList->entries.size());
    KVN_LOG(LOG_STATE, "s_pUserHandleList entries:       ");
    for (const auto& entry : s_pUserHandleList->entries) {
        KVN_LOG(LOG_STATE, "CUserHandleEntry at  ..........  %p", static_cast<const void*>(&entry));
        KVN_LOG(LOG_STATE, "Class  ........................  %s", "CUserHandleListEntry");
        KVN_LOG(LOG_STATE, "m_hszUserID  ..................  %s", Esc(entry.m_hszUserID).c_str());
        KVN_LOG(LOG_STATE, "m_hUser  ......................  %u", entry.m_hUser);
        KVN_LOG(LOG_STATE, "m_hServer  ....................  %u", entry.m_hServer);
        KVN_LOG(LOG_STATE, "m_hszUserLocation  ............  %s", Esc(entry.m_hszUserLocation).c_str());
        KVN_LOG(LOG_STATE, "m_hszUserType  ................  %s", Esc(entry.m_hszUserType).c_str());
    }
    return true;
}

// Takes ownership and destroys the former list under the lock. Null ends the list; the next add
// starts a new one.
void CAcp::ReplaceUserHandleList(std::unique_ptr<CUserHandleList> list)
{
    std::lock_guard lock(s_userHandleListLock);
    s_pUserHandleList = std::move(list);
}
