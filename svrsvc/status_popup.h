#pragma once
// The status popup of a run as a model: the last shown status (0 to 9), its
// text and icon, and the log line of each change. No desktop other than the
// user's own exists here, so the popup is never shown (as on "Default"); its
// status keeps changing and is there for the next one.
#include <cstdint>
#include <mutex>

namespace kvn::svc {

// Icons of the program.
enum : int {
    ICON_ERROR = 105,   // red triangle, white exclamation mark
    ICON_UNKNOWN = 106, // cyan circle, question mark
    ICON_WARNING = 107, // yellow circle, exclamation mark
    ICON_OK = 108,      // green circle, check mark
};

// The run loop's own status besides the server's 0 to 8.
inline constexpr uint32_t kPopupRestarting = 9;

class CStatusPopup {
public:
    // Shows a status (any thread); 0 shows the last one again, a status
    // outside 0 to 9 changes nothing. Always true.
    bool UpdateDialogStatus(uint32_t status);

    uint32_t LastStatus() const;
    const char* Text() const;
    int Icon() const;

    // The text and icon of a status 0 to 9 (of 0 for others).
    static const char* StatusText(uint32_t status);
    static int StatusIcon(uint32_t status);

private:
    mutable std::mutex m_lock;
    uint32_t m_nLastStatus = 0;
};

} // namespace kvn::svc
