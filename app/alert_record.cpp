/*
 * Builds and takes apart the text records of the alert pipes. The readers search a record for a
 * keyword and hand back either a number or a view into the caller's text, so that text must
 * outlive the view. The builders join the code keyword, the code digit and the fields into a new
 * string. Nothing is kept between calls.
 */
#include "app/alert_record.h"

#include <ctime>
#include <limits>

namespace kvn::alert {

int32_t Atoi(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    // One sign at most is taken: "+-5" stops at the second sign and reads 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping inside the loop keeps the 64-bit value from overflowing however many digits
        // follow. The limit is one past the largest int32, 2147483648, so that the smallest int32
        // can still be formed by the negation below; a positive value is cut to 2147483647 after
        // it.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
            value = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

int32_t NumberAfter(std::string_view record, std::string_view keyword)
{
    const size_t at = record.find(keyword);
    return at == std::string_view::npos ? 0 : Atoi(record.substr(at + keyword.size()));
}

std::string_view TextAfter(std::string_view record, std::string_view keyword)
{
    const size_t at = record.find(keyword);
    return at == std::string_view::npos ? std::string_view() : record.substr(at + keyword.size());
}

std::string_view TextBetween(std::string_view record, std::string_view first, std::string_view second)
{
    // The second keyword is looked for only behind the first, so one that stands earlier in the
    // record does not count.
    std::string_view text = TextAfter(record, first);
    const size_t end = text.find(second);
    return end == std::string_view::npos ? text : text.substr(0, end);
}

std::vector<size_t> FindRequests(std::string_view block, std::string_view codeKeyword)
{
    std::vector<size_t> found;
    // The search resumes behind the keyword just found, so the keyword must not be empty or it
    // would never advance.
    for (size_t at = block.find(codeKeyword); at != std::string_view::npos;
         at = block.find(codeKeyword, at + codeKeyword.size()))
        found.push_back(at);
    return found;
}

std::string TimeStamp(std::chrono::system_clock::time_point when)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    long long millis = ms.count() % 1000;
    std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
    // millisecond before the epoch gives 0 s and -1 ms, which becomes -1 s and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    // tm_year counts from 1900, so 2026 is 126 and prints as "1" and "26", while 1999 prints as
    // "0" and "99".
    std::snprintf(text, sizeof text, "%01d%02d%02d%02d%02d%02d%02d%03d", (local.tm_year / 100) % 10,
                  local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string A2QueryReply(std::string_view status)
{
    return std::string(kA2Code) + "1STATUS:" + std::string(status);
}

std::string A2AddedReply(bool lineMode, int32_t index, int32_t handle)
{
    return std::string(kA2Code) + (lineMode ? "5TRAPTYPE:LM" : "4TRAPTYPE:FS") + "INDEX:" + std::to_string(index) +
           "HANDLE:" + std::to_string(handle);
}

std::string A2DeletedReply(int32_t handle)
{
    return std::string(kA2Code) + "7HANDLE:" + std::to_string(handle);
}

std::string A2FiredReply(bool lineMode, int32_t index, int32_t handle, std::string_view stamp,
                         std::string_view text)
{
    const std::string head = std::string(kA2Code) + (lineMode ? "9TRAPTYPE:LM" : "8TRAPTYPE:FS") + "INDEX:" +
                             std::to_string(index) + "HANDLE:" + std::to_string(handle) + "TIMESTAMP:" +
                             std::string(stamp) + "RETURNLEN:";
    constexpr std::string_view kBuf = "RETURNBUF:";
    // The length's digits count too: at most 4 for any text that fits.
    const size_t room = head.size() + 4 + kBuf.size() < kMaxReply ? kMaxReply - head.size() - 4 - kBuf.size() : 0;
    // With index 1, handle 1 and a 16-digit stamp the head is 77 characters, so room is 8191 - 77
    // - 4 - 10 = 8100. A text of 9000 is cut to that and the record is exactly 8191 long.
    if (text.size() > room)
        text = text.substr(0, room);
    return head + std::to_string(text.size()) + std::string(kBuf) + std::string(text);
}

std::string AeStatus(std::string_view status)
{
    return std::string(kAeCode) + "1STATUS:" + std::string(status);
}

std::string AeStartResult(int32_t requestId, bool started, std::string_view script)
{
    return std::string(kAeCode) + "3REQUESTID:" + std::to_string(requestId) + "STARTED:" + (started ? "YES" : "NO") +
           "SCRIPT:" + std::string(script);
}

void SplitScript(std::string_view text, std::string& name, std::string& parameters)
{
    const size_t start = text.find_first_not_of(' ');
    text = start == std::string_view::npos ? std::string_view() : text.substr(start);
    const size_t blank = text.find(' ');
    name = std::string(text.substr(0, blank));
    // Cleared before the early return, so a caller that reuses its strings does not keep the
    // parameters of an earlier script.
    parameters.clear();
    if (blank == std::string_view::npos)
        return;
    std::string_view rest = text.substr(blank);
    const size_t first = rest.find_first_not_of(' ');
    if (first != std::string_view::npos)
        parameters = std::string(rest.substr(first));
}

} // namespace kvn::alert
