/*
 * Tests the connection handler's base class and the free helpers beside it. Results are checked
 * directly, and the log lines through a LogCapture that is created before the call that writes
 * them. The editor test changes the process's environment and puts it back at the end.
 */
#include "basui/comm_handler.h"
#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kvn_test::LogCapture;

TEST(CommHandler, NewHandlerWritesBothStatesOff)
{
    // Must exist before the handler, because the constructor already writes the two lines looked
    // for below.
    LogCapture log;
    CCommHandler handler;
    EXPECT_FALSE(handler.GetCompressionState());
    EXPECT_FALSE(handler.GetDecompressionState());
    EXPECT_TRUE(log.Has("New compression state: 0"));
    EXPECT_TRUE(log.Has("New decompression state: 0"));
    EXPECT_FALSE(handler.PostExtendedMessageToHandler(0x1400, nullptr));
    EXPECT_FALSE(handler.PostImmediateMessageToHandler(0x1400, 1, 2));
    EXPECT_TRUE(handler.SetCompressionState(true));
    EXPECT_TRUE(handler.GetCompressionState());
    EXPECT_FALSE(handler.WaitStartEvent(0));
    handler.SetStartEvent();
    EXPECT_TRUE(handler.WaitStartEvent(0));
    EXPECT_TRUE(handler.WaitStartEvent(0)); // manual reset: stays set
    handler.ResetStartEvent();
    EXPECT_FALSE(handler.WaitStartEvent(0));
}

TEST(CommHandler, DottedDecimal)
{
    struct Case {
        const char* text;
        bool dotted;
    };
    const Case cases[] = {
        {"10.1.2.3", true},   {"300.1.2.3", true}, {"10.1.2", false},     {"10.1.2.3.4", false},
        {"host.example", false}, {"10..1.2.3", true}, {"", false},       {"1234", false},
        {"10.1.2.3a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDottedDecimal(c.text), c.dotted) << c.text;
    EXPECT_FALSE(IsDottedDecimal("1." + std::string(61, '0') + ".2.3")); // 64 characters

    std::string address;
    ASSERT_TRUE(MakeDottedDecimal("127.0.0.1", address));
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_TRUE(MakeDottedDecimal("localhost", address));
    // Only the start is compared, as localhost may resolve to any address in the loopback range.
    EXPECT_EQ(address.rfind("127.", 0), 0u);
    LogCapture log;
    EXPECT_FALSE(MakeDottedDecimal("", address));
    EXPECT_TRUE(log.Has("gethostbyname failed for hostname: , rc: "));
}

TEST(CommHandler, ClientTypeNames)
{
    // "before" is the text set ahead of each call, so the rows for 0 and 6 expect it to be left
    // alone. The log checks then tell the two apart: 6 is reported, 0 is not.
    const std::pair<int32_t, const char*> cases[] = {
        {1, "Modem"}, {2, "Serial"}, {3, "TCP/IP"}, {4, "Local"}, {5, "Telnet"}, {0, "before"}, {6, "before"},
    };
    LogCapture log;
    for (const auto& [type, name] : cases) {
        std::string text = "before";
        EXPECT_TRUE(ConvertClientType(type, text));
        EXPECT_EQ(text, name) << type;
    }
    EXPECT_TRUE(log.Has("Unknown client type value received: 6"));
    EXPECT_FALSE(log.Has("Unknown client type value received: 0"));
}

TEST(CommHandler, EditorGetsTheFileAsOneArgument)
{
    const char* visual = std::getenv("VISUAL");
    const char* editor = std::getenv("EDITOR");
    // Copied, because the pointers from getenv may no longer hold the old values once setenv has
    // run. Afterwards the pointers serve only to tell whether a variable was set.
    const std::string savedVisual = visual ? visual : "";
    const std::string savedEditor = editor ? editor : "";

    ::setenv("VISUAL", "myed  -w", 1);
    ::setenv("EDITOR", "other", 1);
    // The two blanks in VISUAL separate words and add no empty one. The path stays a single
    // argument in spite of its blanks and semicolon.
    EXPECT_EQ(EditorCommand("/logs/kv server.log; rm -rf x"),
              (std::vector<std::string>{"myed", "-w", "/logs/kv server.log; rm -rf x"}));
    ::unsetenv("VISUAL");
    EXPECT_EQ(EditorCommand("a.log"), (std::vector<std::string>{"other", "a.log"}));
    ::setenv("EDITOR", "", 1);
    // An empty EDITOR counts as unset, which leads to xdg-open, and the leading "-" gets "./" in
    // front.
    EXPECT_EQ(EditorCommand("-rf"), (std::vector<std::string>{"xdg-open", "./-rf"}));

    // A start that fails is logged; the result is true all the same.
    LogCapture log;
    ::setenv("EDITOR", "/nonexistent/kvn-editor", 1);
    EXPECT_TRUE(LaunchNotepadProcess("/tmp/x.log"));
    EXPECT_TRUE(log.Has("Notepad to be executed for log file: /tmp/x.log"));
    EXPECT_TRUE(log.Has("Failed to start editor /nonexistent/kvn-editor"));
    // Asked whether it started: no, and which program did not.
    std::string program;
    EXPECT_FALSE(StartEditorProcess("/tmp/x.log", &program));
    EXPECT_EQ(program, "/nonexistent/kvn-editor");

    // VISUAL needs no else branch, since it was already unset above; EDITOR still holds a test
    // value and must be removed if it was not set before.
    if (visual)
        ::setenv("VISUAL", savedVisual.c_str(), 1);
    if (editor)
        ::setenv("EDITOR", savedEditor.c_str(), 1);
    else
        ::unsetenv("EDITOR");
}

} // namespace
