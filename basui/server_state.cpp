#include "basui/server_state.h"

#include <atomic>

kvn::Event s_evServerInitialized(true, false);
std::atomic<bool> s_bServerStopping{false};

namespace {
std::atomic<std::time_t> s_serverStartTime{0};
}

void SetServerStartTime(std::time_t t)
{
    s_serverStartTime.store(t);
}

std::time_t GetServerStartTime()
{
    return s_serverStartTime.load();
}

namespace {
std::atomic<int> s_nRexxMgrState{0};
}

void SetRexxMgrState(int state)
{
    s_nRexxMgrState.store(state);
}

int GetRexxMgrState()
{
    return s_nRexxMgrState.load();
}
