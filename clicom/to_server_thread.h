#pragma once
// CToServerThread: a server link's writer. Other threads hand it what they
// want sent by posting the ACP id (through the link's
// PostExtendedMessageToHandler / PostImmediateMessageToHandler); its map
// turns each into the link's send call. It owns the link's connect-request
// and inactivity timers and delivers the screens the link accumulated while
// its pools were full.
//
// Start: ACP_TOSVR_INITSYSTEM -> ACP_TOSVR_INITNOTIFY ->
// ACP_SVRHNDLR_INITNOTIFYTOSVR to the client manager. Stop:
// ACP_TOSVR_SHUTSYSTEM -> ACP_TOSVR_SHUTNOTIFY -> ACP_TOSVR_DESTROY -> end ->
// ACP_SVRHNDLR_SHUTNOTIFYTOSVR. Messages queued before the stop are still
// sent, in order. The transports derive their own classes and name them.
#include "basui/kvn_thread.h"

#include <cstdint>

class CServerCommHandler;

class CToServerThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToServerThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToServerThread() = default;

    // Set by the link right after creating the thread.
    void SetLink(CServerCommHandler* link) { m_pLink = link; }
    CServerCommHandler* GetLink() const { return m_pLink; }

    // Whether the thread's map has an entry for an id the link is asked to
    // send (an extended message without one would never be released).
    static bool MapsMessage(uint32_t id);

    void OnTimer(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnTimeoutEnabled(uintptr_t wParam, intptr_t lParam);
    void OnCheckQueue(uintptr_t wParam, intptr_t lParam);
    void OnConnectClient(uintptr_t wParam, intptr_t lParam);
    void OnConnectClientVer1(uintptr_t wParam, intptr_t lParam);
    void OnFileRequest(uintptr_t wParam, intptr_t lParam);
    void OnFileResponse(uintptr_t wParam, intptr_t lParam);
    void OnExtendedMessage(uintptr_t wParam, intptr_t lParam);
    // Immediate messages: wParam is the hAcp, lParam the value.
    template <uint32_t Id>
    void OnImmediateMessage(uintptr_t wParam, intptr_t lParam)
    {
        ForwardImmediate(Id, wParam, lParam);
    }

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
    // The class name in the start and end lines.
    virtual const char* ClassName() const { return "CToServerThread"; }

    void ForwardImmediate(uint32_t id, uintptr_t wParam, intptr_t lParam);

    CServerCommHandler* m_pLink = nullptr;
};
