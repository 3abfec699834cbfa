/*
 * Keeps the last shown server status and turns a status number into its text and icon. Updates
 * come in through UpdateDialogStatus, which logs and stores the number under m_lock; Text and Icon
 * take a locked copy of it and then read the constant table without the lock. The lookups depend
 * on the table's order, since the status number is the row index.
 */
#include "svrsvc/status_popup.h"

#include "log/log_levels.h"
#include "log/trace.h"

namespace kvn::svc {
namespace {

struct PopupStatus {
    const char* log;
    const char* text;
    int icon;
};

// Row n belongs to status n, so 3 gives the RUNNINGOK row and 9 the restarting one. A row put in
// the middle would shift the later numbers.
const PopupStatus kStatuses[] = {
    {"Updating dialog status to UNKNOWN", "The KORVANE server status is unknown", ICON_UNKNOWN},
    {"Updating dialog status to BOUND", "The KORVANE server has been bound", ICON_OK},
    {"Updating dialog status to STARTING", "The KORVANE server is starting", ICON_WARNING},
    {"Updating dialog status to RUNNINGOK", "The KORVANE server is running", ICON_OK},
    {"Updating dialog status to RUNNINGERR", "The KORVANE server is running with an error", ICON_ERROR},
    {"Updating dialog status to CLOSING", "The KORVANE server is closing", ICON_WARNING},
    {"Updating dialog status to STOPPING", "The KORVANE server is stopping", ICON_WARNING},
    {"Updating dialog status to STOPPED", "The KORVANE server is stopped", ICON_WARNING},
    {"Updating dialog status to FAILED", "The KORVANE server has crashed", ICON_ERROR},
    {"Updating dialog status to RESTARTING", "The KORVANE server is restarting", ICON_WARNING},
};
constexpr uint32_t kStatusCount = sizeof kStatuses / sizeof kStatuses[0];

} // namespace

bool CStatusPopup::UpdateDialogStatus(uint32_t status)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::UpdateDialogStatus");
    if (status >= kStatusCount)
        return true;
    std::lock_guard<std::mutex> g(m_lock);
    // As 0 is replaced here, the stored status does not go back to 0 once another has been set.
    if (status == 0)
        status = m_nLastStatus;
    KVN_LOG(LOG_TRACE, "%s", kStatuses[status].log);
    m_nLastStatus = status;
    return true;
}

uint32_t CStatusPopup::LastStatus() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_nLastStatus;
}

const char* CStatusPopup::Text() const
{
    return StatusText(LastStatus());
}

int CStatusPopup::Icon() const
{
    return StatusIcon(LastStatus());
}

const char* CStatusPopup::StatusText(uint32_t status)
{
    return kStatuses[status < kStatusCount ? status : 0].text;
}

int CStatusPopup::StatusIcon(uint32_t status)
{
    return kStatuses[status < kStatusCount ? status : 0].icon;
}

} // namespace kvn::svc
