#pragma once
// CMcCollector: what the Message Collector session does with each message,
// apart from its screen: the message rules, the "msgclect.log" lines and the
// connections status text. The screen side is a callback that receives the
// bytes to show; the statistics (count, last text, time) are the host
// manager's, reached through a callback as well.
#include "host/collector/mc_listen.h"
#include "host/collector/mc_message.h"
#include "log/mc_roll_copies.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CLogFile;

class CMcCollector : public CMcSink {
public:
    // text: the bytes to show (with the line end unless continued).
    using ScreenFeed = std::function<void(const std::string& text, bool continued)>;
    // status: the status row text, written after every message and close;
    // changed: it differs from the text written before.
    using StatusFeed = std::function<void(const std::string& status, bool changed)>;
    // text: the received message as it was shown (CHostMgr::NoteMcMessage).
    using StatisticsFeed = std::function<void(const std::string& text)>;

    CMcCollector(ScreenFeed screen, StatusFeed status, StatisticsFeed statistics = nullptr);
    ~CMcCollector() override;

    // Opens path keeping the lines of earlier runs (creating it when
    // missing), publishes it as the process-wide Message Collector log,
    // enables it and writes the initialisation line, which marks where this
    // run's lines begin. False when it cannot be opened.
    //
    // The log rolls into its ".bak" file at McLogMaxSizeMb(), earlier runs'
    // lines counted: a file already past it rolls before the first line. A line that
    // cannot be written is counted as lost and told in the log once it
    // writes again (CLogFile::WriteOrCountLost): the collector never waits
    // for its log, so the screen and the other senders go on.
    bool OpenLog(const std::string& path);
    // Writes "Message Collector Log Termination" once; true when written or
    // when there is no log.
    bool WriteTermination();
    // Writes the termination line (unless written before) and closes the log.
    void CloseLog();
    // One line of the collector's own. True when written or when there is
    // no log; false when the line was lost.
    bool WriteMcLog(std::string_view text);
    // The size msgclect.log rolls at, in MB: MSGCOLLECT_MAXIMUM_LOG_SIZE of
    // the server profile when given, else the server log's maximum size (the
    // log settings', or SERVER_MAXIMUM_LOG_SIZE), else 50.
    static int32_t McLogMaxSizeMb();
    // The stamped copies of earlier msgclect.bak files a roll keeps: the
    // server profile's MSGCOLLECT_LOG_COPIES, else 5.
    static int32_t McLogCopies();
    // How many sources a roll's line names, and how many the collector
    // tells apart between two rolls (further ones count together).
    static constexpr size_t kRollSourcesNamed = 3;
    static constexpr size_t kRollSourcesKept = 4096;

    std::string GetStatusText() const;
    // -1 until the listener reported, then 1 listening or 0 not.
    int GetListenReport() const;

    void OnMcMessage(const char* data, size_t length, int current, int sinceStartup,
                     const std::string& source) override;
    void OnMcConnectionClosed(int current, int sinceStartup) override;
    void OnMcListenReport(bool listening) override;

private:
    void SetStatus(int current, int sinceStartup);
    // The message's lines, each counted for source in the roll's tally.
    void WriteMessageLines(const kvn::McMessage& message, const std::string& source);
    // Under the log's lock, after a roll: one server log line naming what
    // moved where and the sources that wrote most of it; the tally restarts.
    void OnLogRolled(const McRollReport& report);

    ScreenFeed m_screen;
    StatusFeed m_status;
    StatisticsFeed m_statistics;
    std::unique_ptr<CLogFile> m_pLog;
    std::atomic<bool> m_bTerminated{false};
    mutable std::mutex m_lock; // status text and listen report
    std::string m_strStatus = "Waiting for a connection...";
    int m_nListenReport = -1;
    // Bytes of msgclect.log lines by sender since the last roll (the reader
    // adds, a roll takes them, on whichever thread wrote the line).
    std::mutex m_tallyLock;
    std::unordered_map<std::string, uint64_t> m_tally;
    uint64_t m_nTallyOthers = 0; // of sources beyond kRollSourcesKept
};
