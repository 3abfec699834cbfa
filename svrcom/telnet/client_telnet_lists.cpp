// The telnet front end's session and user lists: the session entries in
// hot-key order (with placeholders that keep a named session at its
// letter), selecting and releasing sessions, the user entries kept current
// by status updates, and the hang-up of another user.
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "acp/user_handle_list.h"
#include "basui/comm_handler.h"
#include "host/emul_host_session.h"
#include "host/host_mgr.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "svrcom/client_user.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

// This text is both what the list shows and the mark by which the code recognises a placeholder
// entry, so comparisons must go through this constant.
const char* const kPlaceholder = "<None>";
// BuildSessionList compares usage texts with this constant to tell which sessions go first, so it
// is more than a caption.
const char* const kVtam = "VTAM Terminal";
const char* const kTerminal = "Terminal Emulation";

// The directory used when a handler has none of its own. It copies a session's details into a
// TelnetSessionInfo, so callers hold a snapshot taken at the time of the lookup and must ask again
// for a current cursor or shutdown state.
class CHostMgrSessionDirectory final : public ITelnetSessionDirectory {
public:
    bool FindByName(const std::string& name, TelnetSessionInfo& info) const override
    {
        // Without a host manager the lookup simply fails, and callers treat that like an unknown
        // session.
        CHostMgr* mgr = CHostMgr::s_pHostMgr;
        return mgr && Fill(mgr->GetEmulPointer(name), info);
    }
    bool FindByHandle(int handle, TelnetSessionInfo& info) const override
    {
        CHostMgr* mgr = CHostMgr::s_pHostMgr;
        // Handle 0 stands for no selected session, so it is refused before the manager is asked.
        return handle != 0 && mgr && Fill(mgr->GetSession(handle), info);
    }

private:
    static bool Fill(const std::shared_ptr<IHostSession>& session, TelnetSessionInfo& info)
    {
        // An empty pointer is the manager's answer for a session it does not have. The caller's
        // info is then left untouched, so it may be read only after a true result.
        if (!session)
            return false;
        info.handle = session->GetSessionHandle();
        info.name = session->GetSessionName();
        info.kind = session->GetSessionKind();
        info.shuttingDown = session->IsShuttingDown();
        // Only emulated sessions have a screen cursor; for other kinds the cast gives null and the
        // position is reported as 0.
        const auto* emul = dynamic_cast<const CEmulHostSession*>(session.get());
        info.cursor = emul ? emul->GetEmul().GetCursorLocation() : 0;
        return true;
    }
};

std::string Upper(std::string text)
{
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Name and usage of a temporary list text ("name;usage").
bool SplitEntry(const std::string& text, std::string& name, std::string& usage)
{
    // The first semicolon separates the two parts. A text without one, or with an empty name in
    // front of it, is rejected and leaves both outputs unchanged; an empty usage is accepted.
    const size_t at = text.find(';');
    if (at == std::string::npos || at == 0)
        return false;
    name = text.substr(0, at);
    usage = text.substr(at + 1);
    return true;
}

} // namespace

const ITelnetSessionDirectory& HostMgrSessionDirectory()
{
    // Built on first use and shared by all callers; it holds no data of its own, so sharing it
    // needs no lock here.
    static const CHostMgrSessionDirectory directory;
    return directory;
}

const ITelnetSessionDirectory& CClientTelnetCommHandler::Sessions() const
{
    // A directory set on the handler takes precedence over the host manager's. Session lookups in
    // this class go through here, so both kinds serve the same code.
    return m_pSessions ? *m_pSessions : HostMgrSessionDirectory();
}

// ---------------------------------------------------------------------------
// Session list

int CClientTelnetCommHandler::LoadTemporarySessionList(const CAcpBuf& message, std::vector<std::string>& list)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::LoadTemporarySessionList");
    // The cast is unchecked: the caller must pass a message that really is a session list.
    const auto& sessions = static_cast<const CAcpSessionList&>(message);
    int vtam = 0;
    uint32_t hSession = 0;
    uint32_t type = 0;
    std::string name;
    // GetSession returning false ends the list. Entries that are skipped inside the loop still
    // advance the index, so one unknown session does not hide those after it.
    for (uint32_t i = 0; sessions.GetSession(i, hSession, name, type); ++i) {
        TelnetSessionInfo info;
        if (!Sessions().FindByName(name, info)) {
            KVN_LOG(LOG_ERROR, "Unable to locate CEmul object for session name: %s", name.c_str());
            continue;
        }
        if (info.kind == 4)
            continue;
        // Kind 2 gets the VTAM usage and is counted. BuildSessionList uses the returned count to
        // know how many such sessions still have to be placed ahead of the others.
        const char* usage = info.kind == 2 ? kVtam : kTerminal;
        if (info.kind == 2)
            ++vtam;
        KVN_LOG(LOG_TRACE, "Adding session name: %s - Usage: %s", name.c_str(), usage);
        list.push_back(name + ";" + usage);
    }
    return vtam;
}

bool CClientTelnetCommHandler::FindSession(const std::vector<std::string>& list, const std::string& name)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::FindSession");
    if (list.empty())
        return false;
    for (const std::string& text : list) {
        const size_t at = text.find(';');
        if (at == std::string::npos || at == 0)
            continue;
        // Only the part before the semicolon is compared, and over its full length, so the name
        // "AB" is not found through an entry "ABC;VTAM Terminal".
        if (text.compare(0, at, name) == 0) {
            KVN_LOG(LOG_STATE, "Found session name: %s", name.c_str());
            return true;
        }
    }
    KVN_LOG(LOG_STATE, "Failed to find session name: %s", name.c_str());
    return false;
}

bool CClientTelnetCommHandler::FindSession(const std::string& name) const
{
    // Looks in the finished entries, unlike the overload that searches the temporary texts.
    // BuildSessionList relies on it to add no session twice over its repeated passes.
    return std::any_of(m_listSessionEntries.begin(), m_listSessionEntries.end(),
                       [&](const CTelnetSessionEntry& e) { return e.name == name; });
}

bool CClientTelnetCommHandler::AssignHotkeySessionLetters(const std::vector<std::string>& list,
                                                          std::array<std::string, 4>& letters)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::AssignHotkeySessionLetters");
    const int n = static_cast<int>(list.size());
    // The letters are worked through from A to D so that placeholders counted for an earlier
    // letter also count towards a later one. A configured name that is not in the list leaves its
    // letter empty, and the slot is then free for other sessions.
    for (int k = 0; k < 4; ++k) {
        letters[static_cast<size_t>(k)].clear();
        const std::string& value = m_hotKeys[static_cast<size_t>(k)];
        if (value.empty())
            continue;
        const char letter = static_cast<char>('A' + k);
        if (!FindSession(list, value)) {
            KVN_LOG(LOG_TRACE, "Requested hotkey %c session: %s not found in list of available host sessions",
                    letter, value.c_str());
            continue;
        }
        KVN_LOG(LOG_TRACE, "Adding hotkey letter %c session: %s", letter, value.c_str());
        letters[static_cast<size_t>(k)] = value;
        // Placeholders keep the session at its letter's position: the list
        // gets at least as many entries as the letter's position.
        const int position = k + 1;
        // With one session in the list configured for C, the position is 3 and have is 1, so two
        // placeholders are added. Letter A never needs one, because the caller goes no further
        // with an empty list.
        const int have = n + m_nDummySessions;
        if (k >= 1 && have < position) {
            m_nDummySessions += position - have;
            KVN_LOG(LOG_STATE, "Number of dummy session entries: %d", m_nDummySessions);
        }
    }
    return true;
}

bool CClientTelnetCommHandler::BuildSessionList(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BuildSessionList");
    if (!message)
        return true;
    // The count must start from zero, since AssignHotkeySessionLetters only adds to it.
    m_nDummySessions = 0;
    std::vector<std::string> list;
    int vtam = LoadTemporarySessionList(*message, list);
    if (list.empty())
        return true;
    std::array<std::string, 4> letters;
    AssignHotkeySessionLetters(list, letters);
    const int n = static_cast<int>(list.size());
    int dummies = m_nDummySessions;
    // The upper limit for both slots and passes: each real session plus the placeholders that were
    // found necessary.
    const int total = n + m_nDummySessions;
    int slot = 0;
    // Tells whether a name belongs to a letter at position from or later. Starting at 0 asks about
    // any letter, starting at slot + 1 only about letters whose turn is still to come.
    auto isNamed = [&](const std::string& name, int from) {
        for (int k = from; k < 4; ++k)
            if (!letters[static_cast<size_t>(k)].empty() && letters[static_cast<size_t>(k)] == name)
                return true;
        return false;
    };
    // Several passes are needed because a session passed over now may fit a later slot. With one
    // session X configured for C, the first pass adds a placeholder for A, the second one for B,
    // and the third puts X at C.
    for (int pass = 0; pass < total && slot < total; ++pass) {
        for (const std::string& text : list) {
            if (slot >= total)
                break;
            std::string name;
            std::string usage;
            if (!SplitEntry(text, name, usage))
                continue;
            // Puts the VTAM sessions first: during the first pass others are held back unless a
            // hot key names them. The count falls as VTAM sessions are added, so once the last one
            // is placed the rest may follow in the same pass.
            if (vtam > 0 && pass == 0 && usage != kVtam && !isNamed(name, 0))
                continue;
            if (FindSession(name))
                continue;
            bool take = false;
            int letter = 0;
            // The first three slots belong to A, B and C. A slot with a configured session accepts
            // only that one, and a free slot accepts any session that is not waiting for a later
            // letter.
            if (slot <= 2) {
                const std::string& mine = letters[static_cast<size_t>(slot)];
                letter = 'A' + slot;
                if (!mine.empty()) {
                    take = name == mine;
                } else if (isNamed(name, slot + 1)) {
                    // A session named for a later letter waits; its place is
                    // kept by a placeholder.
                    if (n < 4 && dummies > 0) {
                        // Placeholders are used only with fewer than four real sessions. With four
                        // or more, the session waits for a later pass while others fill the slot.
                        // The slot is at most 2 here, so it stays inside this three-element table.
                        static const char* const kUsage[] = {"Placeholder for Session A", "Placeholder for Session B",
                                                             "Placeholder for Session C"};
                        KVN_LOG(LOG_STATE, "Adding dummy placeholder for Session %c", letter);
                        // The result needs no check, because a placeholder is added without a
                        // session lookup and so cannot fail.
                        AddTelnetSessionEntry(kPlaceholder, kUsage[slot], letter);
                        --dummies;
                        ++slot;
                    }
                    continue;
                } else {
                    take = true;
                }
            } else if (slot == 3) {
                letter = 'D';
                // By the fourth slot no later letter is left to wait for, so only D's own
                // reservation counts.
                take = letters[3].empty() || name == letters[3];
            } else {
                // From the fifth entry on there is no hot key: the letter stays 0 and the sessions
                // follow in list order.
                take = true;
            }
            if (!take)
                continue;
            // The slot advances only when the entry was really added. If the session has vanished
            // since the list was loaded, the same slot is offered to the next candidate.
            if (AddTelnetSessionEntry(name, usage, letter)) {
                ++slot;
                if (usage == kVtam)
                    --vtam;
            }
        }
    }
    return true;
}

// Looks the session up again to record its handle, which GetNextSessionIndex later compares with
// the selected one. Null means the session could not be found and the list is unchanged. The entry
// belongs to the list, so the pointer returned must not be freed.
CTelnetSessionEntry* CClientTelnetCommHandler::AddTelnetSessionEntry(const std::string& name, const std::string& usage,
                                                                     int letter)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::AddTelnetSessionEntry");
    CTelnetSessionEntry entry;
    // A placeholder has no session behind it, so there is nothing to look up and no handle to
    // record.
    if (name != kPlaceholder) {
        TelnetSessionInfo info;
        if (!Sessions().FindByName(name, info)) {
            KVN_LOG(LOG_ERROR, "Failed to locate CEmul object for session: %s.  Unable to add CTelnetSessionEntry object.",
                    name.c_str());
            return nullptr;
        }
        entry.hSession = info.handle;
    }
    entry.name = name;
    entry.usage = usage;
    entry.letter = letter;
    m_listSessionEntries.push_back(std::move(entry));
    KVN_LOG(LOG_TRACE, "CTelnetSessionEntry object %p successfully created.",
            static_cast<void*>(&m_listSessionEntries.back()));
    KVN_LOG(LOG_STATE, "Count of CTelnetSessionEntry objects: %d", static_cast<int>(m_listSessionEntries.size()));
    return &m_listSessionEntries.back();
}

int CClientTelnetCommHandler::GetSessionIndex(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetSessionIndex");
    if (m_listSessionEntries.empty()) {
        KVN_LOG(LOG_TRACE, "Unable to locate session index value for session name: %s", name.c_str());
        return 0;
    }
    // Positions are one-based so that 0 can mean not found. Placeholders share one name, so
    // searching for theirs yields just the first of them.
    int index = 0;
    for (size_t i = 0; i < m_listSessionEntries.size(); ++i)
        if (m_listSessionEntries[i].name == name) {
            index = static_cast<int>(i) + 1;
            break;
        }
    KVN_LOG(LOG_STATE, "Returning session index: %d", index);
    return index;
}

bool CClientTelnetCommHandler::GetSessionName(int index, std::string& name, bool skip) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetSessionName");
    const int count = static_cast<int>(m_listSessionEntries.size());
    // The index counts from one, so 0, the not-found result of GetSessionIndex, is refused here
    // along with anything past the end.
    if (index < 1 || index > count) {
        KVN_LOG(LOG_ERROR, "There is no associated session for the requested index value: %d", index);
        return false;
    }
    name = m_listSessionEntries[static_cast<size_t>(index - 1)].name;
    // With the entries placeholder, placeholder, X and index 1, the loop reads the second and then
    // the third entry and ends with X. The one-based index is also the zero-based position of the
    // next entry, hence the increment after the read. If the list ends in placeholders, the result
    // is still true with the placeholder's name, so callers have to check for it.
    while (skip && name == kPlaceholder && index < count) {
        KVN_LOG(LOG_STATE, "Skipping over dummy placeholder entry at session index: %d", index);
        name = m_listSessionEntries[static_cast<size_t>(index++)].name;
    }
    return true;
}

bool CClientTelnetCommHandler::IsValidSessionIndex(int index) const
{
    // The range is tested first, because it guards the element access after it.
    return index >= 1 && index <= static_cast<int>(m_listSessionEntries.size()) &&
           m_listSessionEntries[static_cast<size_t>(index - 1)].name != kPlaceholder;
}

int CClientTelnetCommHandler::GetNextSessionIndex()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetNextSessionIndex");
    const int count = static_cast<int>(m_listSessionEntries.size());
    // With a session selected the search starts behind it and wraps round; without one it starts
    // at the top of the list.
    const int selected = m_hSelectedSession.load();
    if (selected != 0) {
        int k = 0;
        for (int i = 0; i < count; ++i)
            if (m_listSessionEntries[static_cast<size_t>(i)].hSession == selected) {
                k = i + 1;
                break;
            }
        // The selected session is not in the list, so there is no position to move on from; 0
        // makes the caller's selection fail without changing anything.
        if (k == 0)
            return 0;
        KVN_LOG(LOG_STATE, "Current session index: %d", k);
        int next = k + 1;
        // With three entries and the third one selected, next becomes 4 and is set back to 1.
        if (next > count) {
            KVN_LOG(LOG_STATE, "Recycling back to the first session index");
            next = 1;
        }
        std::string name;
        if (!GetSessionName(next, name, true))
            return 0;
        // GetSessionName may have stepped over placeholders without reporting how far, so the
        // index is looked up again from the name. With X, placeholder, Y and X selected, next is
        // 2, the name is Y and the result is 3.
        const int index = GetSessionIndex(name);
        KVN_LOG(LOG_STATE, "Returning next session index: %d", index);
        return index;
    }
    KVN_LOG(LOG_TRACE, "There is currently no active session.");
    if (count == 0) {
        KVN_LOG(LOG_TRACE, "There are no available sessions, returning an index value of 0.");
        return 0;
    }
    // With nothing selected, the first entry that is not a placeholder is taken.
    for (int i = 1; i <= count; ++i)
        if (IsValidSessionIndex(i)) {
            KVN_LOG(LOG_STATE, "Returning the next valid session index: %d", i);
            return i;
        }
    KVN_LOG(LOG_TRACE, "Unable to locate a valid session, returning an index value of 0.");
    return 0;
}

// After checking that the entry stands for a usable session there are three cases: nothing
// selected yet, the same session again, or another one. The last cannot be completed at once: the
// old session is released first and SelectPendingSession finishes the change. True can therefore
// mean that a switch is under way, not that it is done.
bool CClientTelnetCommHandler::SelectSession(int index, bool skip)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SelectSession");
    if (index < 1 || index > static_cast<int>(m_listSessionEntries.size())) {
        KVN_LOG(LOG_TRACE, "Invalid session index value: %d", index);
        return false;
    }
    std::string name;
    if (!GetSessionName(index, name, skip)) {
        KVN_LOG(LOG_TRACE, "Unable to locate session name for requested index: %d", index);
        return false;
    }
    TelnetSessionInfo info;
    // What the terminal's user picked and cannot have: its refusal.
    if (name == kPlaceholder || !Sessions().FindByName(name, info)) {
        const std::string userId = GetClientUserID();
        KVN_LOG_USER_REFUSAL(userId, "telnet select", LOG_ERROR,
                             "Unable to locate host emulation object for session: %s. User ID: %s", name.c_str(),
                             userId.c_str());
        return false;
    }
    KVN_LOG(LOG_STATE, "Session %s found.", name.c_str());
    // A session that is going down can still be found by name, so it has to be refused separately.
    if (info.shuttingDown) {
        const std::string userId = GetClientUserID();
        KVN_LOG_USER_REFUSAL(userId, "telnet select", LOG_ERROR,
                             "Ignoring select session request, session %s is shutting down. User ID: %s",
                             name.c_str(), userId.c_str());
        return false;
    }
    IClientUser* user = GetUser();
    // Read once, so that all the cases below judge the same value and the deselect message carries
    // the handle that was tested.
    const int selected = m_hSelectedSession.load();
    if (selected == 0) {
        if (!user) {
            KVN_LOG(LOG_ERROR, "Unable to select session.  No associated CUser object.");
            return false;
        }
        KVN_LOG(LOG_STATE, "Selecting session: %s", name.c_str());
        // Row 25 may still hold the previous session's last row and name; a
        // session of 24 rows never writes it.
        for (int cell = 1920; cell < kTelnetCells - 1; ++cell)
            m_imageBase[static_cast<size_t>(cell)] = TelnetCell(' ', 0);
        // Without menus the cleared row is sent to the terminal right away. The count
        // kTelnetColumns - 1 covers the same cells as the loop above, which also leaves out the
        // screen's last one.
        if (!m_bCuaDisplayed)
            BuildCompositeImage(1920, kTelnetColumns - 1, m_nCursorLocation, 1);
        if (m_bCuaDisplayed)
            PostToClientThread(ACP_TOTELNETCLI_ERASECUAMENU, 0, 0);
        // The selection is recorded before the request is posted, so it is already in place
        // however soon the request is handled. If posting fails it is taken back, and the terminal
        // is not left tied to a session nobody was asked for.
        m_hSelectedSession = info.handle;
        m_bSessionActive = true;
        if (!user->PostAcpMessageToUser(ACP_REQUEST_SELECTSESSION,
                                        CAcp::MakeAcpHandle(static_cast<uint32_t>(info.handle), 4095), 0)) {
            ClearSelection();
            return false;
        }
        return true;
    }
    if (selected == info.handle) {
        // The user object needs no request here, since the session is already its own. It is
        // enough to take the menus away and put the cursor back where the session has it.
        KVN_LOG(LOG_STATE, "Reselecting the already active session.");
        if (m_bCuaDisplayed)
            PostToClientThread(ACP_TOTELNETCLI_ERASECUAMENU, 0, 0);
        KVN_LOG(LOG_STATE, "Saving previous cursor position: %d", info.cursor);
        PostToClientThread(ACP_TOTELNETCLI_SETCURSORPOSITION, 0, 0);
        PostToClientThread(ACP_TOTELNETCLI_SETCURSORPOSITION, static_cast<uintptr_t>(info.cursor), 0);
        return true;
    }
    if (user) {
        // The wanted index is noted before the deselect message is posted, because
        // SelectPendingSession does nothing without the pending mark.
        m_bSelectPending = true;
        m_nPendingSessionIndex = index;
        ClearSelection();
        user->PostAcpMessageToUser(ACP_MESSAGE_DESELECTSESSION, CAcp::MakeAcpHandle(static_cast<uint32_t>(selected), 0),
                                   0);
    }
    return true;
}

void CClientTelnetCommHandler::SelectPendingSession()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SelectPendingSession");
    // A deselection that was not part of a switch leaves the mark unset and must not select
    // anything.
    if (!m_bSelectPending)
        return;
    std::string name;
    GetSessionName(m_nPendingSessionIndex, name, true);
    KVN_LOG(LOG_TRACE, "Calling Select Session for pending session: %s", name.c_str());
    // The index is copied and both fields are reset before SelectSession runs, because that call
    // may itself note a new pending switch, which a later reset would wipe out.
    const int index = m_nPendingSessionIndex;
    m_bSelectPending = false;
    m_nPendingSessionIndex = 0;
    // Skipping is on here, unlike for a direct key press: if the remembered position now holds a
    // placeholder, the next real session is taken instead.
    SelectSession(index, true);
}

bool CClientTelnetCommHandler::DeselectSession()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DeselectSession");
    const int selected = m_hSelectedSession.load();
    IClientUser* user = GetUser();
    // The handle was read before ClearSelection, so the message can still name the session being
    // released. With nothing selected, or no user object, nothing is posted and the result is true
    // all the same.
    if (selected != 0 && user) {
        ClearSelection();
        user->PostAcpMessageToUser(ACP_MESSAGE_DESELECTSESSION, CAcp::MakeAcpHandle(static_cast<uint32_t>(selected), 0),
                                   0);
    }
    return true;
}

// ---------------------------------------------------------------------------
// User list

bool CClientTelnetCommHandler::UserStatusText(uint32_t state, std::string& text)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::UserStatusText");
    // States without a text of their own return false and leave the caller's text alone. In
    // UpdateUserList the entry then keeps the status it showed before: a user last shown as
    // Connected still reads so after state 9.
    switch (state) {
    case 0:
    case 1:
    case 2: text = "Logging on"; return true;
    case 3:
    case 5: text = "Connected"; return true;
    case 4: KVN_LOG(LOG_STATE, "KV_LOGINREQUESTED"); return false;
    case 6: text = "Dialback"; return true;
    case 7:
        KVN_LOG(LOG_STATE, "KV_LOGINRESPONDED_NOTAUTHORIZED");
        text = "Login failed";
        return true;
    case 8: text = "Logging off"; return true;
    case 9: KVN_LOG(LOG_STATE, "KV_DISCONNECTED"); return false;
    case 10: KVN_LOG(LOG_STATE, "KV_FAILED"); return false;
    case 11: KVN_LOG(LOG_STATE, "KV_NOTRESPONDING"); return false;
    case 12: text = "Editing config"; return true;
    default: KVN_LOG(LOG_TRACE, "Unknown client status value received: %d", static_cast<int>(state)); return false;
    }
}

CTelnetUserEntry* CClientTelnetCommHandler::FindTelnetUserEntry(uint32_t hUser)
{
    // The pointer returned leads into the list's own storage, so it must not be used after an
    // entry has been added or removed.
    for (CTelnetUserEntry& entry : m_listUserEntries)
        if (entry.hUser == hUser)
            return &entry;
    return nullptr;
}

bool CClientTelnetCommHandler::BuildUserList(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BuildUserList");
    if (!message)
        return true;
    const auto& list = static_cast<const CAcpUserList&>(*message);
    AcpUserContext user;
    // The count and the success of each read both limit the loop, so a list that ends early stops
    // it.
    for (uint32_t i = 0; i < list.GetCount() && list.GetUserContext(i, user); ++i) {
        if (CTelnetUserEntry* known = FindTelnetUserEntry(user.hUser)) {
            // An entry that already has a user id is kept and the repeated one is ignored. An
            // entry without an id is only a shell: it is removed and replaced by the full details,
            // which moves the user to the end of the list.
            if (!known->userId.empty()) {
                KVN_LOG(LOG_STATE, "Received duplicate user entry for handle: %d  User ID: %s",
                        static_cast<int>(user.hUser), known->userId.c_str());
                continue;
            }
            // Subtracting the start of the storage turns the pointer into a position: an entry
            // found third gives begin() + 2. The pointer is invalid afterwards and is not used
            // again.
            m_listUserEntries.erase(m_listUserEntries.begin() + (known - m_listUserEntries.data()));
        }
        CTelnetUserEntry entry;
        entry.hUser = user.hUser;
        entry.userId = user.userId;
        // The result is not needed: for a state without text the status of the new entry simply
        // stays as it was constructed.
        UserStatusText(user.clientState, entry.status);
        ::ConvertClientType(static_cast<int32_t>(user.connectKind), entry.clientType);
        entry.location = user.location;
        m_listUserEntries.push_back(std::move(entry));
        KVN_LOG(LOG_TRACE, "Successfully created CTelnetUserEntry object %p for User ID: %s",
                static_cast<void*>(&m_listUserEntries.back()), user.userId.c_str());
        KVN_LOG(LOG_STATE, "Count of CTelnetUserEntry objects: %d", static_cast<int>(m_listUserEntries.size()));
    }
    // The list on the terminal is a drawn picture, so an open one has to be sent again to show the
    // new entries.
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        KVN_LOG(LOG_TRACE, "Sending an updated copy of the user list pulldown.");
        SendUserListPulldown();
    }
    return true;
}

bool CClientTelnetCommHandler::UpdateUserList(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::UpdateUserList");
    // The length is tested before the cast, since the accessors below read the message's fixed
    // part.
    if (!message || message->cbLength < CAcpUserStatus::kFixedPart)
        return false;
    const auto& status = static_cast<const CAcpUserStatus&>(*message);
    CTelnetUserEntry* entry = FindTelnetUserEntry(status.GetUserHandle());
    // Only users already listed can be updated. Even an add code creates no entry here; that is
    // done in BuildUserList.
    if (!entry) {
        KVN_LOG(LOG_TRACE, "Failed to locate user entry for handle: %d.  Unable to perform user status update.",
                static_cast<int>(status.GetUserHandle()));
        return false;
    }
    // Location and status are taken over before the update code is looked at, so they change for
    // every code, including add and unknown ones. Those two return early, though, and do not
    // redraw an open list.
    entry->location = status.GetLocation();
    UserStatusText(status.GetClientState(), entry->status);
    switch (status.GetUpdateCode()) {
    case CAcpUserStatus::ADDUSR:
        KVN_LOG(LOG_STATE, "Received CAcpUserStatus::ADDUSR");
        return true;
    case CAcpUserStatus::DELETEUSR:
        KVN_LOG(LOG_STATE, "Received CAcpUserStatus::DELETEUSR");
        // After the erase the entry pointer is invalid. The break still leads to the redraw below,
        // so the removed user disappears from an open list.
        m_listUserEntries.erase(m_listUserEntries.begin() + (entry - m_listUserEntries.data()));
        KVN_LOG(LOG_STATE, "Count of CTelnetUserEntry objects: %d", static_cast<int>(m_listUserEntries.size()));
        break;
    case CAcpUserStatus::UPDATEUSR:
        KVN_LOG(LOG_STATE, "Received CAcpUserStatus::UPDATEUSR");
        break;
    default:
        KVN_LOG(LOG_TRACE, "Received unknown user update code: %d", static_cast<int>(status.GetUpdateCode()));
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        KVN_LOG(LOG_TRACE, "Sending an updated copy of the user list pulldown.");
        SendUserListPulldown();
    }
    return true;
}

int64_t CClientTelnetCommHandler::GetUserHandle(int index) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetUserHandle");
    if (index < 1 || index > static_cast<int>(m_listUserEntries.size())) {
        KVN_LOG(LOG_ERROR, "There is no associated userid for the requested index value: %d", index);
        // The result type is 64 bits wide so that -1 cannot be mistaken for a handle: a 32-bit
        // handle of 0xFFFFFFFF comes back as 4294967295.
        return -1;
    }
    return m_listUserEntries[static_cast<size_t>(index - 1)].hUser;
}

bool CClientTelnetCommHandler::GetUserId(int index, std::string& userId) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetUserId");
    if (index < 1 || index > static_cast<int>(m_listUserEntries.size())) {
        KVN_LOG(LOG_ERROR, "There is no associated userid for the requested index value: %d", index);
        return false;
    }
    // The id is set only on success; for an index out of range the caller's string keeps its old
    // value.
    userId = m_listUserEntries[static_cast<size_t>(index - 1)].userId;
    return true;
}

bool CClientTelnetCommHandler::HangupUser(int index)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::HangupUser");
    // The limit is the number of users shown, not the length of the list, so a user who has no row
    // on the screen cannot be picked.
    if (index < 1 || index > ShownUserEntries()) {
        KVN_LOG(LOG_TRACE, "Invalid user list index value: %d", index);
        return false;
    }
    std::string userId;
    if (!GetUserId(index, userId)) {
        KVN_LOG(LOG_TRACE, "Unable to locate User ID for requested index: %d", index);
        return false;
    }
    const int64_t handle = GetUserHandle(index);
    if (handle < 0) {
        KVN_LOG(LOG_TRACE, "Unable to locate handle for User ID: %s", userId.c_str());
        return false;
    }
    // The entry is fetched by its handle to get at the status, which the two index lookups above
    // do not return.
    const CTelnetUserEntry* entry = FindTelnetUserEntry(static_cast<uint32_t>(handle));
    if (!entry) {
        KVN_LOG(LOG_TRACE, "Unable to locate User ID: %s for requested handle: %d", userId.c_str(),
                static_cast<int>(handle));
        return false;
    }
    // This compares with the exact text that UserStatusText gives for state 8. Changing the
    // wording there without changing it here would let a second request through for a user who is
    // already leaving.
    if (entry->status == "Logging off") {
        KVN_LOG(LOG_TRACE, "User ID: %s is already logging off.", userId.c_str());
        return false;
    }
    const std::string asking = GetClientUserID();
    // The list is only this terminal's copy and may be behind, so the user's present state is
    // asked for before anything is sent. Both refusals are logged with the id of the user who
    // asked.
    switch (FindClientUser(userId, static_cast<uint32_t>(handle))) {
    case ClientUserState::NotFound:
        KVN_LOG_USER_REFUSAL(asking, "telnet hangup", LOG_ERROR,
                             "Unable to locate associated CUser object for User ID: %s. Asked by User ID: %s",
                             userId.c_str(), asking.c_str());
        return false;
    case ClientUserState::ShuttingDown:
        KVN_LOG_USER_REFUSAL(asking, "telnet hangup", LOG_ERROR,
                             "Ignoring hangup user request. User ID %s is already shutting down. Asked by User ID: %s",
                             userId.c_str(), asking.c_str());
        return false;
    case ClientUserState::Active:
        KVN_LOG(LOG_STATE, "CUser object for User ID: %s found.", userId.c_str());
        break;
    }
    IClientUser* own = GetUser();
    // The request goes out through the asking user's own object, which also supplies the
    // requester's handle, so it cannot be made without one.
    if (!own) {
        KVN_LOG(LOG_ERROR, "Unable to perform hangup request. No associated CUser object for requesting user.");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Sending hangup request for User ID: %s", userId.c_str());
    // The operation takes a list of targets; a hang-up from this screen always names exactly one.
    const uint32_t targets[] = {static_cast<uint32_t>(handle)};
    CAcpUserOperationRequest* request = CAcpUserOperationRequest::Create(
        CAcp::MakeAcpHandle(4095, CAcp::CreateRequestHandle()), KV_USER_DISCONNECT, own->GetUserHandle(), targets, "",
        AcpDateFromTime(std::time(nullptr)), 0);
    if (!request) {
        KVN_LOG(LOG_ERROR, "User disconnect operation create request failed.");
        return true;
    }
    if (!own->PostAcpMessageToUser(AcpPack<CUserThread, ACP_REQUEST_USEROPERATION>(request, 0u))) {
        // A request that could not be posted still belongs to this method and has to be released
        // here; once posted, it is no longer touched.
        request->Release();
        return true;
    }
    KVN_LOG(LOG_TRACE, "User disconnect operation request sent.");
    return true;
}

void CClientTelnetCommHandler::UserOperationResponse(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::UserOperationResponse");
    // A message too short for the fixed part is dropped before the cast, because its fields could
    // not be read.
    if (message.cbLength < CAcpUserOperation::kFixedPart)
        return;
    const auto& response = static_cast<const CAcpUserOperationResponse&>(message);
    // A user id by handle: the list this terminal keeps, else the server's.
    auto idOf = [&](uint32_t hUser) {
        // The terminal's own list is asked first. A user missing from it, for instance one already
        // removed by a status update, is still named through the server's list.
        if (const CTelnetUserEntry* entry = FindTelnetUserEntry(hUser))
            return entry->userId;
        const uint32_t one[] = {hUser};
        return CAcp::BuildUserIDList(one, 0);
    };
    const uint32_t requester = response.GetRequestingUser();
    const std::vector<uint32_t> targets = response.GetTargetUserVector();
    switch (response.GetOperation()) {
    case KV_USER_DISCONNECT: {
        // No popup appears when nobody is affected or when the first target is also the requester,
        // that is, when users log themselves off.
        if (targets.empty() || targets.front() == requester)
            return;
        std::string ids;
        // Several targets are joined with semicolons. For u1 and u2 logged off by op, the popup
        // reads "User U1;U2 is being logged off by OP".
        for (uint32_t hUser : targets) {
            if (!ids.empty())
                ids += ';';
            ids += idOf(hUser);
        }
        SendMessagePopup("User " + Upper(ids) + " is being logged off by " + Upper(idOf(requester)));
        return;
    }
    case KV_USER_SENDMESSAGE:
        // For a message sent by another user this method only writes a log line and shows nothing
        // on the terminal.
        KVN_LOG(LOG_TRACE, "Received message from %s", Upper(idOf(requester)).c_str());
        return;
    default:
        return;
    }
}
