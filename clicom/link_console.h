#pragma once
// CLinkConsole: what a server link knows of one session console bound to it.
// The console thread makes the record, keeps it for its whole life and hands
// its address in its reports (ACP_SVRHNDLR_INITNOTIFYSESSIONSUCCESS and
// friends); the link keeps a shared copy while the console is bound.
//
// The link reaches the console only through the queue handle, which outlives
// the console thread and refuses posts once the console has ended (the
// sender then still owns what it posted). The fields the console changes
// while bound (session handle, keypad type, selection hAcp) are atomics
// written by the console thread and read by the link's threads.
#include "platform/message_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CAcpRequestBind;

// Keypad type of a REXX console (the session context's last word).
inline constexpr uint32_t LINK_REXX_KEYPAD = 14;

class CLinkConsole : public std::enable_shared_from_this<CLinkConsole> {
public:
    // queue: the console thread's queue handle; binding: the console's
    // request binding (ACP_REQUEST_SELECTSESSION), owned by the main
    // window's binding list.
    CLinkConsole(std::shared_ptr<kvn::MessageQueue> queue, std::string sessionName, CAcpRequestBind* binding)
        : m_queue(std::move(queue)), m_strSessionName(std::move(sessionName)), m_pBinding(binding)
    {
    }

    const std::shared_ptr<kvn::MessageQueue>& GetQueueHandle() const { return m_queue; }
    const std::string& GetSessionName() const { return m_strSessionName; }
    CAcpRequestBind* GetBinding() const { return m_pBinding; }

    // The session handle its document holds (low half of the server's hAcp).
    uint16_t GetSessionHandle() const { return m_hSession.load(); }
    void SetSessionHandle(uint16_t hSession) { m_hSession.store(hSession); }
    // The keypad type of its session context; 14 for a REXX console.
    uint32_t GetKeypadType() const { return m_nKeypadType.load(); }
    void SetKeypadType(uint32_t type) { m_nKeypadType.store(type); }
    // The hAcp the link asks the server for the session with.
    uint32_t GetSelectionHAcp() const { return m_hAcpSelect.load(); }
    void SetSelectionHAcp(uint32_t hAcp) { m_hAcpSelect.store(hAcp); }

    // The console's frame window, as the GUI knows it (an opaque handle to
    // its top-level widget), null while it has none. Set and cleared on the
    // GUI thread, which alone reads it.
    void* GetFrameWindow() const { return m_pFrameWindow.load(); }
    void SetFrameWindow(void* window) { m_pFrameWindow.store(window); }

    // Posts to the console; false when it has ended (the caller still owns
    // what lParam or wParam points to).
    bool Post(uint32_t id, uintptr_t wParam, intptr_t lParam) const
    {
        return m_queue && m_queue->post(id, wParam, lParam);
    }

private:
    const std::shared_ptr<kvn::MessageQueue> m_queue;
    const std::string m_strSessionName;
    CAcpRequestBind* const m_pBinding;
    std::atomic<uint16_t> m_hSession{0};
    std::atomic<uint32_t> m_nKeypadType{0};
    std::atomic<uint32_t> m_hAcpSelect{0};
    std::atomic<void*> m_pFrameWindow{nullptr};
};

using LinkConsolePtr = std::shared_ptr<CLinkConsole>;
