// A script's serial device and the COM-port pool, as the COM-port functions
// reach them. The device lives in the state the script shares with its
// worker: the worker deletes it when the program returns, so a script
// destroyed after a slow stop never frees a device a function still uses.
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_pool_info.h"
#include "rexx/rexx_threads.h"

CDeviceSerial* CRexxScriptState::GetCommDevice()
{
    std::lock_guard lock(m_lock);
    if (!m_pCommDevice)
        m_pCommDevice = std::make_unique<CDeviceSerial>();
    return m_pCommDevice.get();
}

void CRexxScriptState::DeleteCommDevice()
{
    std::unique_ptr<CDeviceSerial> device;
    {
        std::lock_guard lock(m_lock);
        device = std::move(m_pCommDevice);
    }
}

CDeviceSerial* CRexx::GetCommDevice()
{
    const std::shared_ptr<CRexxScriptState> state = m_pScriptState;
    return state ? state->GetCommDevice() : nullptr;
}

std::shared_ptr<CRexxPoolInfo> CRexx::GetRexxPoolInfo()
{
    CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
    return mgr ? mgr->GetRexxPoolInfo() : nullptr;
}
