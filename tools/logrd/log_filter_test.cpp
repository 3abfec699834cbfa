// The filter over the log line layout: type boxes, the four keys and their
// pairs, the line prefix, CR LF ends, and a log written by the log engine.
#include "log/log_test_dir.h"
#include "tools/logrd/log_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace kvn::logrd;

namespace {

// A log line: 22 characters of stamp, the level letter, then the text.
std::string L(char letter, const std::string& text) {
    // The stamp fills indexes 0 to 21, so the letter lands on kLevelOffset; with a stamp of
    // another length the type cases would test the wrong character.
    return "12/15/2026 01:02:03.45" + std::string(1, letter) + "   7 [ CX::Run ] " + text;
}

FilterOptions Errors() {
    FilterOptions o;
    // Index 1 is 'E' in kTypeLetters.
    o.types[1] = true;
    return o;
}

// Several option sets are copies of earlier ones, so a change to one reaches those built from it:
// anyPairOr holds msgid and 42 through anyPairAnd.
TEST(LogFilter, LinesChosenByTypeAndKeys) {
    FilterOptions errSocket = Errors();
    errSocket.k0 = "socket";
    FilterOptions anyMsgid;
    anyMsgid.any = true;
    anyMsgid.k1 = "msgid";
    FilterOptions anyPairAnd = anyMsgid;
    anyPairAnd.k2 = "42";
    FilterOptions anyPairOr = anyPairAnd;
    anyPairOr.firstPairAnd = false;
    FilterOptions k3Or = Errors();
    k3Or.k1 = "msgid"; // Any unchecked: K1 takes no part
    k3Or.k3 = "beta";
    k3Or.secondPairAnd = false;
    FilterOptions k3And = k3Or;
    // With Any unchecked the first pair gives false, and false AND beta stays false, so only the
    // type boxes can still choose a line.
    k3And.secondPairAnd = true;
    // With all eight boxes on, a letter outside kTypeLetters, such as T or V, must still be
    // refused.
    FilterOptions allTypes;
    for (bool& t : allTypes.types) t = true;

    // The cut lines sit on both sides of the length check: 22 characters end at index 21 and have
    // no letter, 23 hold it at index 22. The bare msgid line has five characters and passes
    // because the keys are tried before that check.
    const struct {
        const char* name;
        FilterOptions options;
        std::string line;
        bool chosen;
    } cases[] = {
        {"error line", Errors(), L('E', "x"), true},
        {"info line", Errors(), L('I', "x"), false},
        {"22 characters", Errors(), L('E', "").substr(0, 22), false},
        {"23 characters", Errors(), L('E', "").substr(0, 23), true},
        {"error with socket", errSocket, L('E', "socket closed"), true},
        {"error without socket", errSocket, L('E', "pipe closed"), false},
        {"warning with socket", errSocket, L('W', "socket closed"), false},
        {"case-sensitive key", errSocket, L('E', "Socket closed"), false},
        {"any: msgid on T", anyMsgid, L('T', "msgid=3"), true},
        {"any: msgid in short line", anyMsgid, "msgid", true},
        {"any: no msgid", anyMsgid, L('E', "x"), false},
        {"any and: both", anyPairAnd, L('I', "msgid 42"), true},
        {"any and: one", anyPairAnd, L('I', "msgid 41"), false},
        {"any or: second only", anyPairOr, L('I', "id 42"), true},
        {"k3 or: added", k3Or, L('I', "beta"), true},
        {"k3 or: types stay", k3Or, L('E', "alpha"), true},
        {"k3 and: not added", k3And, L('I', "beta"), false},
        {"k3 and: types stay", k3And, L('E', "alpha"), true},
        {"T, V, U never by type", allTypes, L('T', "x"), false},
        {"V never by type", allTypes, L('V', "x"), false},
        {"S by type", allTypes, L('S', "x"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LineChosen(c.line, c.options), c.chosen);
    }
}

// Four digits are a minimum width, not a limit, and KeyText strips only the front: the blank after
// socket stays part of the key.
TEST(LogFilter, PrefixAndKeyText) {
    EXPECT_EQ(OutputPrefix(42), "#0042: ");
    EXPECT_EQ(OutputPrefix(12345), "#12345: ");
    EXPECT_EQ(KeyText("  \t socket "), "socket ");
    EXPECT_EQ(HeaderLine("a.log"), "[KvLogRd] Original File : a.log");
}

// Runs the filter over `text` through temporary files.
std::string FilterText(const std::string& text, const FilterOptions& o, FilterCounts& counts) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    // FilterLines reads from the current position, which is the end after the write; out needs the
    // same step before it is read back.
    std::rewind(in);
    counts = FilterLines(in, out, o);
    std::rewind(out);
    std::string result;
    // c is an int so that a byte of 0xFF is not taken for EOF.
    for (int c; (c = std::fgetc(out)) != EOF;) result.push_back(static_cast<char>(c));
    std::fclose(in);
    std::fclose(out);
    return result;
}

// The input is long enough for a five-digit number. Numbers count input lines, refused ones
// included: the second hit is the second line out but is numbered 12345.
TEST(LogFilter, CrLfDroppedBeforeMeasuringAndWrittenBack) {
    std::string text;
    for (int i = 1; i <= 12345; ++i) {
        if (i == 42 || i == 12345) {
            text += L('E', "hit " + std::to_string(i)) + "\r\n";
        } else if (i == 43) {
            // 22 characters and a CR: the CR is not the letter.
            text += L('E', "").substr(0, 22) + "\r\n";
        } else {
            text += L('I', "line") + "\r\n";
        }
    }
    FilterCounts counts;
    const std::string out = FilterText(text, Errors(), counts);
    EXPECT_EQ(counts.linesIn, 12345);
    EXPECT_EQ(counts.linesOut, 2);
    EXPECT_EQ(out, "#0042: " + L('E', "hit 42") + "\r\n#12345: " + L('E', "hit 12345") + "\r\n");
    // A last line without an end is still read.
    EXPECT_EQ(FilterText(L('E', "last"), Errors(), counts), "#0001: " + L('E', "last") + "\r\n");
}

class LogEngineFilter : public LogDirTest {};

TEST_F(LogEngineFilter, LogWrittenByTheEngineIsFiltered) {
    InstallLog(LOGKIND_SERVER, "../logs/engine.log", LOG_INITIAL_THRESHOLD);
    {
        KVN_TRACE(TRACE_MASK_HOST, "CEngine::Run");
        KVN_LOG(LOG_INFO, "starting msgid 1");
        KVN_LOG(LOG_ERROR, "socket failed");
        KVN_LOG(LOG_WARNING, "socket slow");
        KVN_LOG(LOG_ERROR, "pipe failed");
    }
    CloseLogFiles();
    FILE* in = std::fopen("../logs/engine.log", "rb");
    ASSERT_NE(in, nullptr);
    std::string text;
    for (int c; (c = std::fgetc(in)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(in);
    // Of the four messages only one has both the letter E and the key: socket slow is a warning,
    // and pipe failed lacks socket.
    FilterOptions o = Errors();
    o.k0 = "socket";
    FilterCounts counts;
    const std::string out = FilterText(text, o, counts);
    ASSERT_EQ(counts.linesOut, 1) << text;
    EXPECT_EQ(out.rfind("#000", 0), 0u);
    EXPECT_NE(out.find("E"), std::string::npos);
    // Thirteen characters of text and two of line end make the 15.
    EXPECT_EQ(out.substr(out.size() - 15), "socket failed\r\n");
    // A CR kept from the input would stand right before the one written back.
    EXPECT_EQ(out.find("\r\r"), std::string::npos);
}

} // namespace
