// Script start latency: an empty program ("exit 0") started through the
// REXX manager as every starter posts it, from the start request to the
// script's status "running" (state 2) and to "done" (state 7), 200 starts
// with 10 other scripts running (each waits in a host command, as an
// automation script mostly does). The reference, in the same run and under
// the same load, is the same program run straight through the interpreter
// bridge on a thread of its own: what the interpreter and a thread cost
// alone. The counters give p50 and p99 in microseconds and the ratios of
// the manager's figures to the reference's.
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "host/rexx_console_script.h"
#include "platform/message_thread.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_notf_standin.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStarts = 200;
constexpr int kBackground = 10;

class Console final : public IRexxBinder {
public:
    uint32_t BinderKind() const override { return KV_EMUL_REXX; }
    int BinderSessionHandle() const override { return 1; }
};

// Plays the server manager, the host, users and application components:
// binds every script a console at once, releases it on detach, and notes
// when each script status arrived.
class Components final : public kvn::MessageThread {
public:
    Components() { create(false); }
    ~Components() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }

    // When the script of the name reached the state (waits up to 60 s).
    bool WaitFor(const std::string& name, uint32_t state, Clock::time_point& when)
    {
        std::unique_lock lock(m_lock);
        const bool seen = m_cv.wait_for(lock, 60s, [&] { return m_seen.count({name, state}) != 0; });
        if (seen)
            when = m_seen[{name, state}];
        return seen;
    }
    bool WaitForShutNotify()
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, 60s, [&] { return m_bShutNotify; });
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        const Clock::time_point now = Clock::now();
        switch (m.id) {
        case kQuit:
            kvn::PostQuitMessage(0);
            return;
        case ACP_HOSTMGR_BINDREXX:
            reinterpret_cast<IRexxConsoleScript*>(m.wParam)
                ->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                       reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(&m_console)), 1);
            return;
        case ACP_HOSTMGR_DETACHREXX:
            reinterpret_cast<CRexx*>(m.wParam)->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_EMUL_REXX, 1);
            return;
        case ACP_MESSAGE_SCRSTATUSUPDATE: {
            auto* status = reinterpret_cast<CAcpScriptStatus*>(m.wParam);
            {
                std::lock_guard lock(m_lock);
                m_seen.emplace(std::make_pair(status->GetScriptName(), status->GetScriptState()), now);
            }
            status->Release();
            m_cv.notify_all();
            return;
        }
        case ACP_APPMGR_SCRIPTFAILED:
        case ACP_APPMGR_SCRIPTCOMPLETED:
        case ACP_REQUESTOR_STARTSCRIPTNOTIFY:
            delete reinterpret_cast<CRexxScriptInfo*>(m.wParam);
            return;
        case ACP_SVRMGR_SHUTNOTIFY:
            if (m.wParam == KVCID_REXX) {
                std::lock_guard lock(m_lock);
                m_bShutNotify = true;
            }
            m_cv.notify_all();
            return;
        default:
            return;
        }
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    Console m_console;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<std::pair<std::string, uint32_t>, Clock::time_point> m_seen;
    bool m_bShutNotify = false;
};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

bool PostStart(const std::string& name)
{
    auto* info = new CRexxScriptInfo(name, "", "bench");
    if (::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)))
        return true;
    delete info;
    return false;
}

void BM_ScriptStartLatency(benchmark::State& state)
{
    ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
    CKvnOs::s_strRexxVersion = "3.6";
    SetServerStopping(false);
    s_evServerInitialized.set();
    const std::string scripts = kvn_test::MakeTempFolder();
    kvn_test::WriteFile(scripts + "/empty.rex", "exit 0\n");
    kvn_test::WriteFile(scripts + "/wait.rex", "do forever\n  address system 'sleep 1'\nend\n");
    Components components;
    for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
        RegisterComponentThread(dest, components.threadId());
    CRexx::SetUserMgrRunning([] { return true; });
    CRexxNotfStandIn notf;
    auto mgr = std::make_unique<CRexxMgr>();
    mgr->SetProgramFolder(KVN_REXXZO_DIR);
    mgr->SetScriptsFolder(scripts);
    mgr->SetInterpreterType('R');
    mgr->SetAutoexecDelay(0);
    if (!notf.Init() || !mgr->Init() || !::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0)) {
        state.SkipWithError("the REXX manager did not start");
        return;
    }
    std::shared_ptr<kvn::MessageQueue> mgrQueue = mgr->GetThread()->GetQueueHandle();
    int handle = 0;
    Clock::time_point when;
    for (int i = 0; i < kBackground; ++i) {
        PostStart("wait.rex");
        if (!components.WaitFor("wait.rex (" + std::to_string(++handle) + ")", REXX_STATE_RUNNING, when)) {
            state.SkipWithError("a background script did not run");
            return;
        }
    }
    const std::string program = scripts + "/empty.rex";

    for (auto _ : state) {
        std::vector<double> toRunning;
        std::vector<double> toDone;
        std::vector<double> reference;
        for (int i = 0; i < kStarts; ++i) {
            const std::string name = "empty.rex (" + std::to_string(++handle) + ")";
            const Clock::time_point start = Clock::now();
            Clock::time_point running;
            Clock::time_point done;
            if (!PostStart("empty.rex") || !components.WaitFor(name, REXX_STATE_RUNNING, running) ||
                !components.WaitFor(name, REXX_STATE_DONE, done)) {
                state.SkipWithError("a start did not complete");
                break;
            }
            toRunning.push_back(Micros(running - start));
            toDone.push_back(Micros(done - start));

            const Clock::time_point direct = Clock::now();
            std::thread([&] { mgr->Bridge().StartRexxProgram(program.c_str(), ""); }).join();
            reference.push_back(Micros(Clock::now() - direct));
        }
        const double refP50 = Percentile(reference, 0.50);
        const double refP99 = Percentile(reference, 0.99);
        state.counters["ref_p50_us"] = refP50;
        state.counters["ref_p99_us"] = refP99;
        state.counters["running_p50_us"] = Percentile(toRunning, 0.50);
        state.counters["running_p99_us"] = Percentile(toRunning, 0.99);
        state.counters["done_p50_us"] = Percentile(toDone, 0.50);
        state.counters["done_p99_us"] = Percentile(toDone, 0.99);
        state.counters["running_p50_ratio"] = refP50 > 0 ? Percentile(toRunning, 0.50) / refP50 : 0;
        state.counters["running_p99_ratio"] = refP99 > 0 ? Percentile(toRunning, 0.99) / refP99 : 0;
        state.counters["done_p50_ratio"] = refP50 > 0 ? Percentile(toDone, 0.50) / refP50 : 0;
        state.counters["done_p99_ratio"] = refP99 > 0 ? Percentile(toDone, 0.99) / refP99 : 0;
    }

    ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
    components.WaitForShutNotify();
    mgrQueue->waitEnded(30000);
    mgr.reset();
    for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
        UnregisterComponentThread(dest, components.threadId());
    CRexx::SetUserMgrRunning(nullptr);
    std::filesystem::remove_all(scripts);
}
BENCHMARK(BM_ScriptStartLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
