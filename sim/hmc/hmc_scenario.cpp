/*
 * Turns a scenario text into answers, and answers into the record chain a caller's buffer
 * receives. ParseScenario cuts the text into lines and keeps a pointer to the answer opened last,
 * to which the record lines below it are added. The small parsers above it return false on a
 * fault, some with a reason, and ParseScenario adds the line number. LayoutSize and LayOut walk
 * the records by the same steps, so a buffer must be sized with the first before it is filled by
 * the second.
 */
#include "sim/hmc/hmc_scenario.h"

#include "sim/hmc/hwmca_api.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kvn::hmcsim {

namespace {

struct NumberConstant {
    const char* name;
    long value;
};

// The constants file is included with HWMCA_NUMBER making a table row and HWMCA_TEXT making
// nothing, so the table follows the file by itself and text constants cannot be found by name.
constexpr NumberConstant kNumbers[] = {
#define HWMCA_NUMBER(name, value) {#name, value},
#define HWMCA_TEXT(name, text)
#include "sim/hmc/hwmca_constants.def"
#undef HWMCA_NUMBER
#undef HWMCA_TEXT
};

// Longest answer a scenario may declare: larger sizes are refused, so a
// typing slip never makes a caller allocate without bound.
constexpr size_t kMaxDeclaredSize = 16u << 20;

constexpr size_t kRecordAlign = alignof(HwmcaDataType);

size_t AlignUp(size_t n)
{
    // Integer division drops the remainder: with an alignment of 8, 13 becomes 20 / 8 * 8 = 16,
    // while 16 becomes 23 / 8 * 8 = 16 and stays.
    return (n + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Splits off the first word; rest keeps what follows its one separator.
std::string_view NextWord(std::string_view& rest)
{
    // Both ends are trimmed, so blanks at the end of the line are lost to a record's text as well;
    // a text that must end in a blank has to write it as \x20.
    rest = Trim(rest);
    size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

bool ParseLong(std::string_view word, long& value)
{
    if (word.empty())
        return false;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // The whole word must be used up, so "12x" is refused, as is a number too large for a long.
    return ec == std::errc() && ptr == last;
}

bool ParseCode(std::string_view word, int& code)
{
    long value = 0;
    // A number is tried first, then a constant's name. An empty word fails both, which is how a
    // missing code is noticed.
    if (!ParseLong(word, value) && !LookUpConstant(word, value))
        return false;
    code = static_cast<int>(value);
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view text, std::string& bytes)
{
    bytes.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
            continue;
        }
        // Two hex digits must follow the x: \x5C gives 5 * 16 + 12 = 92. A lone backslash or any
        // other escape falls through to the refusal below.
        if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            bytes += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

std::string Number32(uint32_t value)
{
    std::string bytes(sizeof value, '\0');
    // Copying the bytes keeps the machine's own order, which is what a reader of the record's
    // 4-byte value expects.
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// One record line; false when it is not one.
bool ParseRecord(std::string_view line, Record& record, std::string& why)
{
    std::string_view rest = line;
    const std::string_view kind = NextWord(rest);
    const std::string_view text = rest;
    long value = 0;
    if (kind == "integer" || kind == "address") {
        if (!ParseLong(Trim(text), value)) {
            why = "a number is missing";
            return false;
        }
        record.type = kind == "integer" ? HWMCA_TYPE_INTEGER : HWMCA_TYPE_IPADDRESS;
        // The cast keeps the low 32 bits, so -5 is stored as 4294967291, the same bytes as a
        // 32-bit -5.
        record.data = Number32(static_cast<uint32_t>(value));
        return true;
    }
    if (kind == "octets" || kind == "objectid") {
        record.type = kind == "octets" ? HWMCA_TYPE_OCTETSTRING : HWMCA_TYPE_OBJECTID;
        if (!Unescape(text, record.data)) {
            why = "a bad escape";
            return false;
        }
        return true;
    }
    if (kind == "null" || kind == "sequence") {
        record.type = kind == "null" ? HWMCA_TYPE_NULL : HWMCA_TYPE_SEQUENCE;
        record.data.clear();
        return true;
    }
    if (kind == "type") {
        std::string_view tail = text;
        // NextWord takes the number off tail, and what follows its separator is the record's text,
        // which may be empty.
        if (!ParseLong(NextWord(tail), value) || value < 0) {
            why = "a type number is missing";
            return false;
        }
        record.type = static_cast<uint32_t>(value);
        if (!Unescape(tail, record.data)) {
            why = "a bad escape";
            return false;
        }
        return true;
    }
    why = "unknown statement";
    return false;
}

// The options of a get or event line: rc and size.
bool ParseAnswerOptions(std::string_view rest, Answer& answer, std::string& why)
{
    // Options are read in pairs of name and value. A name at the end of the line gets an empty
    // value, which both parsers refuse.
    for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
        const std::string_view value = NextWord(rest);
        long size = 0;
        if (word == "rc") {
            if (!ParseCode(value, answer.rc)) {
                why = "a bad code";
                return false;
            }
        } else if (word == "size") {
            // The sign is tested before the cast, because a negative size would turn into a huge
            // unsigned one.
            if (!ParseLong(value, size) || size < 0 || static_cast<size_t>(size) > kMaxDeclaredSize) {
                why = "a bad size";
                return false;
            }
            answer.size = static_cast<size_t>(size);
        } else {
            why = "unknown option";
            return false;
        }
    }
    return true;
}

} // namespace

bool LookUpConstant(std::string_view name, long& value)
{
    for (const NumberConstant& c : kNumbers) {
        if (name == c.name) {
            // The value is written only on a match, so a caller's variable keeps its content when
            // the name is unknown.
            value = c.value;
            return true;
        }
    }
    return false;
}

// Starts from a fresh scenario, so values of an earlier parse do not survive. On a fault the
// statements before it stay in the scenario; callers should use it only when the result is true.
bool ParseScenario(std::string_view text, Scenario& scenario, std::string& error)
{
    scenario = Scenario();
    Answer* open = nullptr; // the answer record lines belong to
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Skipped lines have already been counted, so error numbers match the file, and they leave
        // the current answer open for more records.
        if (Trim(line).empty() || Trim(line).front() == '#')
            continue;
        std::string why;
        std::string_view rest = line;
        const std::string_view word = NextWord(rest);
        bool ok = true;
        if (word == "initialize") {
            ok = ParseCode(NextWord(rest), scenario.initializeRc);
            // Each option needs a number after it. The first bad pair clears ok and ends the loop.
            for (std::string_view option = NextWord(rest); ok && !option.empty(); option = NextWord(rest)) {
                long value = 0;
                ok = ParseLong(NextWord(rest), value);
                if (option == "socket")
                    scenario.agentSocket = value;
                else if (option == "address")
                    scenario.agentAddress = static_cast<uint32_t>(value);
                else
                    ok = false;
            }
            // Closes the current answer: a record line after this one is an unknown statement
            // until the next get or event.
            open = nullptr;
        } else if (word == "terminate" || word == "command" || word == "build") {
            int& code = word == "terminate" ? scenario.terminateRc
                        : word == "command" ? scenario.commandRc
                                            : scenario.buildRc;
            ok = ParseCode(NextWord(rest), code) && Trim(rest).empty();
            open = nullptr;
        } else if (word == "get") {
            const std::string id(NextWord(rest));
            Answer answer;
            ok = !id.empty() && ParseAnswerOptions(rest, answer, why);
            // A second get for the same id replaces the first answer with its records. The pointer
            // stays valid because map elements do not move.
            if (ok)
                open = &(scenario.gets[id] = std::move(answer));
        } else if (word == "event") {
            Answer answer;
            ok = ParseAnswerOptions(rest, answer, why);
            if (ok) {
                scenario.events.push_back(std::move(answer));
                // Taken after the push, which may have moved the vector's elements; an older
                // pointer into it is overwritten here before it could be used.
                open = &scenario.events.back();
            }
        } else if (open) {
            Record record;
            // The full line is passed, not rest, because ParseRecord reads the statement word
            // itself.
            ok = ParseRecord(line, record, why);
            if (ok)
                open->records.push_back(std::move(record));
        } else {
            why = "unknown statement";
            ok = false;
        }
        if (!ok) {
            error = "line " + std::to_string(lineNumber) + ": " + (why.empty() ? "bad statement" : why);
            return false;
        }
    }
    return true;
}

size_t LayoutSize(const std::vector<Record>& records)
{
    size_t size = 0;
    for (const Record& record : records) {
        // Must keep step with LayOut. With a 24-byte header aligned to 8, octets NAME ends at 24 +
        // 4 + 1 = 29, and a following integer starts at 32 and ends at 32 + 24 + 4 = 60.
        size = AlignUp(size) + sizeof(HwmcaDataType);
        if (record.type == HWMCA_TYPE_OCTETSTRING || record.type == HWMCA_TYPE_OBJECTID)
            size += record.data.size() + 1; // the terminating zero
        else
            size += record.data.size();
    }
    return size;
}

size_t AnswerSize(const Answer& answer)
{
    return std::max(LayoutSize(answer.records), answer.size);
}

void LayOut(const std::vector<Record>& records, unsigned char* buffer)
{
    size_t offset = 0;
    HwmcaDataType* previous = nullptr;
    for (const Record& record : records) {
        offset = AlignUp(offset);
        auto* entry = reinterpret_cast<HwmcaDataType*>(buffer + offset);
        offset += sizeof(HwmcaDataType);
        entry->pNext = nullptr;
        entry->ulType = record.type;
        entry->ulLength = static_cast<uint32_t>(record.data.size());
        // An empty text still points at its terminating zero, so it can be read as a string; other
        // records without data get a null pointer.
        entry->pData = record.data.empty() && record.type != HWMCA_TYPE_OCTETSTRING &&
                               record.type != HWMCA_TYPE_OBJECTID
                           ? nullptr
                           : buffer + offset;
        if (!record.data.empty())
            std::memcpy(buffer + offset, record.data.data(), record.data.size());
        offset += record.data.size();
        if (record.type == HWMCA_TYPE_OCTETSTRING || record.type == HWMCA_TYPE_OBJECTID)
            buffer[offset++] = 0;
        // The link is made once the next record's place is known; the last record keeps the null
        // set above, which ends the chain.
        if (previous)
            previous->pNext = entry;
        previous = entry;
    }
}

std::string EscapeBytes(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // The unsigned type matters: a negative char would make c >> 4 a bad index. The backslash is
    // escaped too, as \x5C, so Unescape can turn the text back into the same bytes.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
    }
    return text;
}

} // namespace kvn::hmcsim
