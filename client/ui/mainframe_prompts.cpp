// The main window's script prompts and script messages, and its lists of
// the modeless prompt and send-message windows.
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "client/server_descriptor.h"
#include "client/ui/rexx_msg_box.h"
#include "client/ui/rexx_prompt_dlg.h"
#include "client/ui/user_send_msg_dlg.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>

// ---- Script prompts and messages ----------------------------------------------------

void CKvnClientMainframe::KvnPrompt(uintptr_t wParam, intptr_t lParam)
{
    // wParam carries a prompt request whose reference this method must give back, and lParam
    // carries the connect binding. Past the null check, both ways out release the request once, so
    // a new early return needs its own Release.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::KvnPrompt");
    auto* request = reinterpret_cast<CAcpPromptRequest*>(wParam);
    if (!request)
        return;
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    // lParam is a bare pointer value that may outlive its binding, so ReadConnectBinding looks it
    // up in the request list. The closing flag is tested first, so a closing window opens no
    // further prompt.
    if (m_bClosing || !ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link) ||
        !server->m_pConnectBind) {
        KVN_LOG(LOG_TRACE, "Script prompt without its connection dropped.");
        request->Release(1);
        return;
    }
    // The dialog is built while this method still holds its reference. Releasing first could hand
    // the constructor a request that is already gone.
    auto* prompt = new CRexxPromptDlg(*request, server->m_pConnectBind, server->GetName(), this, this);
    request->Release(1);
    // A top-level window of its own: the prompt is modeless.
    prompt->setWindowFlag(Qt::Window, true);
    // Listed before Create, so that if the prompt ends while it is being created,
    // RemoveRexxPromptDlg still finds it.
    AddRexxPromptDlg(prompt);
    prompt->Create();
}

void CKvnClientMainframe::KvnMsg(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::KvnMsg");
    auto* message = reinterpret_cast<CAcpKvnMessage*>(wParam);
    if (!message)
        return;
    // The values and strings are taken out before Release, and the message is not touched after
    // it. The number read with GetTimeout serves below to pick the kind of box.
    const uint32_t kind = message->GetTargetKind();
    const uint32_t value = message->GetTimeout();
    std::string script = message->GetScriptName();
    std::string text = message->GetMessageText();
    message->Release(1);
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    if (m_bClosing || !ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link)) {
        KVN_LOG(LOG_TRACE, "Script message without its connection dropped.");
        return;
    }
    // Copied here so that the lambda below needs no pointer to the server descriptor, which may go
    // before the box does.
    std::string serverName = server->GetName();
    const int boxKind = CRexxMsgBox::BoxKindOf(value);
    // The box has no key: the keys of this window's own requests end boxes,
    // and a server's message handle could equal one of them.
    m_boxes.Show(
        [kind, boxKind, script = std::move(script), serverName = std::move(serverName),
         text = std::move(text)](QWidget* parent) -> CKvnMsgBox* {
            // The lambda owns its strings and captures nothing by reference, so it still works if
            // m_boxes runs it after KvnMsg has returned.
            auto* box = new CRexxMsgBox(kind, script, serverName, text, 0, parent);
            box->SetKind(boxKind);
            box->OnInitDialog();
            return box;
        },
        0, 0);
}

// ---- Script prompt list -----------------------------------------------------------

bool CKvnClientMainframe::AddRexxPromptDlg(CRexxPromptDlg* prompt)
{
    // Duplicates are not looked for. Add a prompt once, because RemoveRexxPromptDlg erases a
    // single entry and then schedules the dialog for deletion.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AddRexxPromptDlg");
    if (!prompt) {
        KVN_LOG(LOG_TRACE, "No CRexxPromptDlg object was supplied.");
        return false;
    }
    m_listRexxPrompts.push_back(prompt);
    KVN_LOG(LOG_TRACE, "There are now %d CRexxPromptDlg objects.", static_cast<int>(m_listRexxPrompts.size()));
    return true;
}

// Takes the prompt off the list and leaves its deletion to the event loop. A pointer that is not
// listed is compared but not dereferenced, so a second call for the same prompt does nothing.
void CKvnClientMainframe::RemoveRexxPromptDlg(CRexxPromptDlg* prompt)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveRexxPromptDlg");
    if (m_listRexxPrompts.empty()) {
        KVN_LOG(LOG_STATE, "There are no CRexxPromptDlg objects to remove.");
        return;
    }
    const auto it = std::find(m_listRexxPrompts.begin(), m_listRexxPrompts.end(), prompt);
    if (it == m_listRexxPrompts.end())
        return;
    // Erased before the calls on the dialog: if one of them leads back here, the prompt is no
    // longer found and is not torn down twice.
    m_listRexxPrompts.erase(it);
    prompt->ForgetLink();
    prompt->hide();
    // The prompt may be inside one of its own handlers.
    prompt->deleteLater();
    KVN_LOG(LOG_TRACE, "CRexxPromptDlg object 0x%p removed. Count of CRexxPromptDlg objects: %d",
            static_cast<void*>(prompt), static_cast<int>(m_listRexxPrompts.size()));
}

// A given prompt is destroyed whatever its link. With a null prompt the link selects, and a null
// link selects the whole list: of three prompts, two of them on link A, (nullptr, A) ends two and
// (nullptr, nullptr) ends three.
void CKvnClientMainframe::DestroyRexxPromptDlg(CRexxPromptDlg* prompt, const CCommHandler* link)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::DestroyRexxPromptDlg");
    if (m_listRexxPrompts.empty()) {
        KVN_LOG(LOG_STATE, "There are no CRexxPromptDlg objects to destroy.");
        return;
    }
    // The prompts are collected first because RemoveRexxPromptDlg erases from m_listRexxPrompts,
    // which must not happen while a loop runs over it.
    std::vector<CRexxPromptDlg*> doomed;
    if (prompt)
        doomed.push_back(prompt);
    else
        for (CRexxPromptDlg* p : m_listRexxPrompts)
            if (!link || p->GetLinkHandler() == link)
                doomed.push_back(p);
    for (CRexxPromptDlg* p : doomed) {
        // Checked again before use, since ending an earlier prompt may have removed this one too.
        // The check also covers a prompt passed in by the caller that is no longer listed.
        if (std::find(m_listRexxPrompts.begin(), m_listRexxPrompts.end(), p) == m_listRexxPrompts.end())
            continue;
        KVN_LOG(LOG_STATE, "Destroying Rexx Prompt Dialog window: 0x%p", static_cast<void*>(p));
        // Gone without an answer: the server answers the script itself.
        p->Abandon();
        RemoveRexxPromptDlg(p);
    }
}

// ---- Send-message list ------------------------------------------------------------

bool CKvnClientMainframe::AddUserSendMsgDlg(CUserSendMsgDlg* window)
{
    // Same contract as AddRexxPromptDlg: null is refused with false, and a window must be added
    // just once.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AddUserSendMsgDlg");
    if (!window) {
        KVN_LOG(LOG_TRACE, "No CUserSendMsgDlg object was supplied.");
        return false;
    }
    m_listSendMsgs.push_back(window);
    KVN_LOG(LOG_TRACE, "There are now %d CUserSendMsgDlg objects.", static_cast<int>(m_listSendMsgs.size()));
    return true;
}

// Follows the order of RemoveRexxPromptDlg for the same reasons: off the list first, then cut from
// its link and hidden, and deleted by the event loop.
void CKvnClientMainframe::RemoveUserSendMsgDlg(CUserSendMsgDlg* window)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveUserSendMsgDlg");
    if (m_listSendMsgs.empty()) {
        KVN_LOG(LOG_STATE, "There are no CUserSendMsgDlg objects to remove.");
        return;
    }
    const auto it = std::find(m_listSendMsgs.begin(), m_listSendMsgs.end(), window);
    if (it == m_listSendMsgs.end())
        return;
    m_listSendMsgs.erase(it);
    window->ForgetLink();
    window->hide();
    window->deleteLater();
    KVN_LOG(LOG_TRACE, "CUserSendMsgDlg object 0x%p removed. Count of CUserSendMsgDlg objects: %d",
            static_cast<void*>(window), static_cast<int>(m_listSendMsgs.size()));
}

// Selects by window, by link or the whole list, as DestroyRexxPromptDlg does. There is no Abandon
// step here; the windows go straight to RemoveUserSendMsgDlg.
void CKvnClientMainframe::DestroyUserSendMsgDlg(CUserSendMsgDlg* window, const CCommHandler* link)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::DestroyUserSendMsgDlg");
    if (m_listSendMsgs.empty()) {
        KVN_LOG(LOG_STATE, "There are no CUserSendMsgDlg objects to destroy.");
        return;
    }
    std::vector<CUserSendMsgDlg*> doomed;
    if (window) {
        KVN_LOG(LOG_STATE, "Destroying User Send Message Dialog window: 0x%p", static_cast<void*>(window));
        doomed.push_back(window);
    } else {
        for (CUserSendMsgDlg* w : m_listSendMsgs)
            if (!link || w->GetLinkHandler() == link)
                doomed.push_back(w);
    }
    for (CUserSendMsgDlg* w : doomed) {
        if (std::find(m_listSendMsgs.begin(), m_listSendMsgs.end(), w) == m_listSendMsgs.end())
            continue;
        // Visibility decides just the log line. A hidden window is removed as well.
        if (w->isVisible())
            KVN_LOG(LOG_STATE, "Cancelling Send Message dialog object: 0x%p", static_cast<void*>(w));
        RemoveUserSendMsgDlg(w);
    }
}
