// The modem devices' telephony start-up and line callback: loading the
// library, the callback's tables, calls routed between two devices over the
// simulated layer, and devices closed while events arrive for them.
#include "device/device_modem.h"
#include "device/device_test_util.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The two vectors grow together under the lock: threads[i] is the thread that reported
// messages[i]. The lock is needed because a report can arrive on another thread while a test polls
// the list.
struct Reported {
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::vector<kvn::ThreadId> threads;
};

// A function-local static is built on first use, so the plain function Record and the tests reach
// the same object without passing it around.
Reported& Msgs()
{
    static Reported r;
    return r;
}

// Installed in both reporter slots, so either kind of report lands in the one list. The text is
// copied into a std::string, so the parameter need not outlive the call, but it must not be null.
// The thread id is taken here, inside the report, to show where it was made.
void Record(uint32_t number, const char* parameter)
{
    std::lock_guard guard(Msgs().lock);
    Msgs().messages.emplace_back(number, parameter);
    Msgs().threads.push_back(kvn::CurrentThreadId());
}

class DeviceModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CDeviceModem::SetMessageReporter({&Record, &Record});
        // mkdtemp overwrites the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/kvn_devmodem_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        ::setenv("KVN_TELSIM_DIR", m_dir.c_str(), 1);
    }
    // The telephony is shut down before its directory goes. Tests that have already called
    // Shutdown get a second call here, so it has to accept being repeated.
    void TearDown() override
    {
        CDeviceModem::Shutdown();
        fs::remove_all(m_dir);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the test calls Init. A second call replaces the earlier text.
    void Define(const std::string& text) { std::ofstream(m_dir + "/lines.txt") << text; }
    // Returns a copy made under the lock, so callers can examine it while reports go on arriving.
    // Two calls may give different snapshots.
    std::vector<std::pair<uint32_t, std::string>> Messages()
    {
        std::lock_guard guard(Msgs().lock);
        return Msgs().messages;
    }
    // Polls for conditions that have no event to wait on: up to 1000 sleeps of 10 ms, about ten
    // seconds. The predicate runs repeatedly, and once more after it has succeeded, so it must be
    // free of side effects and stay true.
    template <typename Pred>
    static bool WaitFor(Pred pred)
    {
        for (int i = 0; i < 1000 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }

    // As a fixture member it is built before SetUp and destroyed after TearDown.
    devtest::LogCapture m_log;
    std::string m_dir;
};

TEST_F(DeviceModemTest, MissingLibraryGives19602)
{
    // The fresh temporary directory holds no library, so the load itself has to fail.
    CDeviceModem::SetLibraryFolder(m_dir);
    CDeviceModem device;
    EXPECT_FALSE(device.Init());
    EXPECT_TRUE(m_log.Contains("KvModem.DLL failed to load"));
    EXPECT_TRUE(m_log.Contains("Failed to load modem DLL."));
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].first, 19602u);
    EXPECT_FALSE(CDeviceModem::IsInitialized());
}

TEST_F(DeviceModemTest, IncompleteLibrariesGive19603)
{
    // Both stubs can be loaded but lack something the device needs, and both end in the same
    // message number. The log tells the two causes apart, and it is read after the loop because it
    // spans both runs.
    for (const char* stub : {"noversion", "versiononly"}) {
        SCOPED_TRACE(stub);
        CDeviceModem::SetLibraryFolder(std::string(KVN_STUB_DIR) + "/modem_" + stub);
        CDeviceModem device;
        EXPECT_FALSE(device.Init());
        ASSERT_FALSE(Messages().empty());
        EXPECT_EQ(Messages().back().first, 19603u);
    }
    EXPECT_TRUE(m_log.Contains("KvModem.DLL ModemVersion error"));
    EXPECT_TRUE(m_log.Contains("KvModem.DLL entry missing"));
}

TEST_F(DeviceModemTest, InitOnceRoutesACallBetweenTwoDevicesOnTheInitThread)
{
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\nline 200 0x1 0x10 0x8 Sim Modem 200\n");
    CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
    CDeviceModem answering, dialling;
    ASSERT_TRUE(answering.Init());
    EXPECT_EQ(CDeviceModem::GetDeviceCount(), 2);
    ASSERT_TRUE(dialling.Init());
    // The second Init succeeds by finding the telephony already running; it does not start it
    // again.
    EXPECT_TRUE(m_log.Contains("Modem already initialized."));
    const std::string text = m_log.Text();
    // The first and last positions differ as soon as the text occurs twice.
    EXPECT_EQ(text.find("Successfully loaded Modem DLL version 2"),
              text.rfind("Successfully loaded Modem DLL version 2")); // loaded once
    char** list = CDeviceModem::GetModemList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "Sim Modem 100");
    // The list is handed to the caller, who gives it back through FreeModemList.
    CDeviceModem::FreeModemList(list);

    const ModemEntries& fn = CDeviceModem::Fn();
    // Mode, listening state and list entry are set before the line is opened: the callback finds
    // devices through the list, and an offered call is taken only in the listening state.
    answering.m_nMode = DEVICE_MODE_SERVER;
    answering.SetCallState(MODEM_STATE_LISTENING);
    answering.AddToDeviceList();
    {
        std::lock_guard guard(CDeviceModem::ListLock());
        ASSERT_EQ(fn.ModemLineOpen(0, &answering.m_hLine, LINE_API_VERSION_1_4, LINECALLPRIVILEGE_OWNER,
                                   LINEMEDIAMODE_DATAMODEM), 0);
    }
    dialling.m_nMode = DEVICE_MODE_CLIENT;
    dialling.AddToDeviceList();
    uint8_t* params = fn.ModemCreateCallParams(nullptr, "");
    {
        // The request and the call are stored before any event can look
        // for them.
        std::lock_guard guard(CDeviceModem::ListLock());
        ASSERT_EQ(fn.ModemLineOpen(1, &dialling.m_hLine, LINE_API_VERSION_1_4, LINECALLPRIVILEGE_NONE,
                                   LINEMEDIAMODE_DATAMODEM), 0);
        dialling.SetCallState(MODEM_STATE_MAKECALL_PENDING);
        dialling.m_nRequestId = fn.ModemLineMakeCall(dialling.m_hLine, &dialling.m_hCall, "100", params);
        // A positive result is the id of an asynchronous request. The later LINE_REPLY carries the
        // same id, which is how the reply finds this device.
        ASSERT_GT(dialling.m_nRequestId, 0);
    }
    fn.ModemFreeBuffer(params);
    // CONNECTED sets the progress event, so both states are read only after both waits have
    // succeeded.
    ASSERT_TRUE(dialling.m_evProgress.wait(10000));
    ASSERT_TRUE(answering.m_evProgress.wait(10000));
    EXPECT_EQ(dialling.GetCallState(), MODEM_STATE_CONNECTED);
    EXPECT_EQ(answering.GetCallState(), MODEM_STATE_CONNECTED);

    // A drop on the answering side ends both calls: DISCONNECTED, then IDLE
    // keeps the state at 11.
    HCALL answered = 0;
    {
        // The callback stores the call handle when the call is offered, so it is read under the
        // list lock. The lock is released before the drop is requested.
        std::lock_guard guard(CDeviceModem::ListLock());
        answered = answering.m_hCall;
    }
    ASSERT_GT(fn.ModemLineDrop(answered, nullptr, 0), 0);
    ASSERT_TRUE(dialling.m_evDisconnect.wait(10000));
    ASSERT_TRUE(answering.m_evDisconnect.wait(10000));
    EXPECT_EQ(dialling.GetCallState(), MODEM_STATE_DISCONNECTED);
    EXPECT_EQ(dialling.GetDisconnectMode(), static_cast<int>(LINEDISCONNECTMODE_NORMAL));
    // IDLE sets neither the progress nor the disconnect event, so the log is polled instead. Only
    // after that does the state check show that IDLE left DISCONNECTED in place.
    EXPECT_TRUE(WaitFor([&] { return m_log.Contains("CDeviceModem::LINECALLSTATE_IDLE received"); }));
    EXPECT_EQ(answering.GetCallState(), MODEM_STATE_DISCONNECTED);

    // The layer closes the line: the answering device is cancelled and the
    // operator told, on the init thread.
    const kvn::ThreadId initThread = CDeviceModem::GetInitThreadId();
    ASSERT_NE(initThread, 0u);
    answering.m_strModemName = "Sim Modem 100";
    // Calling the callback directly makes the effect synchronous: the cancel event and the message
    // are checked at once, without waiting. A server device reports 19202 here, while a client
    // device reports 19604 for the same event.
    CDeviceModem::lineCallbackFunc(answering.m_hLine, LINE_CLOSE, 0, 0, 0, 0);
    EXPECT_TRUE(answering.m_evCancel.wait(0));
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages().back(), (std::pair<uint32_t, std::string>{19202, "Sim Modem 100"}));
    for (CDeviceModem* d : {&answering, &dialling})
        fn.ModemHangupCall(0, 0, d->m_hLine, d->m_hCall);
    answering.Close();
    dialling.Close();
    for (const auto& line : {"LINECALLSTATE_OFFERING received", "LINECALLSTATE_CONNECTED received",
                             "LINE_REPLY (ok) device status"})
        EXPECT_TRUE(m_log.Contains(line)) << line;
    EXPECT_TRUE(CDeviceModem::Shutdown());
    EXPECT_FALSE(CDeviceModem::IsInitialized());
    EXPECT_EQ(CDeviceModem::GetDeviceCount(), 0);
}

TEST_F(DeviceModemTest, LinesThatRefuseToInitialiseLeaveMinusOneDevices)
{
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\nunavailable\n");
    CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
    CDeviceModem device;
    // Init still succeeds when the library loads but its lines do not initialise. The count of -1
    // tells this apart from 0, the count after a shut-down, and there is no modem list to free.
    EXPECT_TRUE(device.Init());
    EXPECT_TRUE(CDeviceModem::IsInitialized());
    EXPECT_EQ(CDeviceModem::GetDeviceCount(), -1);
    EXPECT_TRUE(m_log.Contains("ModemLineInitialize call failed, rc: 0x80000049. Exiting"));
    EXPECT_EQ(CDeviceModem::GetModemList(), nullptr);
    EXPECT_TRUE(CDeviceModem::Shutdown());
    EXPECT_FALSE(CDeviceModem::IsInitialized());
}

// The program may replace its log between two starts of the telephony (a
// test's log per test; a log reopened): each start hands the library the log
// of the moment, and the shut-down takes it back, so the library never
// writes to a log that has gone.
TEST_F(DeviceModemTest, EachStartHandsTheLibraryThePresentLogAndTheShutDownTakesItBack)
{
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\n");
    CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
    CDeviceModem device;
    {
        // Held by pointer in its own block, so that this log is destroyed while the library is
        // still loaded or callable through Fn.
        auto first = std::make_unique<devtest::LogCapture>();
        ASSERT_TRUE(device.Init());
        EXPECT_TRUE(first->Contains("ModemLineInitialize")) << first->Text();
        ASSERT_TRUE(CDeviceModem::Shutdown());
        // A cheap call on a null buffer, used as a probe: its name would show up in the first log
        // if the library still held that log after the shut-down.
        CDeviceModem::Fn().ModemFreeBuffer(nullptr);
        EXPECT_FALSE(first->Contains("ModemFreeBuffer")) << first->Text();
    }
    // The first log is gone: a library entry called now must not reach it.
    CDeviceModem::Fn().ModemFreeBuffer(nullptr);

    devtest::LogCapture second;
    // The same device object starts the telephony again, so a shut-down must leave it able to
    // Init.
    ASSERT_TRUE(device.Init());
    EXPECT_TRUE(second.Contains("ModemLineInitialize")) << second.Text();
    EXPECT_TRUE(CDeviceModem::Shutdown());
}

TEST(ModemTexts, SystemAndReplyErrorTexts)
{
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    // An unknown code falls back to a text with the number in hexadecimal: 99999 is 0x1869f.
    EXPECT_EQ(SystemErrorText(99999), "Could not format Message ID: 0x1869f");
    EXPECT_EQ(LineReplyErrorText(LINEERR_OPERATIONUNAVAIL), "The operation is not available.");
    EXPECT_EQ(LineReplyErrorText(0xFFFF0005u), "FormatMessage error=317");
}

TEST_F(DeviceModemTest, LineCloseIsReportedOnTheInitThread)
{
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\nlineclose 100\n");
    CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
    CDeviceModem device;
    ASSERT_TRUE(device.Init());
    device.m_nMode = DEVICE_MODE_CLIENT;
    device.m_strModemName = "Sim Modem 100";
    device.AddToDeviceList();
    {
        std::lock_guard guard(CDeviceModem::ListLock());
        ASSERT_EQ(CDeviceModem::Fn().ModemLineOpen(0, &device.m_hLine, LINE_API_VERSION_1_4, LINECALLPRIVILEGE_NONE,
                                                   LINEMEDIAMODE_DATAMODEM), 0);
    }
    ASSERT_TRUE(device.m_evCancel.wait(10000));
    // The cancel event may be set before the message has been recorded, so the message needs a
    // wait of its own.
    ASSERT_TRUE(WaitFor([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages().back(), (std::pair<uint32_t, std::string>{19604, "Sim Modem 100"}));
    // Messages() returns no thread ids, so the list is read directly. Messages() must not be
    // called while this guard is held, because the mutex is not recursive.
    std::lock_guard guard(Msgs().lock);
    EXPECT_EQ(Msgs().threads.back(), CDeviceModem::GetInitThreadId());
    device.Close();
}

TEST_F(DeviceModemTest, CallbackTables)
{
    // An empty list and a list without the handle are logged differently, so LINE_CLOSE is sent
    // once before any device is added and once after.
    CDeviceModem::lineCallbackFunc(5, LINE_CLOSE, 0, 0, 0, 0);
    EXPECT_TRUE(m_log.Contains("LINE_CLOSE no active devices in list"));
    CDeviceModem device;
    // Line, call and request get different values, so a lookup by the wrong field cannot match by
    // accident.
    device.m_hLine = 7;
    device.m_hCall = 70;
    device.m_nRequestId = 700;
    device.AddToDeviceList();
    CDeviceModem::lineCallbackFunc(5, LINE_CLOSE, 0, 0, 0, 0);
    EXPECT_TRUE(m_log.Contains("LINE_CLOSE Exit: device not found"));
    EXPECT_FALSE(device.m_evCancel.wait(0));

    // No device has request 12345, so the error is only logged. It is printed as a signed number:
    // 0x8000004B appears as -2147483573.
    CDeviceModem::lineCallbackFunc(0, LINE_REPLY, 0, 12345, LINEERR_RESOURCEUNAVAIL, 0);
    EXPECT_TRUE(m_log.Contains("CDeviceModem::LINE_REPLY error: -2147483573=The resources to complete"));
    EXPECT_FALSE(device.m_evDisconnect.wait(0));
    // Request 700 belongs to the device, so this failed reply sets its disconnect event. The code
    // has no text of its own and gets the fallback wording.
    CDeviceModem::lineCallbackFunc(0, LINE_REPLY, 0, 700, 0x80000099u, 0);
    EXPECT_TRUE(m_log.Contains("FormatMessage error="));
    EXPECT_TRUE(device.m_evDisconnect.wait(0));
    device.m_evDisconnect.reset();

    CDeviceModem::lineCallbackFunc(0, 99, 0, 0, 0, 0);
    EXPECT_TRUE(m_log.Contains("CDeviceModem::Unable to process callback value: 99|0x63"));
    CDeviceModem::lineCallbackFunc(0, LINE_CREATE, 0, 3, 0, 0);
    EXPECT_TRUE(m_log.Contains("CDeviceModem::LINE_CREATE received"));

    struct Case {
        int before;
        uint32_t callState;
        int after;
        bool progress, disconnect;
    };
    // Each row gives the state before, the event sent, the state after and which events must be
    // set. BUSY and SPECIALINFO set progress just as CONNECTED does, so a waiter must read the
    // state to learn the outcome. IDLE depends on the state before: from CONNECTED it gives IDLE,
    // but DISCONNECTED stays. ONHOLD has no state of its own and becomes UNKNOWN, logged as 1024.
    const Case cases[] = {
        {MODEM_STATE_DIALING, LINECALLSTATE_OFFERING, MODEM_STATE_DIALING, false, false}, // not listening
        {0, LINECALLSTATE_ACCEPTED, MODEM_STATE_ACCEPTED, false, false},
        {0, LINECALLSTATE_DIALTONE, MODEM_STATE_DIALTONE, false, false},
        {0, LINECALLSTATE_DIALING, MODEM_STATE_DIALING, false, false},
        {0, LINECALLSTATE_PROCEEDING, MODEM_STATE_PROCEEDING, false, false},
        {0, LINECALLSTATE_RINGBACK, MODEM_STATE_RINGBACK, false, false},
        {0, LINECALLSTATE_BUSY, MODEM_STATE_BUSY, true, false},
        {0, LINECALLSTATE_SPECIALINFO, MODEM_STATE_SPECIALINFO, true, false},
        {0, LINECALLSTATE_CONNECTED, MODEM_STATE_CONNECTED, true, false},
        {MODEM_STATE_CONNECTED, LINECALLSTATE_IDLE, MODEM_STATE_IDLE, false, false},
        {MODEM_STATE_CONNECTED, LINECALLSTATE_DISCONNECTED, MODEM_STATE_DISCONNECTED, false, true},
        {MODEM_STATE_DISCONNECTED, LINECALLSTATE_IDLE, MODEM_STATE_DISCONNECTED, false, false},
        {0, LINECALLSTATE_ONHOLD, MODEM_STATE_UNKNOWN, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callState);
        // State and both events are set afresh for each row, so nothing left by the row before can
        // satisfy the checks.
        device.SetCallState(c.before);
        device.m_evProgress.reset();
        device.m_evDisconnect.reset();
        CDeviceModem::lineCallbackFunc(70, LINE_CALLSTATE, 0, c.callState, LINEDISCONNECTMODE_BUSY, 0);
        EXPECT_EQ(device.GetCallState(), c.after);
        EXPECT_EQ(device.m_evProgress.wait(0), c.progress);
        EXPECT_EQ(device.m_evDisconnect.wait(0), c.disconnect);
    }
    EXPECT_EQ(device.GetDisconnectMode(), static_cast<int>(LINEDISCONNECTMODE_BUSY));
    // An offered call reaches a device only while it listens.
    {
        // The handler is called directly here, so the test takes the list lock itself. Call 71
        // differs from the stored 70, which shows whether the offer was taken: 70 stays while
        // connected, 71 replaces it while listening.
        std::lock_guard guard(CDeviceModem::ListLock());
        device.SetCallState(MODEM_STATE_CONNECTED);
        device.HandleLineCallState(71, LINE_CALLSTATE, 0, LINECALLSTATE_OFFERING, 0, 0);
        EXPECT_EQ(device.GetCallState(), MODEM_STATE_CONNECTED);
        EXPECT_EQ(device.m_hCall, 70u);
        device.SetCallState(MODEM_STATE_LISTENING);
        device.HandleLineCallState(71, LINE_CALLSTATE, 0, LINECALLSTATE_OFFERING, 0, 0);
        EXPECT_EQ(device.GetCallState(), MODEM_STATE_OFFERING);
        EXPECT_EQ(device.m_hCall, 71u);
    }
    EXPECT_TRUE(m_log.Contains("CDeviceModem::LINECALLSTATE_UNKNOWN received, state=1024"));
    device.Close();
    EXPECT_EQ(CDeviceModem::GetDeviceListSize(), 0u);
}

// Devices are closed and deleted while LINE_CLOSE and call-state events
// arrive for them on another thread.
TEST_F(DeviceModemTest, DevicesClosedWhileEventsArrive)
{
    std::atomic<bool> stop{false};
    std::thread events([&] {
        uint32_t n = 0;
        while (!stop) {
            // Cycles through 1 to 16, the line handles the devices use: n = 15 gives 16 and n = 16
            // gives 1 again. Adding 100 or 1000 gives the matching call handle and request id, so
            // handle 16 goes with call 116 and request 1016.
            const uint32_t handle = 1 + n++ % 16;
            CDeviceModem::lineCallbackFunc(handle, LINE_CLOSE, 0, 0, 0, 0);
            CDeviceModem::lineCallbackFunc(100 + handle, LINE_CALLSTATE, 0, LINECALLSTATE_DISCONNECTED, 1, 0);
            CDeviceModem::lineCallbackFunc(100 + handle, LINE_CALLSTATE, 0, LINECALLSTATE_CONNECTED, 0, 0);
            CDeviceModem::lineCallbackFunc(0, LINE_REPLY, 0, 1000 + handle, 0, 0);
        }
    });
    for (int round = 0; round < 200; ++round) {
        std::vector<CDeviceModem*> devices;
        for (uint32_t i = 1; i <= 16; ++i) {
            auto* d = new CDeviceModem;
            {
                std::lock_guard guard(CDeviceModem::ListLock());
                d->m_hLine = i;
                d->m_hCall = 100 + i;
                d->m_nRequestId = static_cast<int32_t>(1000 + i);
            }
            // The reply event must exist before the device joins the list, since from then on a
            // LINE_REPLY for its request may arrive at any moment.
            d->m_pevReply = std::make_unique<kvn::Event>(true, false);
            d->AddToDeviceList();
            devices.push_back(d);
        }
        for (CDeviceModem* d : devices) {
            // Close takes the device off the list, and the delete follows at once. No callback may
            // therefore still be using the device when Close returns.
            d->Close();
            delete d;
        }
    }
    // The event thread runs until it sees the flag, and it must be joined before its std::thread
    // object is destroyed, or the program terminates.
    stop = true;
    events.join();
    EXPECT_EQ(CDeviceModem::GetDeviceListSize(), 0u);
}

} // namespace
