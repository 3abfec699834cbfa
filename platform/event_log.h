#pragma once
// The event-log sink of the service-control layer. A program registers the
// texts of its event ids (with %1 to %3 for the strings of a report), then
// reports events through a source: each record is one line
// "date time source type id text" appended to the installation's
// "logs/events.log" (beside the machine key store) and, unless
// KVN_EVENTLOG_SYSLOG=0, sent to syslog with the source as its identifier.
#include "platform/key_store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvn::scm {

enum : uint16_t {
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_WARNING_TYPE = 2,
    EVENTLOG_INFORMATION_TYPE = 4,
};

class EventSource {
public:
    // ownerUid: the account a log file that root creates is given to (the
    // machine key store's owner, who runs the services); -1 leaves it.
    EventSource(std::string source, std::string logPath, int64_t ownerUid = -1);
    const std::string& Source() const { return m_strSource; }
    const std::string& LogPath() const { return m_strLogPath; }
    int64_t OwnerUid() const { return m_nOwnerUid; }

private:
    std::string m_strSource;
    std::string m_strLogPath;
    int64_t m_nOwnerUid;
};

// The texts of a source's event ids.
void RegisterEventMessages(const std::string& source, std::map<uint32_t, std::string> texts);
// The event text with its strings put in for %1 to %3 (an id without a
// text gives the id and the strings).
std::string FormatEventText(const std::string& source, uint32_t eventId, const std::vector<std::string>& strings);

std::unique_ptr<EventSource> RegisterEventSource(const std::string& source);
std::unique_ptr<EventSource> RegisterEventSource(const std::string& source, const KeyStore& store);
// Writes one record; false when neither the file nor syslog took it.
bool ReportEvent(const EventSource& source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings);
void DeregisterEventSource(std::unique_ptr<EventSource> source);

} // namespace kvn::scm
