#pragma once
// CEmulMc: the Message Collector session, a host session without a host.
// Programs connect to its TCP port, send text and close; every block one
// receive returns (at most 1997 bytes) is one message, shown on the session's
// scrolling VT screen, counted in the host manager's statistics and written
// to "msgclect.log". The status row shows how many senders are connected.
//
// Three threads take part: the listen thread (CMcListen, accepting), the
// session's reader (CMcFromHostThread, which owns the connections, reads
// them and closes them, and with that runs ProcessHostData and the plug-in),
// and the host manager's thread (start and stop).
#include "host/emul.h"
#include "host/host_mgr.h"
#include "host/collector/mc_collector.h"
#include "host/collector/mc_listen.h"
#include "host/from_host_thread.h"

#include <memory>
#include <string>
#include <string_view>

// The Message Collector screen of MSGCOLLECT_DISPLAYSIZE MOD4 (44 rows of 80
// with the status row); any other size keeps 25 x 80.
inline constexpr int kMcCellsMod4 = 3520;
inline constexpr int kMcDisplayMod4 = 4;
// PF5 clears the screen above the status row when keys are taken.
inline constexpr int kMcKeyPf5 = 0xE005;

// The session's reader: runs the connections' loop on its own thread until
// StopWork.
class CMcFromHostThread : public CFromHostThread {
    KVN_DECLARE_THREAD_CLASS(CMcFromHostThread)

public:
    bool DoWork() override;
    bool StopWork() override;
};

class CEmulMc : public CEmul, private CMcSink {
public:
    // Reads MSGCOLLECT_DISPLAYSIZE, MSGCOLLECT_KEYS and the connection
    // bounds (McLimits) of the server profile (s_pProfile) when there is
    // one.
    explicit CEmulMc(const CEmulContext& context);
    ~CEmulMc() override;

    bool Init(const CEmulSessionConfig& config) override;
    // Opens the log (the log manager's "msgclect.log", or logPath when given)
    // and starts the listener on the configured port, or 1090. False when
    // the log cannot be opened; the listener is started in either case and
    // reports its part (listening or not).
    bool StartListenThread(const std::string& logPath = {});
    // One received message in m_chProcess_data / m_cbProcess_len (reader).
    int ProcessHostData() override;
    // Only with MSGCOLLECT_KEYS YES; PF5 clears above the status row.
    int Keyput(uint32_t hAcp, int keyCode) override;
    bool WriteMcLog(std::string_view text);
    // "Message Collector Log Termination", once: written by the reader when
    // its loop has ended (after the lines a stop read), else when the log
    // closes.
    bool WriteTermination();
    // Ends the listener; the reader's stop (CEmul::ShutSystem) reads what
    // has arrived on the connections, then the termination line is written.
    bool ShutSystem() override;
    int ReportMemory(int argument) override;
    const CKvnThreadClass& GetFromHostThreadClass() override;

    // Where the statistics go (the starter sets its manager; by default the
    // process's host manager).
    void SetHostMgr(CHostMgr* mgr) { m_pHostMgr = mgr; }
    CMcConnections& GetConnections() { return m_connections; }
    // The listener, none before StartListenThread and after the stop.
    const CMcListen* GetListener() const { return m_pListener.get(); }
    std::string GetStatusText() const { return m_collector.GetStatusText(); }

private:
    // CMcSink: what the connections and the listener bring.
    void OnMcMessage(const char* data, size_t length, int current, int sinceStartup,
                     const std::string& source) override;
    void OnMcConnectionClosed(int current, int sinceStartup) override;
    void OnMcListenReport(bool listening) override;

    void ShowOnScreen(const std::string& text);
    void ShowStatus(const std::string& status, bool changed);
    void NoteMessage(const std::string& text);
    // Ends the listen thread and reports the listener's part ended (once).
    void StopListener();

    CHostMgr* m_pHostMgr = nullptr;
    bool m_bKeysEnabled = false;
    // Marks of the message being processed (reader thread).
    bool m_bRedraw = false;
    bool m_bCursor = false;
    bool m_bStatusChanged = false;
    std::string m_strMessageSource; // the sender of the message being processed
    CMcCollector m_collector;
    CMcConnections m_connections;
    std::unique_ptr<CMcListen> m_pListener;
};

// The host manager's starter of connection kind 4 (TCP server): creates the
// session, starts it and its listener, and adds it to the manager.
CHostMgr::SessionStarter MakeMcSessionStarter(const CEmulContext& context);
