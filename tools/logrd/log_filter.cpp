/*
 * Reads a log as a byte stream, line by line, and writes the accepted lines to a second stream
 * behind their input line number. Each line is stripped of its line end and then judged on its
 * own, so only the two counts carry over from line to line. The caller opens, positions and closes
 * both streams.
 */
#include "tools/logrd/log_filter.h"

namespace kvn::logrd {

bool FilterOptions::AnyTypeChecked() const {
    for (bool t : types) {
        if (t) return true;
    }
    return false;
}

bool FilterOptions::TypeChecked(char letter) const {
    for (size_t i = 0; i < 8; ++i) {
        if (kTypeLetters[i] == letter) return types[i];
    }
    return false;
}

std::string KeyText(std::string_view text) {
    size_t start = 0;
    while (start < text.size() &&
           (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n' ||
            text[start] == '\v' || text[start] == '\f')) {
        ++start;
    }
    return std::string(text.substr(start));
}

// A key match wins before the line's length or letter is looked at, so a short line or one of an
// unchecked type can still be copied. k0 narrows the type choice only.
bool LineChosen(std::string_view line, const FilterOptions& o) {
    auto has = [&](const std::string& key) { return line.find(key) != std::string_view::npos; };
    bool keyMatch = false;
    if (o.any && !o.k1.empty()) {
        if (!o.k2.empty()) {
            keyMatch = o.firstPairAnd ? (has(o.k1) && has(o.k2)) : (has(o.k1) || has(o.k2));
        } else {
            keyMatch = has(o.k1);
        }
    }
    // k3 counts even with Any unchecked: keyMatch is then false, so AND adds nothing and OR takes
    // a line holding k3 alone.
    if (!o.k3.empty()) keyMatch = o.secondPairAnd ? (keyMatch && has(o.k3)) : (keyMatch || has(o.k3));
    if (keyMatch) return true;
    if (line.size() <= kLevelOffset) return false;
    if (!o.TypeChecked(line[kLevelOffset])) return false;
    return o.k0.empty() || has(o.k0);
}

std::string OutputPrefix(long lineNumber) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "#%04ld: ", lineNumber);
    return buf;
}

std::string HeaderLine(const std::string& inputName) {
    return "[KvLogRd] Original File : " + inputName;
}

FilterCounts FilterLines(FILE* in, FILE* out, const FilterOptions& options,
                         const std::function<void(long, long)>& progress) {
    FilterCounts counts;
    std::string line;
    int c = 0;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF) {
            more = false;
            // After a final line feed nothing is left to read, so "a\n" counts as one line and
            // "a\nb" as two.
            if (line.empty()) break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++counts.linesIn;
        if (progress && counts.linesIn % 2000 == 0) progress(counts.linesIn, counts.linesOut);
        if (!LineChosen(line, options)) continue;
        const std::string prefix = OutputPrefix(counts.linesIn);
        std::fwrite(prefix.data(), 1, prefix.size(), out);
        std::fwrite(line.data(), 1, line.size(), out);
        std::fwrite("\r\n", 1, 2, out);
        ++counts.linesOut;
    }
    return counts;
}

} // namespace kvn::logrd
