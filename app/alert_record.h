#pragma once
// The records of the Alert Adapter and Alert Emitter pipes (kvn::alert).
// A record is ASCII text without separator or terminator: a request code
// keyword ("A2REQUESTCODE:" or "AEREQUESTCODE:") with the code, then keyword
// fields written directly after each other. A field is found by searching
// the record for its keyword; a number reads as atoi reads it (an absent or
// empty number is 0), and the last field's text runs to the end of the block.
// Pure functions: no device, thread or clock.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::alert {

inline constexpr std::string_view kA2Code = "A2REQUESTCODE:";
inline constexpr std::string_view kAeCode = "AEREQUESTCODE:";
// Reads take at most this many bytes (into a zeroed buffer one longer).
inline constexpr size_t kReadSize = 8191;
// A reply record is at most this long (the original's buffer with its end).
inline constexpr size_t kMaxReply = 8191;

// atoi of the text: leading blanks, a sign, digits up to the first other
// character; no digits read 0; values past the 32-bit range are clamped.
int32_t Atoi(std::string_view text);
// The number after the first occurrence of the keyword (0 without it).
int32_t NumberAfter(std::string_view record, std::string_view keyword);
// The text after the first occurrence of the keyword to the end (empty
// without it).
std::string_view TextAfter(std::string_view record, std::string_view keyword);
// The text after the first keyword up to the second (to the end without
// the second); empty without the first.
std::string_view TextBetween(std::string_view record, std::string_view first, std::string_view second);
// The offsets of every occurrence of the code keyword in the block.
std::vector<size_t> FindRequests(std::string_view block, std::string_view codeKeyword);

// The 16-digit stamp CYYMMDDHHMMSSmmm of the time in local time.
std::string TimeStamp(std::chrono::system_clock::time_point when);

// Alert Adapter replies.
std::string A2QueryReply(std::string_view status);
std::string A2AddedReply(bool lineMode, int32_t index, int32_t handle);
std::string A2DeletedReply(int32_t handle);
// The returned text is cut so that the record stays within kMaxReply.
std::string A2FiredReply(bool lineMode, int32_t index, int32_t handle, std::string_view stamp,
                         std::string_view text);

// Alert Emitter records.
std::string AeStatus(std::string_view status);
std::string AeStartResult(int32_t requestId, bool started, std::string_view script);
// Splits "name parameters": leading blanks go, the name runs to the first
// blank, the parameters are the rest without leading blanks.
void SplitScript(std::string_view text, std::string& name, std::string& parameters);

} // namespace kvn::alert
