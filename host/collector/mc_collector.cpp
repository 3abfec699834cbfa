#include "host/collector/mc_collector.h"

#include "basui/kvn_server_profile.h"
#include "host/collector/mc_message.h"
#include "log/log_file.h"
#include "log/log_recycle.h"
#include "log/trace.h"
#include "platform/server_zone.h"

#include <system_error>

namespace {

std::string McLogLine(std::string_view text, std::string_view received = {})
{
    std::tm local{};
    kvn::ServerLocalTime(std::time(nullptr), local);
    return kvn::FormatMcLogLine(local, text, received);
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

CMcCollector::~CMcCollector()
{
    CloseLog();
}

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
    log->SetEnabled(true);
    log->SetTrace(true);
    // A log already past its size moves to its ".bak" before this run's
    // first line, as a running log does at its size.
    if (log->m_nBytesWritten > log->m_nMaxSizeBytes)
        RollOverLog(*log);
    m_pLog = std::move(log);
    m_bTerminated = false;
    s_pMcLogFile = m_pLog.get();
    return WriteMcLog("Message Collector Log Initialization");
}

bool CMcCollector::WriteTermination()
{
    if (!m_pLog || m_bTerminated.exchange(true))
        return true;
    return WriteMcLog("Message Collector Log Termination");
}

void CMcCollector::CloseLog()
{
    if (!m_pLog)
        return;
    WriteTermination();
    if (s_pMcLogFile == m_pLog.get())
        s_pMcLogFile = nullptr;
    m_pLog.reset();
}

bool CMcCollector::WriteMcLog(std::string_view text, std::string_view received)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::WriteMcLog");
    if (!m_pLog)
        return true;
    const std::string line = McLogLine(text, received);
    return m_pLog->WriteOrCountLost(line.data(), line.size());
}

int32_t CMcCollector::McLogMaxSizeMb()
{
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
        profile && profile->m_nMsgCollectMaxLogSize > 0)
        return profile->m_nMsgCollectMaxLogSize;
    if (const CLogFile* serverLog = s_pLogFile)
        return serverLog->GetMaxSizeMb();
    return CLogFile::kFirstMaxSizeMb;
}

void CMcCollector::OnMcMessage(const char* data, size_t length, int current, int sinceStartup)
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
    WriteMcLog({}, message.text);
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
        changed = text != m_strStatus;
        m_strStatus = text;
    }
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
