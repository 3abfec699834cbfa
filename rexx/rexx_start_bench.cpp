// Script start latency through the whole server in this process: kvserver's
// own server manager starts every component from a starter configuration,
// so each script gets its console session from the real host manager and its
// mail handler and voice binding from the notification component, as in
// kvserver. An empty program ("exit 0") is started as every starter posts
// it, 200 times with 10 other scripts running (each waits in a host command,
// as an automation script mostly does), from the start request to the
// script's state "running" (2) and to "done" (7), read from the REXX
// manager. The reference, in the same run and under the same load, is the
// same program run straight through the interpreter bridge on a thread of
// its own: what the interpreter and a thread cost alone. The counters give
// p50 and p99 in microseconds and the ratios of the server's figures to the
// reference's. The program sits beside the REXX bridge and the VT plug-in,
// which the server loads from its own folder.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "platform/key_store.h"
#include "platform/message_thread.h"
#include "platform/testing/free_port.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_runtime.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/rexx_script_info.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/server_mgr_link.h"
#include "tools/mkconfig/starter_config.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStarts = 200;
constexpr int kBackground = 10;

// The application's thread: what the server manager answers.
class AppThread final : public kvn::MessageThread {
public:
    AppThread() { create(false); }
    ~AppThread() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    // The answer's lParam once it came (-1: none within a minute).
    intptr_t WaitFor(uint32_t id)
    {
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, 60s, [&] { return m_answers.count(id) != 0; });
        return m_answers.count(id) ? m_answers[id] : -1;
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        m_answers[m.id] = m.lParam;
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<uint32_t, intptr_t> m_answers;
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

int StateOf(int handle)
{
    CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
    RexxScriptFacts facts;
    return mgr && mgr->FindScriptFacts(handle, facts) ? facts.state : -1;
}

// When the script of that handle first showed the state (polled every
// 50 microseconds, for a minute at most).
bool WaitForState(int handle, int state, Clock::time_point& when)
{
    const Clock::time_point limit = Clock::now() + 60s;
    while (Clock::now() < limit) {
        if (StateOf(handle) >= state) {
            when = Clock::now();
            return true;
        }
        std::this_thread::sleep_for(50us);
    }
    return false;
}

// A base tree of the server's own: the starter configuration, the scripts.
fs::path MakeBaseTree()
{
    const fs::path base = kvn_test::MakeTempFolder();
    for (const char* sub : {"bin", "config", "logs", "scripts", "keys/machine", "keys/user", "pipes"})
        fs::create_directories(base / sub);
    fs::permissions(base / "pipes", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv(kvn::KeyStore::kMachineRootVariable, (base / "keys/machine").c_str(), 1);
    ::setenv(kvn::KeyStore::kUserRootVariable, (base / "keys/user").c_str(), 1);
    ::setenv("KVN_PIPE_DIR", (base / "pipes").c_str(), 1);
    ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
    kvn_test::WriteFile((base / "scripts/empty.rex").string(), "exit 0\n");
    kvn_test::WriteFile((base / "scripts/wait.rex").string(), "do forever\n  address system 'sleep 1'\nend\n");
    return base;
}

void BM_ScriptStartLatency(benchmark::State& state)
{
    const fs::path base = MakeBaseTree();
    const fs::path oldCwd = fs::current_path();
    fs::current_path(base / "bin");
    std::string error;
    const int collectorPort = kvntest::FreePort();
    const int clientPort = kvntest::FreePort({collectorPort});
    if (!CKvnOs::InitBaseDirectory() ||
        !kvn::WriteStarterConfiguration((base / "config").string(), "abcdef", static_cast<uint32_t>(collectorPort),
                                        error, static_cast<uint32_t>(clientPort))) {
        state.SkipWithError(("no base tree: " + error).c_str());
        return;
    }
    CAcp::InitAcp();
    RegisterAcpMessages();
    SetServerStopping(false);
    AppThread app;
    auto link = CreateServerMgrLink(app.threadId());
    if (!link->Init() || !link->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0) ||
        app.WaitFor(ACP_SVRAPP_INITNOTIFY) != 1) {
        state.SkipWithError("the server did not start");
        return;
    }
    int handle = 0;
    Clock::time_point when;
    for (int i = 0; i < kBackground; ++i) {
        PostStart("wait.rex");
        if (!WaitForState(++handle, REXX_STATE_RUNNING, when)) {
            state.SkipWithError("a background script did not run");
            break;
        }
    }
    const std::string program = (base / "scripts/empty.rex").string();

    for (auto _ : state) {
        std::vector<double> toRunning;
        std::vector<double> toDone;
        std::vector<double> reference;
        for (int i = 0; i < kStarts; ++i) {
            const Clock::time_point start = Clock::now();
            Clock::time_point running;
            Clock::time_point done;
            ++handle;
            if (!PostStart("empty.rex") || !WaitForState(handle, REXX_STATE_RUNNING, running) ||
                !WaitForState(handle, REXX_STATE_DONE, done)) {
                state.SkipWithError("a start did not complete");
                break;
            }
            toRunning.push_back(Micros(running - start));
            toDone.push_back(Micros(done - start));

            const Clock::time_point direct = Clock::now();
            std::thread([&] { CRexxMgr::GetRexxMgr()->Bridge().StartRexxProgram(program.c_str(), ""); }).join();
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
        state.counters["done_p50_ratio"] = refP50 > 0 ? Percentile(toDone, 0.50) / refP50 : 0;
    }

    SetServerStopping(true);
    const int sessions = link->GetHostSessionCount();
    link->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0);
    link->WaitEnded(CKvnServerApp::SlowShutdownTime(sessions));
    link.reset();
    SetServerStopping(false);
    CKvnOs::SetBaseDirectory("");
    fs::current_path(oldCwd);
    fs::remove_all(base);
}
BENCHMARK(BM_ScriptStartLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
