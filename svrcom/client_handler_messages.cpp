/*
 * Turns a handler message into a member call by looking its id up in a fixed table. A row's
 * captureless lambda converts lParam to what the call needs: an int, a session pointer, a user
 * pointer, a choice of shutdown, or nothing. The handler itself is resolved from wParam after the
 * id has matched. The result tells the caller whether the id belongs to the table, not whether a
 * handler was found.
 */
#include "svrcom/client_handler_messages.h"

#include "acp/acp_ids.h"
#include "host/emul.h"
#include "log/trace.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_user.h"

namespace {

using HandlerCall = void (*)(CClientCommHandler& handler, intptr_t lParam);

struct HandlerMessage {
    uint32_t id;
    HandlerCall call;
};

CEmul* SessionOf(intptr_t lParam)
{
    return reinterpret_cast<CEmul*>(lParam);
}

// The integer must have been made from an IClientUser*. A sender holding a derived object has to
// convert it to that base first, because the base part may lie at another address.
IClientUser* UserOf(intptr_t lParam)
{
    return reinterpret_cast<IClientUser*>(lParam);
}

constexpr HandlerMessage kHandlerMessages[] = {
    {ACP_CLIHNDLR_SHUTSYSTEM,
     [](CClientCommHandler& h, intptr_t l) {
         // Any value other than KV_SHUTSYSTEM_SEND_QUEUE, zero included, takes the ordinary
         // shutdown.
         if (l == KV_SHUTSYSTEM_SEND_QUEUE)
             h.ShutSystemForSendQueue();
         else
             h.ShutSystem();
     }},
    {ACP_CLIHNDLR_INITNOTIFYTOCLI,
     [](CClientCommHandler& h, intptr_t l) { h.InitNotify(CLIHNDLR_PART_TOCLIENT, static_cast<int>(l)); }},
    {ACP_CLIHNDLR_INITNOTIFYFROMCLI,
     [](CClientCommHandler& h, intptr_t l) { h.InitNotify(CLIHNDLR_PART_FROMCLIENT, static_cast<int>(l)); }},
    {ACP_CLIHNDLR_SHUTNOTIFYTOCLI,
     [](CClientCommHandler& h, intptr_t l) { h.ShutNotify(CLIHNDLR_PART_TOCLIENT, static_cast<int>(l)); }},
    {ACP_CLIHNDLR_SHUTNOTIFYFROMCLI,
     [](CClientCommHandler& h, intptr_t l) { h.ShutNotify(CLIHNDLR_PART_FROMCLIENT, static_cast<int>(l)); }},
    {ACP_CLIHNDLR_BINDUSER, [](CClientCommHandler& h, intptr_t l) { h.BindUser(UserOf(l)); }},
    {ACP_CLIHNDLR_REQUESTUSER, [](CClientCommHandler& h, intptr_t) { h.RequestUser(); }},
    {ACP_CLIHNDLR_BINDEMUL, [](CClientCommHandler& h, intptr_t l) { h.BindEmul(SessionOf(l)); }},
    {ACP_CLIHNDLR_DETACHUSER, [](CClientCommHandler& h, intptr_t l) { h.DetachUser(UserOf(l)); }},
    {ACP_CLIHNDLR_DETACHEMUL, [](CClientCommHandler& h, intptr_t l) { h.DetachEmul(SessionOf(l)); }},
    {ACP_CLIHNDLR_DETACHCOMMHANDLERNOTIFY, [](CClientCommHandler& h, intptr_t) { h.DetachCommHandlerNotify(); }},
    {ACP_CLIHNDLR_DETACHEMULNOTIFY,
     [](CClientCommHandler& h, intptr_t l) {
         KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnDetachEmulNotify");
         KVN_LOG(LOG_TRACE, "ACP_CLIHNDLR_DETACHEMULNOTIFY received");
         h.DetachEmulNotify(SessionOf(l));
     }},
};

} // namespace

bool DispatchClientHandlerMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    for (const HandlerMessage& m : kHandlerMessages) {
        if (m.id != messageId)
            continue;
        // When wParam gives no handler the call is dropped, yet true is still returned, so the
        // caller does not take the id for an unknown one.
        if (CClientCommHandler* handler = CClientCommHandler::FromParam(wParam))
            m.call(*handler, lParam);
        return true;
    }
    return false;
}
