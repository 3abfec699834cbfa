/*
 * Turns each received message into log lines, a screen feed, a statistics feed and a status text.
 * OnMcMessage drives the path: it shapes the bytes, hands them to the feeds that are set, logs
 * them through WriteMessageLines and ends with SetStatus. Nothing reaches the log before OpenLog
 * has succeeded; without a log the writes do nothing. WriteMessageLines also tallies bytes per
 * source, and OnLogRolled uses up that tally to report who filled the file. One mutex guards the
 * tally, another the status text and the listen report.
 */
#include "host/collector/mc_collector.h"

#include "basui/kvn_server_profile.h"
#include "host/collector/mc_message.h"
#include "log/log_file.h"
#include "log/log_context.h"
#include "log/log_recycle.h"
#include "log/trace.h"
#include "platform/server_zone.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::tm Now()
{
    std::tm local{};
    kvn::ServerLocalTime(std::time(nullptr), local);
    return local;
}

std::string McLogLine(std::string_view text)
{
    return kvn::FormatMcLogLine(Now(), text);
}

// The log engine's own lines (lines lost, a failed roll-over) in the form of
// the collector's lines.
std::string McNoteLine(const char* text)
{
    return McLogLine(text);
}

} // namespace

CMcCollector::CMcCollector(ScreenFeed screen, StatusFeed status, StatisticsFeed statistics)
    : m_screen(std::move(screen)), m_status(std::move(status)), m_statistics(std::move(statistics))
{
}

// Closing here writes the last line and drops the roll callback, which holds this object's
// address, while the members it uses still exist.
CMcCollector::~CMcCollector()
{
    CloseLog();
}

// When the file cannot be opened, a log opened earlier stays in use, because m_pLog is replaced
// only near the end. Otherwise the result is that of writing the first line.
bool CMcCollector::OpenLog(const std::string& path)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::StartListenThread");
    auto log = std::make_unique<CLogFile>(LOGKIND_NONE);
    try {
        // The lines of earlier runs stay: a stop and start loses none.
        log->Open(path, true);
    } catch (const std::system_error& e) {
        KVN_LOG(LOG_ERROR, "The Message Collector log %s cannot be opened: %s", path.c_str(), e.what());
        return false;
    }
    log->SetMaxSize(McLogMaxSizeMb());
    log->SetNoteLineMaker(McNoteLine);
    // Set before the size check below, so that a roll at opening already runs with these settings.
    SetMcRollSettings(log.get(), McLogCopies(), [this](const McRollReport& report) { OnLogRolled(report); });
    log->SetEnabled(true);
    log->SetTrace(true);
    // A log already past its size moves to its ".bak" before this run's
    // first line, as a running log does at its size.
    if (log->m_nBytesWritten > log->m_nMaxSizeBytes)
        RollOverLog(*log);
    if (m_pLog)
        ClearMcRollSettings(m_pLog.get());
    m_pLog = std::move(log);
    // The new log gets a termination line of its own, even if the one before it already had one.
    m_bTerminated = false;
    s_pMcLogFile = m_pLog.get();
    return WriteMcLog("Message Collector Log Initialization");
}

bool CMcCollector::WriteTermination()
{
    // The exchange lets only the first caller write the line, so CloseLog after an explicit call
    // adds no second one. Without a log the flag stays untouched.
    if (!m_pLog || m_bTerminated.exchange(true))
        return true;
    return WriteMcLog("Message Collector Log Termination");
}

void CMcCollector::CloseLog()
{
    if (!m_pLog)
        return;
    WriteTermination();
    // Another collector may have put its own log here since; that one must stay.
    if (s_pMcLogFile == m_pLog.get())
        s_pMcLogFile = nullptr;
    ClearMcRollSettings(m_pLog.get());
    m_pLog.reset();
}

bool CMcCollector::WriteMcLog(std::string_view text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::WriteMcLog");
    if (!m_pLog)
        return true;
    const std::string line = McLogLine(text);
    return m_pLog->WriteOrCountLost(line.data(), line.size());
}

void CMcCollector::WriteMessageLines(const kvn::McMessage& message, const std::string& source)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::WriteMcLog");
    if (!m_pLog)
        return;
    // The time is taken once, so all lines of one message carry the same stamp.
    const std::vector<std::string> lines = kvn::FormatMcLogLines(Now(), message);
    uint64_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size();
    {
        // Counted before the write, which may roll the file these lines end.
        std::lock_guard<std::mutex> lock(m_tallyLock);
        // The map stops growing at kRollSourcesKept entries. Sources already in it keep their own
        // count; bytes of later ones go into one common sum.
        if (auto found = m_tally.find(source); found != m_tally.end())
            found->second += bytes;
        else if (m_tally.size() < kRollSourcesKept)
            m_tally.emplace(source, bytes);
        else
            m_nTallyOthers += bytes;
    }
    // The tally lock is released by now: a write that rolls the file leads to OnLogRolled, which
    // takes the same non-recursive mutex.
    for (const std::string& line : lines)
        m_pLog->WriteOrCountLost(line.data(), line.size());
}

void CMcCollector::OnLogRolled(const McRollReport& report)
{
    std::vector<std::pair<std::string, uint64_t>> sources;
    uint64_t others = 0;
    {
        // Copying and clearing under one lock puts each counted byte into exactly one report. The
        // sorting and logging below run without it.
        std::lock_guard<std::mutex> lock(m_tallyLock);
        sources.assign(m_tally.begin(), m_tally.end());
        others = m_nTallyOthers;
        m_tally.clear();
        m_nTallyOthers = 0;
    }
    const size_t named = std::min(sources.size(), kRollSourcesNamed);
    // Only the first places are sorted, largest first. With two named, counts of 50, 900, 10 and
    // 300 give 900 and 300 by name, and the other 60 join the others.
    std::partial_sort(sources.begin(), sources.begin() + static_cast<long>(named), sources.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = named; i < sources.size(); ++i)
        others += sources[i].second;
    std::string from;
    for (size_t i = 0; i < named; ++i)
        from += (i == 0 ? "" : ", ") + sources[i].first + " (" + std::to_string(sources[i].second) + " bytes)";
    // Happens, for example, when OpenLog rolls a file left over from an earlier run before any
    // message has come.
    if (from.empty())
        from = "no sender of this run";
    if (others != 0)
        from += "; other sources " + std::to_string(others) + " bytes";
    std::string kept;
    if (!report.keptAs.empty())
        kept = "; the earlier one was kept as " + report.keptAs;
    if (report.removed != 0)
        kept += "; " + std::to_string(report.removed) + " older cop" + (report.removed == 1 ? "y" : "ies") +
                " removed";
    // The line is the server's own, whichever sender's line made the roll.
    const kvn::LogConnectionScope own(nullptr);
    KVN_TRACE(TRACE_MASK_HOST, "CMcCollector::OnLogRolled");
    KVN_LOG(LOG_WARNING, "The Message Collector log %s reached %d MB and moved to %s%s. Most of it came from %s.",
            report.path.c_str(), McLogMaxSizeMb(), report.bak.c_str(), kept.c_str(), from.c_str());
    for (const std::string& note : report.notes)
        KVN_LOG(LOG_WARNING, "%s", note.c_str());
}

int32_t CMcCollector::McLogMaxSizeMb()
{
    // The cast also gives null for a null profile, so a missing profile and a size of zero or less
    // both fall back to the server log's limit, then to the built-in one.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
        profile && profile->m_nMsgCollectMaxLogSize > 0)
        return profile->m_nMsgCollectMaxLogSize;
    if (const CLogFile* serverLog = s_pLogFile)
        return serverLog->GetMaxSizeMb();
    return CLogFile::kFirstMaxSizeMb;
}

int32_t CMcCollector::McLogCopies()
{
    // Unlike the size, a count of zero is passed on as it is.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile))
        return profile->m_nMcLogCopies;
    return CKvnServerProfile::kDefaultMcLogCopies;
}

void CMcCollector::OnMcMessage(const char* data, size_t length, int current, int sinceStartup,
                               const std::string& source)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::ProcessHostData");
    KVN_LOG(LOG_STATE, "m_cbProcess_len: %d MAX_PROCESS_DATA: %d", static_cast<int>(length),
            static_cast<int>(kvn::kMcMaxProcessData));
    const kvn::McMessage message = kvn::ShapeMcMessage(std::string_view(data, length));
    KVN_LOG(LOG_STATE, "Number of trailing carriage returns found: %d",
            static_cast<int>(message.trailingCrs));
    if (message.truncated)
        KVN_LOG(LOG_STATE, "Truncating m_chProcess_data to allow room CR/LF");
    if (m_screen)
        m_screen(message.text, message.continued);
    if (m_statistics)
        m_statistics(message.text);
    WriteMessageLines(message, source);
    KVN_LOG(LOG_TRACE, "%d active Message Collector connections.", current);
    SetStatus(current, sinceStartup);
}

void CMcCollector::OnMcConnectionClosed(int current, int sinceStartup)
{
    SetStatus(current, sinceStartup);
}

void CMcCollector::OnMcListenReport(bool listening)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_nListenReport = listening ? 1 : 0;
}

void CMcCollector::SetStatus(int current, int sinceStartup)
{
    std::string text = kvn::McStatusText(current, sinceStartup);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Compared and stored under one lock, so of two threads bringing the same new text only
        // one sees a change.
        changed = text != m_strStatus;
        m_strStatus = text;
    }
    // Called for unchanged texts too, and outside the lock, so the feed may call GetStatusText
    // without blocking itself.
    if (m_status)
        m_status(text, changed);
}

std::string CMcCollector::GetStatusText() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strStatus;
}

int CMcCollector::GetListenReport() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nListenReport;
}
