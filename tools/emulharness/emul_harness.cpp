/*
 * Interprets a case text line by line against an emulator plug-in and reports where the outcome
 * differs from what the case states. A line is split into words, its first word picks a handler
 * from a table, and the expect handler picks a check from a second table by the second word. State
 * carries over between lines: the loaded entries, the current session, the results of the last
 * input command and how far the device bytes have been checked. A plug-in must therefore be loaded
 * before a session is made, and a session must exist before input, printing or checks.
 */
#include "tools/emulharness/emul_harness.h"

#include "emul2/emul2.h"
#include "log/trace.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Splits a line into words; a double-quoted word keeps its blanks and its
// escapes (undone later by Unescape).
bool SplitWords(const std::string& line, std::vector<std::string>* words)
{
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        // A # opens a comment where a word would start; inside a bare word such as a#b, or inside
        // quotes, it is an ordinary character.
        if (line[i] == '#')
            break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                // The backslash and the character after it are copied as a pair, so an escaped
                // quote does not end the word.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    word += line[i];
                    word += line[i + 1];
                    i += 2;
                    continue;
                }
                if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                word += line[i++];
            }
            if (!closed)
                return false;
            // The mark lets later code tell "12" in quotes from a bare 12, which would otherwise
            // look the same once the quotes are gone.
            word.insert(0, 1, '\x01'); // marks a quoted word
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                word += line[i++];
        }
        words->push_back(word);
    }
    return true;
}

bool IsQuoted(const std::string& word)
{
    return !word.empty() && word[0] == '\x01';
}

// Base 0 lets strtol choose by prefix: 16 is decimal, 0x10 is hex and 020 is octal, all giving 16.
// The whole text must be used up, so 12x fails, and so does empty text.
bool ParseInt(const std::string& text, long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    *value = std::strtol(text.c_str(), &end, 0);
    return end && *end == '\0';
}

// Strips the mark and undoes the escapes. A bare word is refused, so text arguments have to be
// quoted even when they hold no blanks.
bool QuotedBytes(const std::string& word, std::string* bytes)
{
    return IsQuoted(word) && CEmulHarness::Unescape(word.substr(1), bytes);
}

} // namespace

// m_profile and m_os are declared before m_loader in the class, so they are already constructed
// when their addresses are passed here, and they are destroyed after it.
CEmulHarness::CEmulHarness(std::string pluginDir)
    : m_loader(std::move(pluginDir), s_pLogFile, &m_profile, &m_os)
{
}

CEmulHarness::~CEmulHarness()
{
    m_session.reset(); // the emulator object goes before its library
}

// On failure the output may hold the part decoded so far, so callers must look at the return value
// before using it.
bool CEmulHarness::Unescape(const std::string& text, std::string* bytes)
{
    bytes->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            *bytes += c;
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r': *bytes += '\r'; break;
        case 'n': *bytes += '\n'; break;
        case 't': *bytes += '\t'; break;
        case 'b': *bytes += '\b'; break;
        case 'e': *bytes += '\x1B'; break;
        case '0': *bytes += '\0'; break;
        case '\\': *bytes += '\\'; break;
        case '"': *bytes += '"'; break;
        case 'x': {
            // Here i stands on the x, and both digits must lie within the text. For \x41 the
            // digits become "0x41", which adds byte 65, the letter A.
            if (i + 2 >= text.size())
                return false;
            std::string hex = text.substr(i + 1, 2);
            long v = 0;
            if (hex.size() != 2 || !ParseInt("0x" + hex, &v))
                return false;
            *bytes += static_cast<char>(v);
            // Moves to the last digit; the loop's own increment then steps past it.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The reverse of Unescape: its output, unescaped, gives the same bytes back. Control and non-ASCII
// bytes all take the \xHH form, so a newline comes out as \x0A and not as \n.
std::string CEmulHarness::Escape(const std::string& bytes)
{
    std::string out;
    // The unsigned type matters: a negative char would be widened and print as eight hex digits
    // instead of two.
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool CEmulHarness::RunCaseFile(const std::string& path, std::ostream& out, std::vector<std::string>* failures)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        failures->push_back("cannot read " + path);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return RunCase(text.str(), out, failures);
}

// A failing line is recorded with its number, counted from 1, and the run goes on where it can, so
// one run may list several failures. The result is false if at least one line failed.
bool CEmulHarness::RunCase(const std::string& text, std::ostream& out, std::vector<std::string>* failures)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        ++number;
        // getline leaves the CR of a CRLF line end in place, and RunCaseFile reads in binary mode,
        // so it is removed here before the line is split.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string error;
        if (!RunLine(line, out, &error)) {
            // With no session, a failure ends the run unless its message starts with "expect":
            // "key before session" stops it, "expect before session" does not. With a live session
            // the run continues after a failure.
            failures->push_back("line " + std::to_string(number) + ": " + error);
            ok = false;
            if (!m_session && error.rfind("expect", 0) != 0)
                break; // nothing more can run
        }
    }
    return ok;
}

// Commands of a case, by first word.
const CEmulHarness::Command CEmulHarness::s_commands[] = {
    {"plugin", false, &CEmulHarness::CmdPlugin},
    {"session", false, &CEmulHarness::CmdSession},
    {"host", true, &CEmulHarness::CmdHost},
    {"hosthex", true, &CEmulHarness::CmdHost},
    {"key", true, &CEmulHarness::CmdKey},
    {"click", true, &CEmulHarness::CmdKey},
    {"print", true, &CEmulHarness::CmdPrint},
    {"expect", true, &CEmulHarness::CmdExpect},
};

// Expectations, by second word, with their word count.
const CEmulHarness::Expectation CEmulHarness::s_expectations[] = {
    {"row", 4, &CEmulHarness::ExpectRow},
    {"status_at", 4, &CEmulHarness::ExpectStatusAt},
    {"cursor", 3, &CEmulHarness::ExpectCursor},
    {"device", 3, &CEmulHarness::ExpectDevice},
    {"results", 0, &CEmulHarness::ExpectResults},
    {"attr", 4, &CEmulHarness::ExpectAttr},
    {"bell", 3, &CEmulHarness::ExpectBell},
    {"line", 4, &CEmulHarness::ExpectLine},
    {"error", 3, &CEmulHarness::ExpectError},
};

// Blank and comment-only lines yield no words and succeed. The session test is made here from the
// table's flag, so handlers flagged that way may use m_session without testing it.
bool CEmulHarness::RunLine(const std::string& line, std::ostream& out, std::string* error)
{
    Words w;
    if (!SplitWords(line, &w)) {
        *error = "unclosed quote";
        return false;
    }
    if (w.empty())
        return true;
    for (const auto& command : s_commands) {
        if (w[0] != command.name)
            continue;
        if (command.needsSession && !m_session) {
            *error = w[0] + " before session";
            return false;
        }
        return (this->*command.run)(w, out, error);
    }
    *error = "unknown command " + w[0];
    return false;
}

bool CEmulHarness::CmdPlugin(const Words& w, std::ostream&, std::string* error)
{
    const CEmulLibraryInfo* info = w.size() == 2 ? CEmul2Loader::FindLibrary(w[1]) : nullptr;
    // m_pEntries is assigned only after a successful load, so CmdSession can take a null pointer
    // to mean that no plug-in has been loaded yet.
    if (!info || !m_loader.Load(*info)) {
        *error = "cannot load plug-in " + (w.size() > 1 ? w[1] : std::string());
        return false;
    }
    m_pEntries = m_loader.Entries(info->nBit);
    return true;
}

bool CEmulHarness::CmdSession(const Words& w, std::ostream&, std::string* error)
{
    if (!m_pEntries) {
        *error = "session before plugin";
        return false;
    }
    // Settings are gathered into a local struct first, so a bad word fails the command while the
    // previous session is still untouched.
    SessionSettings set;
    for (size_t i = 1; i < w.size(); ++i) {
        if (!ParseSessionSetting(w[i], &set)) {
            *error = "bad session setting " + w[i];
            return false;
        }
    }
    // Registered before Bind runs, so that the profile already lists the session's name when the
    // emulator object is created.
    if (set.journal)
        m_profile.m_journalSessions.push_back(set.name);
    // The old session is destroyed before the new one is built; assigning directly would let both
    // exist at once for a moment.
    m_session.reset();
    m_session = std::make_unique<CHarnessSession>(static_cast<int>(set.kind), static_cast<int>(set.type),
                                                  static_cast<int>(set.rows));
    m_session->m_strSessionName = set.name;
    m_session->m_nDevicePort = static_cast<int>(set.port);
    std::snprintf(m_session->m_chHostName, sizeof m_session->m_chHostName, "%s", set.host.c_str());
    // A negative value, the default, leaves the flag as the CHarnessSession constructor set it.
    if (set.autolf >= 0)
        m_session->m_bAutoLineFeed = static_cast<uint8_t>(set.autolf);
    m_session->m_nProtocolSessionType = static_cast<int>(set.proto);
    m_session->m_nProtocolRows = static_cast<int>(set.protorows);
    std::snprintf(m_session->m_tn3270.m_chTermType, sizeof m_session->m_tn3270.m_chTermType, "%s",
                  set.termType.c_str());
    // The new session has its own device bytes, so an offset left from the old one would skip some
    // of them or lie beyond their end.
    m_nDeviceChecked = 0;
    m_lastResults.clear();
    if (!m_session->Bind(*m_pEntries, set.mc)) {
        *error = "the plug-in did not create its emulator object";
        // Dropping the unbound session makes RunCase stop after this failure, as later commands
        // would have no emulator object to work on.
        m_session.reset();
        return false;
    }
    return true;
}

// The word is split at its first =, so a value may contain further ones. Unknown keys and
// unaccepted values both return false, which the caller reports as a bad setting.
bool CEmulHarness::ParseSessionSetting(const std::string& word, SessionSettings* set)
{
    size_t eq = word.find('=');
    if (eq == std::string::npos)
        return false;
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    if (key == "kind")
        return ParseInt(value, &set->kind);
    if (key == "type")
        return ParseInt(value, &set->type);
    // The limits are inclusive: 3 and 100 pass, 2 and 101 fail.
    if (key == "rows")
        return ParseInt(value, &set->rows) && set->rows >= 3 && set->rows <= 100;
    if (key == "port")
        return ParseInt(value, &set->port);
    if (key == "autolf")
        return ParseInt(value, &set->autolf);
    if (key == "proto")
        return ParseInt(value, &set->proto);
    if (key == "protorows")
        return ParseInt(value, &set->protorows);
    if (key == "host")
        set->host = value;
    else if (key == "termtype" && !value.empty() && value.size() < EMUL_TERM_TYPE_MAX)
        set->termType = value;
    else if (key == "name")
        set->name = value;
    else if (key == "new" && (value == "mc" || value == "default"))
        set->mc = value == "mc";
    else if (key == "journal" && (value == "0" || value == "1"))
        set->journal = value == "1";
    else
        return false;
    return true;
}

// Serves both host and hosthex. The arguments are joined before feeding, so host "ab" "cd" reaches
// the session as one block of four bytes, and one bad argument means nothing is fed.
bool CEmulHarness::CmdHost(const Words& w, std::ostream&, std::string* error)
{
    bool hex = w[0] == "hosthex";
    std::string bytes;
    for (size_t i = 1; i < w.size(); ++i) {
        long v = 0;
        std::string part;
        if (!hex && QuotedBytes(w[i], &part)) {
            // Each hex word is one byte: 0D is parsed as 0x0D and adds 13, while 100 is 256 and is
            // refused.
            bytes += part;
        } else if (hex && ParseInt("0x" + w[i], &v) && v >= 0 && v <= 255) {
            bytes += static_cast<char>(v);
        } else {
            *error = "bad host bytes " + w[i];
            return false;
        }
    }
    m_lastResults = m_session->Feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return true;
}

bool CEmulHarness::CmdKey(const Words& w, std::ostream&, std::string* error)
{
    long v = 0;
    if (w.size() != 2 || !ParseInt(w[1], &v)) {
        *error = "bad " + w[0];
        return false;
    }
    // Going through uint32_t keeps the low 32 bits where long is wider, so a code with the top bit
    // set, such as 0x80000001, becomes the int with the same bit pattern.
    int code = static_cast<int>(static_cast<uint32_t>(v));
    // The single result replaces the earlier list, so a following expect results compares against
    // one value.
    m_lastResults = {w[0] == "key" ? m_session->Keyput(code) : m_session->MouseClick(code)};
    return true;
}

bool CEmulHarness::CmdPrint(const Words&, std::ostream& out, std::string*)
{
    Print(out);
    return true;
}

bool CEmulHarness::CmdExpect(const Words& w, std::ostream&, std::string* error)
{
    const std::string what = w.size() > 1 ? w[1] : "";
    for (const auto& e : s_expectations) {
        if (what != e.name)
            continue;
        // The count includes the words expect and the check's name, so a row check needs exactly
        // 4. Since it is enforced here, the checks can index w[2] and w[3] without testing the
        // size.
        if (e.words && w.size() != e.words)
            break;
        if ((this->*e.check)(w, error))
            return true;
        *error = "expect " + *error;
        return false;
    }
    *error = "expect malformed: " + what;
    return false;
}

namespace {

// Both texts are escaped in the message, so control bytes and trailing blanks show up in the
// failure list.
bool Same(const std::string& label, const std::string& got, const std::string& want, std::string* error)
{
    if (got == want)
        return true;
    *error = label + ": got \"" + CEmulHarness::Escape(got) + "\", want \"" + CEmulHarness::Escape(want) + "\"";
    return false;
}

bool SameNumber(const std::string& label, long got, long want, std::string* error)
{
    if (got == want)
        return true;
    *error = label + ": got " + std::to_string(got) + ", want " + std::to_string(want);
    return false;
}

// Text made only of blanks has no last non-blank, which gives npos and an empty result.
std::string TrimRight(std::string text)
{
    size_t end = text.find_last_not_of(' ');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

} // namespace

bool CEmulHarness::ExpectRow(const Words& w, std::string* error)
{
    long row = 0;
    std::string text;
    if (!ParseInt(w[2], &row) || !QuotedBytes(w[3], &text))
        return Malformed(w, error);
    // Only the wanted text is trimmed, so the comparison relies on RowText returning the row
    // without its trailing blanks.
    return Same("row " + w[2], m_session->RowText(static_cast<int>(row)), TrimRight(text), error);
}

bool CEmulHarness::ExpectStatusAt(const Words& w, std::string* error)
{
    long col = 0;
    std::string text;
    if (!ParseInt(w[2], &col) || !QuotedBytes(w[3], &text))
        return Malformed(w, error);
    // The status row is the last row of the cells, so column 0 is the cell at m_nCells - LINE_LEN.
    // As many cells are read as the wanted text has bytes, and blanks count here, unlike in a row
    // check.
    int start = m_session->m_nCells - LINE_LEN + static_cast<int>(col);
    std::string got;
    for (size_t i = 0; i < text.size(); ++i)
        got += static_cast<char>(m_session->Character(start + static_cast<int>(i)) & 0xFF);
    return Same("status_at " + w[2], got, text, error);
}

bool CEmulHarness::ExpectCursor(const Words& w, std::string* error)
{
    long cell = 0;
    if (!ParseInt(w[2], &cell))
        return Malformed(w, error);
    // The cursor is a single cell index, row * LINE_LEN + column, not a pair.
    return SameNumber("cursor", m_session->m_iCursor, cell, error);
}

bool CEmulHarness::ExpectDevice(const Words& w, std::string* error)
{
    std::string text;
    if (!QuotedBytes(w[2], &text))
        return Malformed(w, error);
    // substr throws if the offset is beyond the end, so m_device must not be shortened between a
    // device check and the next one in the same session.
    std::string got = m_session->m_device.substr(m_nDeviceChecked);
    // Advanced before the comparison, so a mismatch is reported once and the next check starts
    // with the bytes written after this one.
    m_nDeviceChecked = m_session->m_device.size();
    return Same("device", got, text, error);
}

// Takes any number of values, read as hex without a prefix. Count and order must both match; with
// no values given, the last results must be empty.
bool CEmulHarness::ExpectResults(const Words& w, std::string* error)
{
    std::vector<int> want;
    for (size_t i = 2; i < w.size(); ++i) {
        long v = 0;
        if (!ParseInt("0x" + w[i], &v))
            return Malformed(w, error);
        want.push_back(static_cast<int>(v));
    }
    if (want == m_lastResults)
        return true;
    *error = "results: got";
    for (int r : m_lastResults) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %02X", r);
        *error += hex;
    }
    return false;
}

bool CEmulHarness::ExpectAttr(const Words& w, std::string* error)
{
    long cell = 0;
    long attr = 0;
    if (!ParseInt(w[2], &cell) || !ParseInt(w[3], &attr))
        return Malformed(w, error);
    // Negative cells count back from the end: -1 is m_nCells - 1, the last cell of the status row.
    int index = cell < 0 ? m_session->m_nCells + static_cast<int>(cell) : static_cast<int>(cell);
    return SameNumber("attr " + w[2], m_session->Attribute(index), attr, error);
}

bool CEmulHarness::ExpectBell(const Words& w, std::string* error)
{
    long bell = 0;
    if (!ParseInt(w[2], &bell))
        return Malformed(w, error);
    return SameNumber("bell", m_session->m_bBell, bell, error);
}

bool CEmulHarness::ExpectLine(const Words& w, std::string* error)
{
    long n = 0;
    std::string text;
    if (!ParseInt(w[2], &n) || !QuotedBytes(w[3], &text))
        return Malformed(w, error);
    const auto& lines = m_session->m_lines;
    // A missing line is compared as the text (none), so a case can state that line n has not ended
    // yet by expecting exactly that.
    std::string got = n >= 0 && static_cast<size_t>(n) < lines.size() ? lines[static_cast<size_t>(n)] : "(none)";
    return Same("line " + w[2], got, text, error);
}

bool CEmulHarness::ExpectError(const Words& w, std::string* error)
{
    std::string text;
    if (!QuotedBytes(w[2], &text))
        return Malformed(w, error);
    return Same("error", m_session->m_strErrorText, text, error);
}

// Gives the checks one message for unusable arguments. CmdExpect puts "expect " in front, so the
// failure reads, for example, "expect malformed: row".
bool CEmulHarness::Malformed(const Words& w, std::string* error)
{
    *error = "malformed: " + w[1];
    return false;
}

void CEmulHarness::Print(std::ostream& out) const
{
    if (!m_session) {
        out << "(no session)\n";
        return;
    }
    const CHarnessSession& s = *m_session;
    int rows = s.RowCount();
    // Stops before the last row, which is printed separately as the status row even when it is
    // blank.
    for (int row = 0; row < rows - 1; ++row) {
        std::string text = s.RowText(row);
        if (!text.empty()) {
            char head[16];
            std::snprintf(head, sizeof head, "%2d|", row);
            out << head << Escape(text) << "\n";
        }
    }
    out << "cursor " << s.m_iCursor << " (row " << s.m_iCursor / LINE_LEN << ", col "
        << s.m_iCursor % LINE_LEN << ")\n";
    out << "status|" << Escape(s.RowText(rows - 1)) << "\n";
    // Attribute runs, row by row, for rows whose attributes are not all the default.
    for (int row = 0; row < rows; ++row) {
        std::string runs;
        bool plain = true;
        int start = 0;
        // Runs one past the last column so that the final run is closed too. If the attribute
        // changes at column 10, the run 0-9 is written and the next starts at 10.
        for (int col = 1; col <= LINE_LEN; ++col) {
            int cell = row * LINE_LEN;
            // The column test must come first: at col == LINE_LEN, cell + col belongs to the next
            // row, or lies past the last cell on the status row.
            if (col == LINE_LEN || s.Attribute(cell + col) != s.Attribute(cell + start)) {
                uint16_t a = s.Attribute(cell + start);
                if (a != s.m_wDefaultAttr)
                    plain = false;
                char run[32];
                std::snprintf(run, sizeof run, " %d-%d:%02X", start, col - 1, a);
                runs += run;
                start = col;
            }
        }
        // A row in one uniform attribute is still printed when that attribute is not the default.
        if (!plain)
            out << "attr " << (row == rows - 1 ? std::string("status") : std::to_string(row)) << runs << "\n";
    }
    // Prints all device bytes the session holds, whatever earlier device checks have covered, and
    // leaves the check offset alone.
    out << "device \"" << Escape(s.m_device) << "\"\n";
}
