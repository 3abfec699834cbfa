// The scanner's thread in lock-step with a session's reader: a published
// screen is scanned before the reader goes on, the handler wakes the scanner
// only for screens the session waits for, and a scanner stopped mid-run never
// leaves the reader blocked.
#include "trap/trap_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace traptest;

namespace {

std::unique_ptr<CTrapRequest> FullScreen(const std::string& text, int returnLength)
{
    auto request = Request(TRAP_FULLSCREEN, text);
    request->m_nSearchStop = 1919;
    request->m_nReturnLength = returnLength;
    return request;
}

void Write(CEmul& session, int row, const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i)
        session.m_arrCells[static_cast<size_t>(row) * 80 + i] = static_cast<unsigned char>(text[i]);
}

} // namespace

TEST(TrapLockStep, NewScreenReturnsOnlyOnceTheScreenWasScanned)
{
    TrapRig rig;
    rig.Add(FullScreen("HELLO", 5));
    auto line = Request(TRAP_LINEMODE, "ABEND");
    rig.Add(std::move(line));
    rig.session.BindTrapHandler(&rig.handler);
    ASSERT_TRUE(rig.handler.StartTrapScanner());

    for (int screen = 0; screen < 3; ++screen) {
        Write(rig.session, 2, screen == 1 ? "HELLO" : "BYE  ");
        rig.session.NewScreen(EMUL_NEWSCREEN_SPAN);
        // The firing was posted before the reader was let go.
        EXPECT_EQ(rig.Take().size(), screen == 1 ? 1u : 0u) << "screen " << screen;
    }

    // A line-mode update: the line trap is scanned, then the session clears
    // its last line.
    std::strcpy(rig.session.fe.cLastLine, "IEF450I JOB ABEND");
    rig.session.NewScreen(EMUL_NEWSCREEN_LINE);
    const auto fired = rig.Take();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, "IEF450I JOB ABEND");
    EXPECT_EQ(rig.session.fe.cLastLine[0], 0);

    rig.handler.StopTrapScanner();
    EXPECT_FALSE(rig.handler.ScanningEnabled());
    rig.session.DetachTrapHandler();
    rig.session.NewScreen(EMUL_NEWSCREEN_SPAN); // passes without a scanner
}

TEST(TrapLockStep, HandlerWakesTheScannerOnlyForAScreenTheSessionWaitsFor)
{
    TrapRig rig;
    kvn::Event& wake = rig.handler.WaitForEmulEvent();

    EXPECT_FALSE(rig.handler.ScanningEnabled());
    rig.handler.ClearWaitForEmul(true);
    EXPECT_FALSE(wake.isSet()) << "no scanner: nothing to wake";
    EXPECT_TRUE(rig.handler.LineModeData());

    rig.handler.SetScanningEnabled(true);
    rig.handler.ClearWaitForEmul(false);
    EXPECT_FALSE(wake.isSet()) << "woken without having been asked first";

    ASSERT_TRUE(rig.handler.ScanningEnabled());
    rig.handler.ClearWaitForEmul(false);
    EXPECT_TRUE(wake.isSet());
    EXPECT_FALSE(rig.handler.LineModeData());

    // A wake-up left from an earlier run is dropped when scanning starts,
    // so the new scanner's first wait does not walk a changing screen.
    rig.scanner.StartScanning();
    EXPECT_FALSE(wake.isSet());
    EXPECT_TRUE(rig.handler.ScanningEnabled());
    rig.scanner.CancelBlocking();
    EXPECT_FALSE(rig.handler.ScanningEnabled());
}

TEST(TrapLockStep, ScannerCancelledBeforeItsThreadRunsStillEnds)
{
    TrapRig rig;
    auto scanner = std::make_unique<CTrapScanner>(rig.handler);
    ASSERT_TRUE(scanner->Enable(CTrapScannerThread::ThreadClass()));
    scanner->StartScanning();
    scanner->CancelBlocking(); // before the thread has started
    ASSERT_TRUE(scanner->Run());
    EXPECT_TRUE(scanner->WaitEnded(60000));
    EXPECT_EQ(scanner->GetState(), MGR_STATE_DISABLED);
    EXPECT_EQ(scanner->GetComponentStateFlags(), 0u);

    // One never resumed is taken down by its owner.
    auto idle = std::make_unique<CTrapScanner>(rig.handler);
    ASSERT_TRUE(idle->Enable(CTrapScannerThread::ThreadClass()));
    idle.reset();
}

// A reader publishes 10,000 screens while another thread adds and deletes
// traps, drains the firings, and half-way stops the scanner and takes the
// handler from the session as the handler's shut-down does. The reader must
// never stay blocked: the wait below is bounded, and a reader found blocked
// is released by hand so the failure is reported instead of hanging.
TEST(TrapLockStep, StoppingMidRunNeverLeavesTheReaderBlocked)
{
    TrapRig rig;
    constexpr int kScreens = 10000;
    rig.Add(FullScreen("TICK", 4)); // fires on every screen
    auto rowColumn = Request(TRAP_ROWCOLUMN, "ROW");
    rig.Add(std::move(rowColumn));
    rig.session.BindTrapHandler(&rig.handler);
    ASSERT_TRUE(rig.handler.StartTrapScanner());

    std::atomic<int> published{0};
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    std::thread reader([&] {
        for (int i = 0; i < kScreens; ++i) {
            const std::string number = std::to_string(i);
            Write(rig.session, 0, "TICK " + number + "    ");
            Write(rig.session, 3 + i % 10, "ROW " + number);
            if (i % 7 == 0) {
                std::snprintf(rig.session.fe.cLastLine, sizeof rig.session.fe.cLastLine, "LINE %d", i);
                rig.session.NewScreen(EMUL_NEWSCREEN_LINE);
            } else {
                rig.session.NewScreen(EMUL_NEWSCREEN_SPAN);
            }
            published.store(i + 1);
        }
        std::lock_guard lock(doneLock);
        done = true;
        doneCv.notify_all();
    });

    size_t firings = 0;
    std::vector<int32_t> added;
    bool stopped = false;
    while (published.load() < kScreens) {
        // Traps come and go while the scanner walks the list.
        auto line = Request(TRAP_LINEMODE, "LINE");
        line->m_nBeginCol1 = 1;
        CTrap* trap = rig.Add(std::move(line));
        added.push_back(trap->m_hTrap);
        if (added.size() > 5) {
            rig.handler.EraseTrap(added.front());
            added.erase(added.begin());
        }
        firings += rig.Take().size();
        if (!stopped && published.load() >= kScreens / 2) {
            rig.handler.GetScanner()->CancelBlocking();
            rig.handler.ForgetEmul();
            rig.session.DetachTrapHandler();
            stopped = true;
        }
        std::this_thread::yield();
    }
    {
        std::unique_lock lock(doneLock);
        const bool finished = doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
        EXPECT_TRUE(finished) << "reader blocked after screen " << published.load();
        while (!done) {
            lock.unlock();
            rig.session.ClearWaitForTrap();
            lock.lock();
            doneCv.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
        }
    }
    reader.join();
    EXPECT_TRUE(stopped);
    rig.handler.StopTrapScanner();
    firings += rig.Take().size();
    EXPECT_GE(firings, static_cast<size_t>(kScreens / 2)) << "the full-screen trap fired on the scanned screens";
    EXPECT_LE(firings, static_cast<size_t>(3 * kScreens));
}
