#pragma once
// CToSvcThread: the service link's writer. A message-loop thread that writes
// the server's records (identification, status) to the service pipe in the
// order the handler posted them; its stop cancels the pipe after every
// record queued before the stop, which also releases the reader.
#include "basui/kvn_thread.h"
#include "server/ui/svc_link.h"

#include <memory>

class CToSvcThread : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    explicit CToSvcThread(std::shared_ptr<CSvcLink> link);

    // Writes the record's whole length (from its header) to the pipe.
    bool SendMessageToService(const CSvcRecord& record);

    void OnDestroy(uintptr_t, intptr_t);
    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t id, intptr_t result);
    void OnShutNotify(uintptr_t id, intptr_t result);
    void OnServerId(uintptr_t, intptr_t record);
    void OnServerStatus(uintptr_t, intptr_t record);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    const std::shared_ptr<CSvcLink> m_pLink;
};
