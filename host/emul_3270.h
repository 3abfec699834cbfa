#pragma once
// CEmul3270: a 3270 display attached by coax to an adapter card in the server
// (CDevice3270). The card keeps the 3270 screen itself: the session's reader
// (C3270FromHostThread) polls the card and has the adapter screen translation
// library (libkv3270.so, bound through the loader) turn the card's screen
// window into the session's cells; keys go through the same library into the
// card's keystroke bytes. The poll interval grows while nothing happens and
// falls back to 10 ms after a keystroke or a screen change.
//
// Threads: keys run on the to-host thread under the input lock; the poll runs
// on the reader thread; cells are written under the emulator lock. The key
// event is the one signal from the to-host thread to the reader.
#include "device/device_3270.h"
#include "host/emul.h"
#include "host/from_host_thread.h"
#include "host/host_mgr.h"
#include "platform/clock.h"
#include "platform/event.h"

#include <cstdint>
#include <functional>
#include <string>

// What the adapter sessions' time goes through. Programs leave it empty;
// tests give a manual clock and sleepers that only count.
struct C3270Timing {
    // The device's pauses, keystroke and IRMA polls; empty: real sleeps.
    CDevice3270::Sleeper sleeper;
    // The clock of the keyboard check's deadline, of the poll waits and of
    // the dump file's tick count; null: the steady clock.
    kvn::Clock* clock = nullptr;
    // The reader's wait for the key event between polls: true when the event
    // came within the interval. Empty: an event wait against the clock.
    std::function<bool(kvn::Event& keyEvent, uint32_t milliseconds)> wait;
};

// Waits for the event at most the milliseconds given on the clock: a real
// clock waits on the event; a manual one is looked at again each time it
// moves. True when the event was (or became) set.
bool WaitEventOnClock(kvn::Event& event, kvn::Clock& clock, uint32_t milliseconds);

// The adapter session's reader: the poll loop from its start to StopWork.
class C3270FromHostThread : public CFromHostThread {
    KVN_DECLARE_THREAD_CLASS(C3270FromHostThread)

public:
    bool DoWork() override;
    // Ends the loop at its next wait (the key event wakes it at once).
    bool StopWork() override;
};

// The settings a 3270 adapter session is made with.
struct C3270SessionParms {
    int nConsoleType = HOST_TYPE_NONE;      // the protocol's session type
    int nLanguage = 1;                      // keyboard language code 1..17
    uint32_t nUserAccess = 1;               // 1 shared, 2 exclusive
    uint32_t nScriptAccess = 3;             // 1 none, 2 limited, 3 unlimited
    bool bBeeper = false;                   // the protocol's beeper switch
    int nEabType = 2;                       // 1 none, 2 never, 3 automatic
    int nModel = 2;                         // 2 to 5
};

class CEmul3270 : public CEmul {
public:
    // The poll intervals while nothing happens, then kPollIntervalLast.
    static constexpr uint32_t kPollIntervals[] = {10, 25, 50, 100, 200, 400};
    static constexpr uint32_t kPollIntervalLast = 800;
    // How long an 'X' may stay in the status row before every poll translates.
    static constexpr std::chrono::milliseconds kInhibitedDeadline{2000};

    // The device is open; the session takes it over (SetDevice).
    CEmul3270(const CEmulContext& context, CDevice3270* device, const C3270SessionParms& parms,
              const C3270Timing& timing = {});
    ~CEmul3270() override;

    // The host code of a console type (with the session's access and the
    // beeper switch), 1 to 14.
    static int HostCode(int consoleType, uint32_t userAccess, uint32_t scriptAccess, bool beeper);

    // Loads the translation library and takes its entries; 0, or 1 when the
    // library or its entries are missing.
    int SelectEmulation(int emulType) override;
    int Keyput(uint32_t hAcp, int keyCode) override;
    int Send3270(const std::string& keys) override;
    // Written by the reader with each translation, read by keystroke strings.
    bool IsAdapterInputInhibited() const override
    {
        std::lock_guard emul(m_emulLock);
        return m_bAdapterInputInhibited != 0;
    }
    int ReportMemory(int argument) override;
    const CKvnThreadClass& GetFromHostThreadClass() override;

    // ---- The reader's poll (reader thread; tests call them in turn) ----
    // First translation, the cursor, the whole screen to the clients.
    void PollStart();
    // Beep, change and keyboard checks; a translation and a new screen when
    // the card reports a change or the keyboard check holds. True when it
    // translated.
    bool PollOnce();
    // Waits for the key event with the current interval and takes the next
    // one (10 ms again when the event came). True when the event came.
    bool PollWait();
    uint32_t GetPollInterval() const { return m_nPollInterval; }
    // Wakes the reader's wait (its stop).
    void WakeReader() { m_evKey.set(); }

    CDevice3270* GetAdapter() const;
    int GetHostCode() const { return m_nHostCode; }
    int GetLanguage() const { return m_nLanguage; }
    int GetCodePage() const { return m_nCodePage; }
    int GetBoardKind() const { return m_nBoardKind; }
    int GetKanaMode() const { return m_nKanaMode; }
    // The file the last buffer dump went to (empty before the first).
    std::string GetLastDumpFile() const;

    // The dump file of a session: logs folder, the session name with every
    // byte but letters, digits and "-_." turned into "_", "_", the tick
    // count, ".txt".
    static std::string DumpFileName(const std::string& logsFolder, const std::string& sessionName,
                                    uint32_t tickCount);

private:
    // Translates the card's window into the cells (emulator lock), with the
    // dump when one was asked for.
    void Translate();
    // The status row holds an 'X' for longer than the deadline.
    bool KeyboardCheck();
    // Blank screen, "Connection Lost" in a box, a new screen.
    void ShowConnectionLost();
    kvn::Clock& Clock() const { return *m_pClock; }

    int m_nHostCode = 12;
    int m_nBoardKind = 0;
    uint8_t* m_pScreenMemory = nullptr;
    int m_nLanguage = 1;
    int m_nEabType = 2;
    int m_nCodePage = 437;
    kvn::Event m_evKey{true, false};
    int m_nKanaMode = 0; // under the input lock
    PfnAdapterTranslateScreen m_pfnTranslateScreen = nullptr;
    PfnAdapterConvertKeystroke m_pfnConvertKeystroke = nullptr;

    kvn::Clock* m_pClock;
    std::function<bool(kvn::Event&, uint32_t)> m_wait;

    // Reader thread only.
    uint32_t m_nPollInterval = kPollIntervals[0];
    size_t m_nPollStep = 1; // the next interval after a time-out
    bool m_bDeadlineSet = false;
    kvn::TimePoint m_tDeadline{};
    mutable std::mutex m_dumpLock;
    std::string m_strLastDump;
};

// The host manager's starter of connection kinds 5 to 8 (the 3270 adapters):
// opens the adapter device, creates the session, starts it and adds it.
CHostMgr::SessionStarter Make3270SessionStarter(const CEmulContext& context, const C3270Timing& timing = {});
