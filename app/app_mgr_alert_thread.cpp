// The application manager thread's messages about the alert links.
#include "app/alert_handlers.h"
#include "app/app_mgr.h"
#include "app/app_mgr_thread.h"
#include "device/device_ipc.h"

namespace {

// The methods below look the manager up on each message and test for null, so a message that finds
// no manager is dropped, or its device is closed here.
CAppMgr* Mgr()
{
    return CAppMgr::GetAppMgr();
}

// The message carries a handler as a bare number. KnownA2Handler compares it with the addresses in
// the manager's list without dereferencing it, so a late message about a handler already deleted
// gives null.
CA2Handler* A2(uintptr_t value)
{
    CAppMgr* mgr = Mgr();
    return mgr ? mgr->KnownA2Handler(value) : nullptr;
}

CAeHandler* Ae(uintptr_t value)
{
    CAppMgr* mgr = Mgr();
    return mgr ? mgr->KnownAeHandler(value) : nullptr;
}

// Close comes before delete, and a null pipe is accepted.
void CloseDevice(CDeviceIpc* pipe)
{
    if (pipe) {
        pipe->Close();
        delete pipe;
    }
}

} // namespace

// The device in the message is owned by whoever handles it. StartA2Handler takes it over even when
// it refuses the connection; with no manager it has to be closed and deleted here or it would
// leak.
void CAppMgrThread::OnStartA2Handler(CDeviceIpc* device, uint32_t flag)
{
    if (CAppMgr* mgr = Mgr())
        mgr->StartA2Handler(device, flag != 0);
    else
        CloseDevice(device);
}

void CAppMgrThread::OnStartAeHandler(CDeviceIpc* device, uint32_t flag)
{
    if (CAppMgr* mgr = Mgr())
        mgr->StartAeHandler(device, flag != 0);
    else
        CloseDevice(device);
}

// The device is passed on as an address and is not used by StopA2Handler. An unknown handler
// becomes null there, and the stop returns false.
void CAppMgrThread::OnStopA2Handler(uintptr_t device, intptr_t handler)
{
    if (CAppMgr* mgr = Mgr())
        mgr->StopA2Handler(reinterpret_cast<CDeviceIpc*>(device), A2(static_cast<uintptr_t>(handler)));
}

void CAppMgrThread::OnStopAeHandler(uintptr_t device, intptr_t handler)
{
    if (CAppMgr* mgr = Mgr())
        mgr->StopAeHandler(reinterpret_cast<CDeviceIpc*>(device), Ae(static_cast<uintptr_t>(handler)));
}

// The four A2 notices differ in two ways: the direction bit says which half of the link reports,
// and the method called says whether it started or ended. A nonzero result is passed on as true.
void CAppMgrThread::OnInitNotifyToA2(uintptr_t handler, intptr_t result)
{
    if (CA2Handler* h = A2(handler))
        h->InitNotify(A2_TOA2_BIT, result != 0);
}

void CAppMgrThread::OnInitNotifyFromA2(uintptr_t handler, intptr_t result)
{
    if (CA2Handler* h = A2(handler))
        h->InitNotify(A2_FROMA2_BIT, result != 0);
}

void CAppMgrThread::OnShutNotifyToA2(uintptr_t handler, intptr_t result)
{
    if (CA2Handler* h = A2(handler))
        h->ShutNotify(A2_TOA2_BIT, result != 0);
}

void CAppMgrThread::OnShutNotifyFromA2(uintptr_t handler, intptr_t result)
{
    if (CA2Handler* h = A2(handler))
        h->ShutNotify(A2_FROMA2_BIT, result != 0);
}

void CAppMgrThread::OnInitNotifyToAe(uintptr_t handler, intptr_t result)
{
    if (CAeHandler* h = Ae(handler))
        h->InitNotify(AE_TOAE_BIT, result != 0);
}

void CAppMgrThread::OnInitNotifyFromAe(uintptr_t handler, intptr_t result)
{
    if (CAeHandler* h = Ae(handler))
        h->InitNotify(AE_FROMAE_BIT, result != 0);
}

void CAppMgrThread::OnShutNotifyToAe(uintptr_t handler, intptr_t result)
{
    if (CAeHandler* h = Ae(handler))
        h->ShutNotify(AE_TOAE_BIT, result != 0);
}

void CAppMgrThread::OnShutNotifyFromAe(uintptr_t handler, intptr_t result)
{
    if (CAeHandler* h = Ae(handler))
        h->ShutNotify(AE_FROMAE_BIT, result != 0);
}
