#pragma once
// What the main window's tests share: the offscreen application, a link
// handler that records what is posted to it, and a logged-on server.
#include "basui/comm_handler.h"
#include "client/server_descriptor.h"
#include "client/ui/kvn_client_mainframe.h"
#include "platform/message_queue.h"

#include <QApplication>

#include <chrono>
#include <functional>
#include <thread>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

inline QApplication& TestApp()
{
    static int argc = 1;
    static char name[] = "client_ui_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Records immediate posts: (message id, hAcp, value).
class CRecordingHandler : public CCommHandler {
public:
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override
    {
        m_posts.emplace_back(messageId, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
        return true;
    }
    size_t Count(uint32_t messageId, uint32_t value) const
    {
        size_t n = 0;
        for (const auto& [id, hAcp, v] : m_posts)
            n += id == messageId && v == value ? 1 : 0;
        return n;
    }
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> m_posts;
};

// Makes a server logged on over handler.
inline void LogOn(CServerDescriptor& server, CCommHandler& handler, uint32_t hServer)
{
    server.m_pConnectBind = std::make_shared<CServerConnectBind>();
    server.m_pConnectBind->m_pServer = &server;
    server.m_pConnectBind->m_pHandler = &handler;
    server.m_nConnectState = SVRSTATE_LOGGEDON;
    server.m_bConnected = true;
    server.m_hServer = hServer;
}

// Serves the main thread's messages as the application does: each message
// goes to the window (after `look`, when given, has seen it), or its payload
// is released when no window takes it.
inline void PumpMainframe(kvn::MessageQueue& ui, CKvnClientMainframe* frame,
                          const std::function<void(const kvn::Message&)>& look = {})
{
    QApplication::processEvents();
    ui.runUntilIdle([&](const kvn::Message& m) {
        if (look)
            look(m);
        if (!frame) {
            CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
        } else if (m.id == ACP_BASUI_MSGBOXDELETE) {
            frame->OnMsgBoxDelete(m.wParam, m.lParam);
        } else if (!frame->DispatchAcpMessage(m.id, m.wParam, m.lParam)) {
            CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
        }
    });
    QApplication::processEvents();
}

// Pumps until the condition holds or the seconds have passed.
inline bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& cond, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pump();
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
