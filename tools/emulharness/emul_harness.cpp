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
        if (line[i] == '#')
            break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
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

bool ParseInt(const std::string& text, long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    *value = std::strtol(text.c_str(), &end, 0);
    return end && *end == '\0';
}

bool QuotedBytes(const std::string& word, std::string* bytes)
{
    return IsQuoted(word) && CEmulHarness::Unescape(word.substr(1), bytes);
}

} // namespace

CEmulHarness::CEmulHarness(std::string pluginDir)
    : m_loader(std::move(pluginDir), s_pLogFile, &m_profile, &m_os)
{
}

CEmulHarness::~CEmulHarness()
{
    m_session.reset(); // the emulator object goes before its library
}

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
            if (i + 2 >= text.size())
                return false;
            std::string hex = text.substr(i + 1, 2);
            long v = 0;
            if (hex.size() != 2 || !ParseInt("0x" + hex, &v))
                return false;
            *bytes += static_cast<char>(v);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string CEmulHarness::Escape(const std::string& bytes)
{
    std::string out;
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

bool CEmulHarness::RunCase(const std::string& text, std::ostream& out, std::vector<std::string>* failures)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string error;
        if (!RunLine(line, out, &error)) {
            failures->push_back("line " + std::to_string(number) + ": " + error);
            ok = false;
            if (!m_session && error.rfind("expect", 0) != 0)
                break; // nothing more can run
        }
    }
    return ok;
}

bool CEmulHarness::RunLine(const std::string& line, std::ostream& out, std::string* error)
{
    std::vector<std::string> w;
    if (!SplitWords(line, &w)) {
        *error = "unclosed quote";
        return false;
    }
    if (w.empty())
        return true;
    const std::string& cmd = w[0];
    if (cmd == "plugin") {
        const CEmulLibraryInfo* info = w.size() == 2 ? CEmul2Loader::FindLibrary(w[1]) : nullptr;
        if (!info || !m_loader.Load(*info)) {
            *error = "cannot load plug-in " + (w.size() > 1 ? w[1] : std::string());
            return false;
        }
        m_pEntries = m_loader.Entries(info->nBit);
        return true;
    }
    if (cmd == "session") {
        if (!m_pEntries) {
            *error = "session before plugin";
            return false;
        }
        long kind = EMUL_KIND_SERIAL, type = EMUL_TYPE_GLASS, rows = 25, port = 0, autolf = -1;
        std::string host, name = "S1";
        bool mc = false;
        for (size_t i = 1; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            std::string key = w[i].substr(0, eq);
            std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
            bool good = true;
            if (key == "kind") good = ParseInt(value, &kind);
            else if (key == "type") good = ParseInt(value, &type);
            else if (key == "rows") good = ParseInt(value, &rows) && rows >= 3 && rows <= 100;
            else if (key == "port") good = ParseInt(value, &port);
            else if (key == "autolf") good = ParseInt(value, &autolf);
            else if (key == "host") host = value;
            else if (key == "name") name = value;
            else if (key == "new") mc = value == "mc";
            else if (key == "journal") m_profile.m_journalSessions.push_back(name);
            else good = false;
            if (!good) {
                *error = "bad session setting " + w[i];
                return false;
            }
        }
        m_session.reset();
        m_session = std::make_unique<CHarnessSession>(static_cast<int>(kind), static_cast<int>(type),
                                                      static_cast<int>(rows));
        m_session->m_strSessionName = name;
        m_session->m_nDevicePort = static_cast<int>(port);
        std::snprintf(m_session->m_chHostName, sizeof m_session->m_chHostName, "%s", host.c_str());
        if (autolf >= 0)
            m_session->m_bAutoLineFeed = static_cast<uint8_t>(autolf);
        m_nDeviceChecked = 0;
        m_lastResults.clear();
        if (!m_session->Bind(*m_pEntries, mc)) {
            *error = "the plug-in did not create its emulator object";
            m_session.reset();
            return false;
        }
        return true;
    }
    if (!m_session) {
        *error = cmd + " before session";
        return false;
    }
    if (cmd == "host" || cmd == "hosthex") {
        std::string bytes;
        for (size_t i = 1; i < w.size(); ++i) {
            long v = 0;
            std::string part;
            if (cmd == "host" && QuotedBytes(w[i], &part)) {
                bytes += part;
            } else if (cmd == "hosthex" && ParseInt("0x" + w[i], &v) && v >= 0 && v <= 255) {
                bytes += static_cast<char>(v);
            } else {
                *error = "bad host bytes " + w[i];
                return false;
            }
        }
        m_lastResults = m_session->Feed(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return true;
    }
    if (cmd == "key" || cmd == "click") {
        long v = 0;
        if (w.size() != 2 || !ParseInt(w[1], &v)) {
            *error = "bad " + cmd;
            return false;
        }
        int code = static_cast<int>(static_cast<uint32_t>(v));
        m_lastResults = {cmd == "key" ? m_session->Keyput(code) : m_session->MouseClick(code)};
        return true;
    }
    if (cmd == "print") {
        Print(out);
        return true;
    }
    if (cmd == "expect") {
        bool ok = Expect(w, error);
        if (!ok)
            *error = "expect " + *error;
        return ok;
    }
    *error = "unknown command " + cmd;
    return false;
}

bool CEmulHarness::Expect(const std::vector<std::string>& w, std::string* error)
{
    CHarnessSession& s = *m_session;
    const std::string what = w.size() > 1 ? w[1] : "";
    long n = 0;
    std::string text;
    if (what == "row" && w.size() == 4 && ParseInt(w[2], &n) && QuotedBytes(w[3], &text)) {
        std::string actual = s.RowText(static_cast<int>(n));
        size_t end = text.find_last_not_of(' ');
        text.resize(end == std::string::npos ? 0 : end + 1);
        if (actual != text) {
            *error = "row " + w[2] + ": got \"" + Escape(actual) + "\", want \"" + Escape(text) + "\"";
            return false;
        }
        return true;
    }
    if (what == "status_at" && w.size() == 4 && ParseInt(w[2], &n) && QuotedBytes(w[3], &text)) {
        int start = s.m_nCells - LINE_LEN + static_cast<int>(n);
        std::string actual;
        for (size_t i = 0; i < text.size(); ++i)
            actual += static_cast<char>(s.Character(start + static_cast<int>(i)) & 0xFF);
        if (actual != text) {
            *error = "status_at " + w[2] + ": got \"" + Escape(actual) + "\", want \"" + Escape(text) + "\"";
            return false;
        }
        return true;
    }
    if (what == "cursor" && w.size() == 3 && ParseInt(w[2], &n)) {
        if (s.m_iCursor != n) {
            *error = "cursor: got " + std::to_string(s.m_iCursor) + ", want " + w[2];
            return false;
        }
        return true;
    }
    if (what == "device" && w.size() == 3 && QuotedBytes(w[2], &text)) {
        std::string actual = s.m_device.substr(m_nDeviceChecked);
        m_nDeviceChecked = s.m_device.size();
        if (actual != text) {
            *error = "device: got \"" + Escape(actual) + "\", want \"" + Escape(text) + "\"";
            return false;
        }
        return true;
    }
    if (what == "results") {
        std::vector<int> want;
        for (size_t i = 2; i < w.size(); ++i) {
            long v = 0;
            if (!ParseInt("0x" + w[i], &v)) {
                *error = "bad result " + w[i];
                return false;
            }
            want.push_back(static_cast<int>(v));
        }
        if (want != m_lastResults) {
            std::string got;
            for (int r : m_lastResults) {
                char hex[16];
                std::snprintf(hex, sizeof hex, " %02X", r);
                got += hex;
            }
            *error = "results: got" + got;
            return false;
        }
        return true;
    }
    long attr = 0;
    if (what == "attr" && w.size() == 4 && ParseInt(w[2], &n) && ParseInt(w[3], &attr)) {
        int cell = n < 0 ? s.m_nCells + static_cast<int>(n) : static_cast<int>(n);
        if (s.Attribute(cell) != attr) {
            *error = "attr " + w[2] + ": got " + std::to_string(s.Attribute(cell)) + ", want " + w[3];
            return false;
        }
        return true;
    }
    if (what == "bell" && w.size() == 3 && ParseInt(w[2], &n)) {
        if (s.m_bBell != n) {
            *error = "bell: got " + std::to_string(s.m_bBell);
            return false;
        }
        return true;
    }
    if (what == "line" && w.size() == 4 && ParseInt(w[2], &n) && QuotedBytes(w[3], &text)) {
        if (n < 0 || static_cast<size_t>(n) >= s.m_lines.size() || s.m_lines[static_cast<size_t>(n)] != text) {
            *error = "line " + w[2] + ": want \"" + Escape(text) + "\"";
            return false;
        }
        return true;
    }
    if (what == "error" && w.size() == 3 && QuotedBytes(w[2], &text)) {
        if (s.m_strErrorText != text) {
            *error = "error: got \"" + Escape(s.m_strErrorText) + "\"";
            return false;
        }
        return true;
    }
    *error = "malformed: " + what;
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
        for (int col = 1; col <= LINE_LEN; ++col) {
            int cell = row * LINE_LEN;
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
        if (!plain)
            out << "attr " << (row == rows - 1 ? std::string("status") : std::to_string(row)) << runs << "\n";
    }
    out << "device \"" << Escape(s.m_device) << "\"\n";
}
