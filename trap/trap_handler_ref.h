#pragma once
// CTrapHandlerRef: how a requestor holds a session's trap handler. It keeps
// the handler object readable after its session and thread have gone
// (FindTrap then finds nothing) and posts through the handler thread's
// queue: once that thread has ended a post fails and the caller keeps (and
// frees) what it posted. Sent with ACP_REQUESTOR_BINDREQUESTORNOTIFY; the
// receiver frees it.
#include "platform/message_queue.h"

#include <cstdint>
#include <memory>

class CTrapHandler;

class CTrapHandlerRef {
public:
    CTrapHandlerRef(std::shared_ptr<CTrapHandler> handler, std::shared_ptr<kvn::MessageQueue> queue)
        : m_pHandler(std::move(handler)), m_queue(std::move(queue))
    {
    }

    CTrapHandler* Handler() const { return m_pHandler.get(); }
    // False when the handler's thread has ended (or never ran).
    bool PostAcpMessageToTrapHandler(uint32_t id, uintptr_t wParam, intptr_t lParam) const
    {
        return m_queue && m_queue->post(id, wParam, lParam);
    }

private:
    std::shared_ptr<CTrapHandler> m_pHandler;
    std::shared_ptr<kvn::MessageQueue> m_queue;
};
