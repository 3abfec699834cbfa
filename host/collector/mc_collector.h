#pragma once
// CMcCollector: what the Message Collector session does with each message,
// apart from its screen: the message rules, the "msgclect.log" lines and the
// connections status text. The screen side is a callback that receives the
// bytes to show; the statistics (count, last text, time) are the host
// manager's, reached through a callback as well.
#include "host/collector/mc_listen.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
    // One log line: the text, or with an empty text the received message.
    // True when written or when there is no log; false when the line was
    // lost.
    bool WriteMcLog(std::string_view text, std::string_view received = {});
    // The size msgclect.log rolls at, in MB: MSGCOLLECT_MAXIMUM_LOG_SIZE of
    // the server profile when given, else the server log's maximum size (the
    // log settings', or SERVER_MAXIMUM_LOG_SIZE), else 50.
    static int32_t McLogMaxSizeMb();

    std::string GetStatusText() const;
    // -1 until the listener reported, then 1 listening or 0 not.
    int GetListenReport() const;

    void OnMcMessage(const char* data, size_t length, int current, int sinceStartup) override;
    void OnMcConnectionClosed(int current, int sinceStartup) override;
    void OnMcListenReport(bool listening) override;

private:
    void SetStatus(int current, int sinceStartup);

    ScreenFeed m_screen;
    StatusFeed m_status;
    StatisticsFeed m_statistics;
    std::unique_ptr<CLogFile> m_pLog;
    std::atomic<bool> m_bTerminated{false};
    mutable std::mutex m_lock; // status text and listen report
    std::string m_strStatus = "Waiting for a connection...";
    int m_nListenReport = -1;
};
