/*
 * These tests check the case harness: the escape rules of its case language, the glass case files
 * that ship as test data, and the wording of its failure reports. Passing cases go through
 * RunCaseFile, while the failing ones are inline scripts given to RunCase, so line numbers in the
 * messages can be checked exactly.
 */
#include "tools/emulharness/emul_harness.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(EmulHarness, UnescapeAndEscape)
{
    std::string bytes;
    ASSERT_TRUE(CEmulHarness::Unescape("a\\r\\n\\x90\\\\\\\"", &bytes));
    EXPECT_EQ(bytes, "a\r\n\x90\\\"");
    // An unknown escape letter and a \x with a single hex digit are both refused rather than
    // copied through.
    EXPECT_FALSE(CEmulHarness::Unescape("bad\\q", &bytes));
    EXPECT_FALSE(CEmulHarness::Unescape("\\x9", &bytes));
    EXPECT_EQ(CEmulHarness::Escape("A\x01\""), "A\\x01\\\"");
}

TEST(EmulHarness, GlassCasesPass)
{
    for (const char* name : {"glass_text.txt", "glass_telnet.txt", "glass_keys.txt", "glass_mc.txt"}) {
        SCOPED_TRACE(name);
        CEmulHarness harness(KVN_PLUGIN_DIR);
        std::ostringstream out;
        std::vector<std::string> failures;
        EXPECT_TRUE(harness.RunCaseFile(std::string(KVN_HARNESS_TESTDATA) + "/" + name, out, &failures));
        for (const auto& f : failures)
            ADD_FAILURE() << f;
    }
}

TEST(EmulHarness, ReportsFailuresAndPrints)
{
    CEmulHarness harness(KVN_PLUGIN_DIR);
    std::ostringstream out;
    std::vector<std::string> failures;
    EXPECT_FALSE(harness.RunCase("plugin kvglass\n"
                                 "session kind=3 host=h port=23\n"
                                 "host \"Q\"\n"
                                 "expect row 2 \"R\"\n"
                                 "bogus\n"
                                 "print\n",
                                 out, &failures));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "line 4: expect row 2: got \"Q\", want \"R\"");
    EXPECT_EQ(failures[1], "line 5: unknown command bogus");
    EXPECT_NE(out.str().find(" 1|Connected to h on port 23\n 2|Q\n"), std::string::npos);
    EXPECT_NE(out.str().find("status|" + std::string(65, ' ') + "Telnet"), std::string::npos);
    // The runs follow the text: 65 blanks fill columns 0-64 and the six letters of Telnet take
    // 65-70.
    EXPECT_NE(out.str().find("attr status 0-64:70 65-70:74 71-79:70"), std::string::npos);

    std::vector<std::string> loadFailures;
    CEmulHarness other(KVN_PLUGIN_DIR);
    EXPECT_FALSE(other.RunCase("plugin nothing\nsession\n", out, &loadFailures));
    EXPECT_EQ(loadFailures.at(0), "line 1: cannot load plug-in nothing");
}

} // namespace
