/*
 * Reads a profile, a text file with one keyword and value on a line, into the object s_pProfile
 * points to. InitProfile creates that object and ReadProfile picks the path; ReadProfileFile then
 * loads the whole file into m_data through OpenFile and has ReadEntries walk through it. For each
 * line ReadEntry fills m_chEntry, from which GetKeywordToken and then GetValueToken take their
 * parts, in that order, since they share m_cursor and m_strKeyword. Each pair is offered to
 * AssignBaseEntry and then to AssignEntry; a refused entry is counted and noted, and reading goes
 * on. The remaining methods turn value texts into strings, numbers, port masks and device paths.
 */
#include "basui/kvn_profile.h"

#include "basui/kvn_client_profile.h"
#include "basui/kvn_os.h"
#include "basui/kvn_server_profile.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The constructor sets this pointer and the destructor clears it, so creating a profile object is
// enough to make it the current one.
CKvnProfile* s_pProfile = nullptr;

namespace {

// Keywords whose values are secrets: their lines are logged without the
// value.
bool IsSecretKeyword(const std::string& upperKeyword)
{
    // The comparison is exact, so callers have to pass the keyword in upper case.
    return upperKeyword == "FACTORY_ADMIN_PASSWORD";
}

// A profile line as the log may show it.
std::string LoggableLine(const std::string& line)
{
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return line;
    // Ends the keyword at a blank or an equals sign, the same places where GetKeywordToken ends
    // it, so a secret keyword is recognised with either separator.
    const size_t end = line.find_first_of(" \t=", begin);
    std::string keyword = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    for (char& c : keyword)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For a secret keyword the rest of the line is dropped: "factory_admin_password = abc" becomes
    // "FACTORY_ADMIN_PASSWORD ********". Other lines come back unchanged.
    return IsSecretKeyword(keyword) ? keyword + " ********" : line;
}


// 16 MiB, or 16777216 bytes. OpenFile refuses a larger file, which also keeps the length within
// the 32-bit counters.
constexpr size_t kMaxProfileBytes = 16u << 20;

bool IsBlank(char c)
{
    // Only space and tab count as blanks inside a line; CR and LF have already been taken off by
    // ReadEntry.
    return c == ' ' || c == '\t';
}

bool IsKeywordChar(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Returns null for a type that has no file of its own, such as KV_PLAIN_PROFILE; ReadProfile turns
// that into a failure.
const char* FileNameOfType(int32_t type)
{
    switch (type) {
    case KV_SERVER_PROFILE: return "kvsvrprf.txt";
    case KV_CLIENT_PROFILE: return "kvcliprf.txt";
    case KV_PDI_PROFILE: return "kvpdiprf.txt";
    default: return nullptr;
    }
}

// A C-library style decimal conversion (leading blanks, sign, digits up to
// the first other character) that refuses values outside 32 bits.
bool DecimalPrefix(const std::string& text, int32_t& out)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // The comparison uses the sign character and the increment steps past it, for a plus as well
    // as a minus.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
        // Allows one more than INT32_MAX, because the lowest 32-bit number, -2147483648, has that
        // magnitude. A positive 2147483648 passes here and is refused after the loop. Stopping
        // early also keeps v from overflowing on a long row of digits.
        if (v > static_cast<long long>(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    // Text without digits gives 0 and counts as success, as with atoi; "12abc" gives 12. On a
    // refusal out is not written, so callers set it themselves.
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

const char* ProfileTypeName(int32_t type)
{
    switch (type) {
    case KV_BASE_PROFILE: return "KV_BASE_PROFILE";
    case KV_SERVER_PROFILE: return "KV_SERVER_PROFILE";
    case KV_CLIENT_PROFILE: return "KV_CLIENT_PROFILE";
    case KV_PDI_PROFILE: return "KV_PDI_PROFILE";
    case KV_PLAIN_PROFILE: return "KV_PLAIN_PROFILE";
    default: return "KV_UNKNOWN_PROFILE";
    }
}

std::string ProfileUpper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Removes spaces and tabs at both ends; a text of blanks alone comes back empty.
std::string ProfileTrim(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The newest object becomes the current profile, even when it is built directly and not through
// InitProfile.
CKvnProfile::CKvnProfile()
{
    s_pProfile = this;
}

CKvnProfile::~CKvnProfile()
{
    // Clears the pointer only if it still refers to this object, so destroying an older profile
    // does not unhook a newer one.
    if (s_pProfile == this)
        s_pProfile = nullptr;
}

// Replaces the current profile by one of the given type and reads its file. A plain profile has no
// file and succeeds at once. When reading fails, the new object stays current, so its path and
// file state can still be looked at.
bool CKvnProfile::InitProfile(int32_t type)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::InitProfile");
    // Checked before the old profile is deleted, so a call with a wrong type leaves the current
    // one in place.
    if (type != KV_SERVER_PROFILE && type != KV_CLIENT_PROFILE && type != KV_PLAIN_PROFILE) {
        KVN_LOG(LOG_ERROR, "Profile initialization failure: %s", s_pProfile ? s_pProfile->m_strPath.c_str() : "");
        return false;
    }
    delete s_pProfile; // a second start-up replaces the first profile
    CKvnProfile* profile = nullptr;
    if (type == KV_SERVER_PROFILE)
        profile = new CKvnServerProfile();
    else if (type == KV_CLIENT_PROFILE)
        profile = new CKvnClientProfile();
    else {
        // The constructor has already stored the new object in s_pProfile, so the local pointer
        // may be dropped here.
        profile = new CKvnProfile();
        profile->m_nProfileType = KV_PLAIN_PROFILE;
        return true;
    }
    if (!profile->ReadProfile(type)) {
        KVN_LOG(LOG_ERROR, "Profile initialization failure: %s", profile->m_strPath.c_str());
        return false;
    }
    return true;
}

// Returns false when there is no profile or the type is out of range. The type is not compared
// with that of the object being deleted.
bool CKvnProfile::DestroyProfile(int32_t type)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::DestroyProfile");
    if (!s_pProfile)
        return false;
    if (type < KV_SERVER_PROFILE || type > KV_PLAIN_PROFILE)
        return false;
    delete s_pProfile;
    s_pProfile = nullptr;
    return true;
}

bool CKvnProfile::ReadProfile(int32_t type)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ReadProfile");
    const char* file = FileNameOfType(type);
    if (!file) {
        KVN_LOG(LOG_TRACE, "Illegal profile type: %s", ProfileTypeName(type));
        return false;
    }
    std::string folder;
    // Without a base directory the path is taken from the working directory, so it is right only
    // while that is the bin folder.
    if (!CKvnOs::GetConfigDirectory(folder))
        folder = "../config"; // relative to the program's bin folder
    return ReadProfileFile(folder + "/" + file, ProfileTypeName(type));
}

// Keeps a short text with the state that continues a sentence about the file, such as "does not
// exist" or "is empty".
void CKvnProfile::SetFileState(FileState state, std::string problem)
{
    m_eFileState = state;
    m_strFileProblem = std::move(problem);
}

// Returns true for a file that was read and also for one that does not exist, so a missing profile
// does not stop the start. An empty, damaged, unreadable or non-regular file returns false.
// FileState tells the cases apart, and a file of comments alone returns true with NoEntries.
bool CKvnProfile::ReadProfileFile(const std::string& path, const char* typeName)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ReadProfileFile");
    m_strPath = path;
    KVN_LOG(LOG_STATE, "Attempting read: %s %s", typeName, path.c_str());
    struct stat st;
    // stat comes before open so that a missing file, which is acceptable, can be told from one
    // that exists but cannot be reached.
    m_bFileFound = ::stat(path.c_str(), &st) == 0;
    // ENOTDIR means that a part of the path is a file and not a folder, so the profile cannot
    // exist there either.
    if (!m_bFileFound && (errno == ENOENT || errno == ENOTDIR)) {
        SetFileState(FileState::Missing, "does not exist");
        KVN_LOG(LOG_WARNING, "Profile not found or not accessible: %s", path.c_str());
        return true;
    }
    if (m_bFileFound && !S_ISREG(st.st_mode)) {
        // A folder, a pipe or a device: never waited on, nothing taken.
        SetFileState(FileState::Refused, std::string("is not a regular file (") +
                                             (S_ISDIR(st.st_mode) ? "a folder" : "a special file") + ")");
        KVN_LOG(LOG_ERROR, "Profile is not a regular file: %s", path.c_str());
        return false;
    }
    // The numbers are OpenFile's results: 0 read, 2 empty, 3 not opened, 4 failed while reading.
    // Starting at 3 makes a stat failure such as EACCES count as an open failure. Its errno is
    // stored below, so no call that could change errno may be put in between.
    int opened = 3;
    if (m_bFileFound)
        opened = OpenFile(path);
    else
        m_nLastStatus = errno;
    if (opened == 3 || opened == 4) {
        SetFileState(FileState::Unreadable, std::string("cannot be read (") + std::strerror(m_nLastStatus) + ")");
        if (opened == 3)
            KVN_LOG(LOG_ERROR, "Profile open failure: %s LastError: %d", path.c_str(), m_nLastStatus);
        else
            KVN_LOG(LOG_ERROR, "Profile read failure. LastError: %d", m_nLastStatus);
        ReportTotals();
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Opened profile %s", path.c_str());
    KVN_LOG(LOG_STATE, "Profile file length: %d", m_nFileLength);
    if (opened == 2) {
        // OpenFile leaves m_data empty in this case, so there is nothing to close.
        SetFileState(FileState::NoEntries, "is empty");
        KVN_LOG(LOG_WARNING, "Profile file is empty: %s", path.c_str());
        return false;
    }
    // A text file holds no zero byte: one that does is damaged (zeroed, or
    // overwritten), and no line of it can be trusted.
    if (const size_t zero = m_data.find('\0'); zero != std::string::npos) {
        // Checked before the first entry is assigned, so a damaged file cannot leave half of its
        // settings in force.
        SetFileState(FileState::Refused, "holds a zero byte (at byte " + std::to_string(zero) +
                                             "): it is damaged, and none of its settings was taken");
        KVN_LOG(LOG_ERROR, "Profile holds a zero byte at byte %d: %s", static_cast<int>(zero), path.c_str());
        CloseFile();
        return false;
    }
    // AssignEntry is asked only when AssignBaseEntry returns false. False from both makes the
    // entry invalid, whether the keyword is unknown or its value is bad.
    ReadEntries([this](const std::string& keyword, const std::string& value) {
        return AssignBaseEntry(keyword, value) || AssignEntry(keyword, value);
    });
    ReportTotals();
    CloseFile();
    // Blank and comment lines are not counted, while unreadable and overlong ones are, so a file
    // with nothing but bad lines still ends as Read.
    if (m_nTotalEntries == 0)
        SetFileState(FileState::NoEntries, "holds only comments and blank lines");
    else
        SetFileState(FileState::Read);
    return true;
}

// Loads the whole file into memory and returns 0, or 2 for an empty file, 3 if it could not be
// opened and 4 if reading failed. With 3 and 4, m_nLastStatus holds an errno value. Each way out
// goes through LoadText, so the reading position starts anew in every case.
int CKvnProfile::OpenFile(const std::string& path)
{
    m_data.clear();
    // Never held up by a pipe; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved before any other call can change errno.
        m_nLastStatus = errno;
        LoadText({});
        return 3;
    }
    struct stat st {};
    // Checks the opened file itself, because the path may lead to something else by now than it
    // did at the earlier stat.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // st starts zeroed, so after a failed fstat its mode is not that of a folder and the
        // status becomes EINVAL.
        m_nLastStatus = S_ISDIR(st.st_mode) ? EISDIR : EINVAL; // a folder, a pipe or a device
        ::close(fd);
        LoadText({});
        return 3;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no error; the read is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // The size is tested before the end of file, so a file one byte over the limit is caught
        // too: its last byte is appended, and the next read, which returns 0, finds the text too
        // long. At most one buffer is held beyond the limit.
        if (n < 0 || data.size() > kMaxProfileBytes) {
            m_nLastStatus = n < 0 ? errno : EFBIG;
            ::close(fd);
            LoadText({});
            return 4;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    LoadText(std::move(data));
    return m_data.empty() ? 2 : 0;
}

// Takes a text as the new input and sets position, line number and byte count back to the start.
// Parsing depends only on m_data and not on where the text came from.
void CKvnProfile::LoadText(std::string text)
{
    m_data = std::move(text);
    m_pos = 0;
    m_nLine = 0;
    m_nBytesRead = 0;
    m_nFileLength = static_cast<int32_t>(m_data.size());
}

void CKvnProfile::CloseFile()
{
    m_data.clear();
    // clear alone keeps the memory allocated; this asks for it to be given back. Line number and
    // length stay available after closing.
    m_data.shrink_to_fit();
    m_pos = 0;
}

// Reads one line and returns false only at the end of the text. A true result does not mean a
// usable entry: m_nLastStatus tells about bad lines, and an empty keyword with PROFILE_STATUS_OK
// means a blank or comment line. If only the value is missing, the keyword is still filled in.
bool CKvnProfile::ReadEntry(std::string& keyword, std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ReadEntry");
    keyword.clear();
    value.clear();
    // Zeroing the whole buffer ends the copied text with a zero byte, which the log calls below
    // rely on.
    std::memset(m_chEntry, 0, sizeof m_chEntry);
    m_nLineLength = 0;
    m_cursor = 0;
    if (m_pos >= m_data.size()) {
        m_nLastStatus = PROFILE_STATUS_EOF;
        return false;
    }
    const size_t start = m_pos;
    // Counted for blank and comment lines too, so the number kept with an invalid entry is the
    // line an editor shows.
    ++m_nLine;
    while (m_pos < m_data.size() && m_data[m_pos] != '\r' && m_data[m_pos] != '\n')
        ++m_pos;
    std::string line = m_data.substr(start, m_pos - start);
    // A line ends at CR LF, CR alone or LF alone.
    if (m_pos < m_data.size() && m_data[m_pos++] == '\r' && m_pos < m_data.size() && m_data[m_pos] == '\n')
        ++m_pos;
    // Includes the line end, so after the last line it equals the file length.
    m_nBytesRead = static_cast<int32_t>(m_pos);

    // Equality is refused as well, since the buffer must keep one byte for the final zero. The
    // position is already past the line, so the next call goes on with the following one.
    if (line.size() >= kLineBufferSize) {
        KVN_LOG(LOG_ERROR, "Profile line longer than %d characters ignored: %.40s...",
                static_cast<int>(kLineBufferSize - 1), LoggableLine(line).c_str());
        m_nLastStatus = PROFILE_STATUS_LINE_TOO_LONG;
        return true;
    }
    // Text given to LoadText directly may hold a zero byte; cutting there keeps m_nLineLength
    // equal to what the log shows of m_chEntry.
    line.resize(std::strlen(line.c_str())); // text ends at a zero byte
    std::memcpy(m_chEntry, line.data(), line.size());
    m_nLineLength = static_cast<int32_t>(line.size());
    if (!line.empty())
        KVN_LOG(LOG_STATE, "m_chEntry: %s", LoggableLine(line).c_str());

    const std::string body = ProfileTrim(line);
    // A comment has to start the line, after blanks at most. A comment behind a value stays in the
    // value here and is cut off by ParseStringValue or ParseIntegerValue.
    if (body.empty() || body.compare(0, 2, "//") == 0) {
        KVN_LOG(LOG_STATE, "Profile line is empty, whitespace, or comment");
        m_nLastStatus = PROFILE_STATUS_OK;
        return true;
    }
    if (!GetKeywordToken(keyword)) {
        m_nLastStatus = PROFILE_STATUS_BAD_KEYWORD;
        return true;
    }
    if (!GetValueToken(value)) {
        m_nLastStatus = PROFILE_STATUS_NO_VALUE;
        return true;
    }
    m_nLastStatus = PROFILE_STATUS_OK;
    return true;
}

// Passes each entry to assign and counts it, as invalid when assign returns false. An entry
// without a value is passed on with an empty text, so the assigning code decides whether that is
// acceptable.
void CKvnProfile::ReadEntries(const std::function<bool(const std::string&, const std::string&)>& assign)
{
    std::string keyword;
    std::string value;
    const auto invalid = [this](const std::string& named, InvalidEntry::Kind kind) {
        // The counter goes on past the limit of the list, so the total stays right while a file
        // full of bad lines cannot fill the memory.
        ++m_nInvalidEntries;
        if (m_invalidEntries.size() < kMaxInvalidEntriesKept)
            m_invalidEntries.push_back({m_nLine, named, kind});
    };
    while (ReadEntry(keyword, value)) {
        // These lines have no usable keyword, so they are counted here and never reach assign.
        // Their note carries the line number and an empty name.
        if (m_nLastStatus == PROFILE_STATUS_LINE_TOO_LONG || m_nLastStatus == PROFILE_STATUS_BAD_KEYWORD) {
            ++m_nTotalEntries;
            invalid({}, m_nLastStatus == PROFILE_STATUS_LINE_TOO_LONG ? InvalidEntry::Kind::TooLong
                                                                        : InvalidEntry::Kind::Unreadable);
            continue;
        }
        // Blank and comment lines end here without being counted.
        if (keyword.empty())
            continue;
        ++m_nTotalEntries;
        if (!assign(keyword, value))
            invalid(keyword, InvalidEntry::Kind::Value);
    }
}

// Takes the keyword from m_chEntry at m_cursor, up to the first blank or equals sign, and stores
// it in upper case. Letters, digits and underscore are allowed.
bool CKvnProfile::GetKeywordToken(std::string& keyword)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::GetKeywordToken");
    const size_t length = static_cast<size_t>(m_nLineLength);
    size_t i = m_cursor;
    while (i < length && IsBlank(m_chEntry[i]))
        ++i;
    const size_t begin = i;
    bool valid = true;
    while (i < length && !IsBlank(m_chEntry[i]) && m_chEntry[i] != '=') {
        // The loop runs on after a bad character, so the log shows the whole token and not just
        // its beginning.
        if (!IsKeywordChar(m_chEntry[i]))
            valid = false;
        ++i;
    }
    const std::string token(m_chEntry + begin, i - begin);
    if (token.empty() || !valid) {
        KVN_LOG(LOG_ERROR, "Invalid keyword token found: %s", token.c_str());
        KVN_LOG(LOG_ERROR, "Invalid keyword detected: %s", m_chEntry);
        keyword.clear();
        return false;
    }
    keyword = ProfileUpper(token);
    // Kept for GetValueToken, which uses it in its messages and to decide whether the value must
    // be masked.
    m_strKeyword = keyword;
    KVN_LOG(LOG_STATE, "Keyword token found: %s", keyword.c_str());
    // Steps over one separator only. In "PORT = 5" that is the blank, and GetValueToken skips the
    // equals sign; in "PORT=5" it is the equals sign itself.
    m_cursor = i < length ? i + 1 : i; // past the one separator
    return true;
}

bool CKvnProfile::GetValueToken(std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::GetValueToken");
    const size_t length = static_cast<size_t>(m_nLineLength);
    size_t i = m_cursor;
    while (i < length && IsBlank(m_chEntry[i]))
        ++i;
    // Skips one equals sign after any blanks. Further ones belong to the value, so "KEY = =x"
    // gives "=x".
    if (i < length && m_chEntry[i] == '=')
        ++i;
    m_cursor = i;
    // Keeps quotes and a trailing comment, because how they are read depends on the kind of value.
    value = ProfileTrim(std::string(m_chEntry + i, length - i));
    if (value.empty()) {
        KVN_LOG(LOG_ERROR, "Invalid value detected for keyword %s: %s", m_strKeyword.c_str(), m_chEntry);
        return false;
    }
    KVN_LOG(LOG_STATE, "Value token found: %s", IsSecretKeyword(m_strKeyword) ? "********" : value.c_str());
    return true;
}

// Takes the text between quotes, or else everything up to the first blank or "//". A quoted text
// may therefore hold blanks and slashes: "a b" in quotes gives a b, without them just a. What
// follows the closing quote is ignored.
bool CKvnProfile::ParseStringValue(const std::string& token, std::string& out)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ParseStringValue");
    KVN_LOG(LOG_STATE, "Value token string: %s", token.c_str());
    if (token.empty())
        return false;
    if (token[0] == '"' || token[0] == '\'') {
        // The closing quote has to be the same character as the opening one, so the other kind may
        // appear inside the text.
        const size_t close = token.find(token[0], 1);
        if (close == std::string::npos)
            return false;
        out = token.substr(1, close - 1);
    } else {
        // A value that starts with a comment is a missing value, not an empty one.
        if (token.compare(0, 2, "//") == 0)
            return false;
        size_t end = 0;
        while (end < token.size() && !IsBlank(token[end]) && token.compare(end, 2, "//") != 0)
            ++end;
        out = token.substr(0, end);
    }
    KVN_LOG(LOG_STATE, "Value:             %s", out.c_str());
    return true;
}

// Accepts a whole number with an optional sign, followed by nothing but blanks or a comment: "12
// // x" gives 12, while "12x" and "12 x" are refused. out is set to 0 first, so after a failure it
// does not hold an old value.
bool CKvnProfile::ParseIntegerValue(const std::string& token, int32_t& out)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ParseIntegerValue");
    KVN_LOG(LOG_STATE, "Value token string: %s", token.c_str());
    out = 0;
    if (token.empty() || token.compare(0, 2, "//") == 0)
        return false;
    size_t i = 0;
    bool negative = false;
    if (token[0] == '+' || token[0] == '-') {
        negative = token[0] == '-';
        ++i;
    }
    long long v = 0;
    bool overflow = false;
    while (i < token.size() && !IsBlank(token[i]) && token.compare(i, 2, "//") != 0) {
        if (!std::isdigit(static_cast<unsigned char>(token[i])))
            return false;
        v = v * 10 + (token[i] - '0');
        // The flag remembers the overflow, and v is pulled back to a small value so that further
        // digits cannot overflow it. The loop has to go on, because a later character may still
        // make the token malformed.
        if (v > static_cast<long long>(INT32_MAX) + 1)
            overflow = true, v = static_cast<long long>(INT32_MAX) + 2;
        ++i;
    }
    while (i < token.size() && IsBlank(token[i]))
        ++i;
    if (i < token.size() && token.compare(i, 2, "//") != 0)
        return false;
    if (negative)
        v = -v;
    // The range is tested after the sign is applied, so -2147483648 is accepted and 2147483648 is
    // not.
    if (overflow || v > INT32_MAX || v < INT32_MIN) {
        KVN_LOG(LOG_ERROR, "Integer value out of range: %s", token.c_str());
        return false;
    }
    out = static_cast<int32_t>(v);
    KVN_LOG(LOG_STATE, "Value: %d", out);
    return true;
}

// Refuses every entry, which sends it on to AssignEntry.
bool CKvnProfile::AssignBaseEntry(const std::string&, const std::string&)
{
    return false;
}

// Also refuses, so with this class alone each entry of a file is counted as invalid.
bool CKvnProfile::AssignEntry(const std::string&, const std::string&)
{
    return false;
}

void CKvnProfile::ReportTotals()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ReportTotals");
    KVN_LOG(LOG_TRACE, "Total profile entries:   %d", m_nTotalEntries);
    KVN_LOG(LOG_TRACE, "Invalid profile entries: %d", m_nInvalidEntries);
}

// Takes signal names joined by bars, then a blank, then a list of ports and port ranges, and sets
// those ports in the mask of each named signal. For "DSR|CTS 1-3,5" the set is 0x17, bits 0 to 2
// and 4, and goes into both masks. Bad items are logged and skipped, and the result is true in any
// case.
bool CKvnProfile::ProcessCommEventProfile(const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ProcessCommEventProfile");
    // Only the first 127 characters count; a longer list is cut there.
    const std::string text = ProfileUpper(value.substr(0, 127));
    KVN_LOG(LOG_ERROR, "Profile: %s", text.c_str());
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    const size_t signalsBegin = i;
    while (i < text.size() && !IsBlank(text[i]))
        ++i;
    const std::string signals = text.substr(signalsBegin, i - signalsBegin);
    const std::string ports = i < text.size() ? text.substr(i) : "";

    uint32_t portSet = 0;
    size_t pos = 0;
    // Less-or-equal lets the loop handle the piece after the last comma; pos then becomes size + 1
    // and ends it. The signal loop below works the same way.
    while (pos <= ports.size()) {
        size_t comma = ports.find(',', pos);
        if (comma == std::string::npos)
            comma = ports.size();
        const std::string item = ProfileTrim(ports.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty())
            continue;
        int32_t first = 0;
        int32_t last = 0;
        // The search starts at the second character, so a leading minus is read as a sign and not
        // as a range. "-3" then gives -3 and fails the range check.
        const size_t dash = item.find('-', 1);
        if (!DecimalPrefix(item.substr(0, dash), first))
            first = 0;
        if (dash == std::string::npos)
            last = first;
        else if (!DecimalPrefix(item.substr(dash + 1), last))
            last = 0;
        // The limits also protect the shift below, which is defined only for 0 to 31. A reversed
        // range such as 5-2 is refused as a whole.
        if (first < 1 || first > 32 || last < first || last > 32) {
            KVN_LOG(LOG_ERROR, "Invalid port number in profile: StartPort: %i EndPort: %i", first, last);
            continue;
        }
        for (int32_t port = first; port <= last; ++port)
            portSet |= 1u << (port - 1);
    }

    pos = 0;
    while (pos <= signals.size()) {
        size_t bar = signals.find('|', pos);
        if (bar == std::string::npos)
            bar = signals.size();
        const std::string name = signals.substr(pos, bar - pos);
        pos = bar + 1;
        // Only the beginning of the name is compared, so a longer name starting with DCD is
        // accepted too. DCD and RLSD set the same mask, and the masks add up over several entries.
        if (name.compare(0, 3, "DCD") == 0 || name.compare(0, 4, "RLSD") == 0)
            m_dwRlsdPortMask |= portSet;
        else if (name.compare(0, 3, "DSR") == 0)
            m_dwDsrPortMask |= portSet;
        else if (name.compare(0, 3, "CTS") == 0)
            m_dwCtsPortMask |= portSet;
        else
            KVN_LOG(LOG_ERROR, "Invalid event mask name in profile: %s", name.c_str());
    }
    KVN_LOG(LOG_STATE, "Settings: DSR: %04x RLSD: %04x CTS: %04x", m_dwDsrPortMask, m_dwRlsdPortMask,
            m_dwCtsPortMask);
    return true;
}

// Takes a port number and a device path joined by "::", such as 3::/dev/ttyS0. With blanks around
// the separator the value must be quoted, because ParseStringValue ends an unquoted text at the
// first blank.
bool CKvnProfile::ProcessSerialPortDevice(const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::ProcessSerialPortDevice");
    std::string text;
    if (!ParseStringValue(value, text))
        return false;
    const size_t sep = text.find("::");
    if (sep == std::string::npos) {
        KVN_LOG(LOG_ERROR, "Separator :: not found in SERIAL_PORT_DEVICE value");
        return false;
    }
    const std::string number = ProfileTrim(text.substr(0, sep));
    const std::string path = ProfileTrim(text.substr(sep + 2));
    int32_t port = 0;
    // Two digits are enough for 32, and the length limit means stoi gets only numbers it can
    // convert, so it cannot throw. Signs are refused, and so is 003.
    const bool digits = !number.empty() && number.size() <= 2 &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    if (digits)
        port = std::stoi(number);
    if (!digits || port < 1 || port > 32) {
        // The number is still raw text from the file here, so it is escaped before it goes into
        // the log.
        KVN_LOG(LOG_ERROR, "Invalid port number for SERIAL_PORT_DEVICE: %s", kvn::EscapeForLog(number).c_str());
        return false;
    }
    if (path.empty() || path[0] != '/') {
        KVN_LOG(LOG_ERROR, "SERIAL_PORT_DEVICE of port %d is not an absolute path", port);
        return false;
    }
    // Tested before the insertion so that a second entry for a port is reported as invalid and
    // does not pass unnoticed.
    if (m_mapSerialPortDevices.count(port) != 0) {
        KVN_LOG(LOG_ERROR, "SERIAL_PORT_DEVICE of port %d given again; the first entry is kept", port);
        return false;
    }
    m_mapSerialPortDevices.emplace(port, path);
    KVN_LOG(LOG_PRIORITY, "SERIAL_PORT_DEVICE port %d: %s", port, kvn::EscapeForLog(path).c_str());
    return true;
}

// Only the first letter counts, in either case, so "yes" and "Y" mean the same. On failure yes is
// left alone, so the caller's default stays in force.
bool CKvnProfile::ParseYesNo(const std::string& value, bool& yes)
{
    std::string text;
    if (!ParseStringValue(value, text) || text.empty())
        return false;
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (first != 'Y' && first != 'N')
        return false;
    yes = first == 'Y';
    return true;
}

// Splits a text such as "ABC ::12" into the name ABC and the number 12. The two message arguments
// are logged when the name or the number is missing.
bool CKvnProfile::SplitNamedNumber(const std::string& text, const char* nameMissing, const char* numberMissing,
                                   std::string& name, int32_t& number)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::SplitNamedNumber");
    // The shortest complete text has four characters: one for the name, two for the separator and
    // one for the number.
    if (text.size() <= 3) {
        KVN_LOG(LOG_ERROR, "hszValue too short. nLength: %d", static_cast<int>(text.size()));
        return false;
    }
    const size_t sep = text.find("::");
    if (sep == std::string::npos) {
        KVN_LOG(LOG_ERROR, "Separator :: not found in hszValue");
        return false;
    }
    if (sep == 0) {
        KVN_LOG(LOG_ERROR, "%s", nameMissing);
        return false;
    }
    if (sep + 2 == text.size()) {
        KVN_LOG(LOG_ERROR, "%s", numberMissing);
        return false;
    }
    name = text.substr(0, sep);
    while (!name.empty() && IsBlank(name.back()))
        name.pop_back();
    // A number outside 32 bits becomes 0, and so does text without digits, while the method still
    // succeeds. Callers that need a real number have to check for 0.
    if (!DecimalPrefix(text.substr(sep + 2), number))
        number = 0;
    return true;
}

// Reads a number that may have a two-character prefix: "AB0017" and "0017" both give 17.
bool CKvnProfile::ParsePrefixedNumber(const std::string& text, int32_t& out)
{
    std::string digits = text;
    // Digits sort below 'A', so this tells a prefix from a number. Both characters have to pass
    // and a third must follow, otherwise the text is left whole.
    if (digits.size() > 2 && static_cast<unsigned char>(digits[0]) >= 'A' &&
        static_cast<unsigned char>(digits[1]) >= 'A')
        digits.erase(0, 2);
    out = 0;
    return DecimalPrefix(digits, out);
}

// Handles the keywords that are shared between profile types. handled tells whether the keyword
// was one of them, and the result whether its value was good, so a caller can tell a bad value
// from a keyword it should try itself.
bool CKvnProfile::AssignSharedEntry(const std::string& keyword, const std::string& value, bool& handled)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnProfile::AssignSharedEntry");
    handled = true;
    if (keyword == "DIRECT_CONNECT_CONTROL")
        return ProcessCommEventProfile(value);
    if (keyword == "SERIAL_PORT_DEVICE")
        return ProcessSerialPortDevice(value);
    const bool hidden = keyword == "NODISP_MSG";
    if (!hidden && keyword != "COMJOURNAL_PORT") {
        handled = false;
        return false;
    }
    std::string text;
    int32_t number = 0;
    if (!ParseStringValue(value, text))
        return false;
    if (!ParsePrefixedNumber(text, number)) {
        KVN_LOG(LOG_ERROR, "Integer value out of range: %s", text.c_str());
        return false;
    }
    if (hidden) {
        // Text without digits comes out of ParsePrefixedNumber as 0, so this check refuses it as
        // well.
        if (number < 1) {
            KVN_LOG(LOG_ERROR, "Invalid message number for NODISP_MSG: %i", number);
            return false;
        }
        // Each entry adds one number to the list, whereas a repeated COMJOURNAL_PORT replaces the
        // earlier one.
        m_arrHiddenMessages.push_back(number);
        KVN_LOG(LOG_PRIORITY, "NODISP MSG: %s [value=%i]", text.c_str(), number);
        return true;
    }
    if (number < 1) {
        KVN_LOG(LOG_ERROR, "Invalid port number for COMJOURNAL_PORT: %i", number);
        return false;
    }
    m_nJournalPort = number;
    KVN_LOG(LOG_PRIORITY, "COMJOURNAL_PORT %s [value=%i]", text.c_str(), number);
    return true;
}
