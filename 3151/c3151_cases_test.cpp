// Runs the 3151 cases through the harness and checks that feeding the host
// bytes of every case in blocks of 1, 7 or 4096 bytes gives the same result.
#include "tools/emulharness/case_checks.h"

namespace {

const std::vector<std::string> kCases = {
    "3151_replies.txt", "3151_addressing.txt", "3151_block.txt",
    "3151_types.txt",   "3151_keys.txt",       "3151_hostmessage.txt",
};

// The session hook records the cursor after each fed block, so a session
// whose host asks for the cursor address (ESC 5) is fed line by line.
bool AsksForTheCursor(const kvn::harness::CaseSegment& segment)
{
    for (const std::string& bytes : segment.hostLines)
        if (bytes.find("\x1b" "5") != std::string::npos)
            return true;
    return false;
}

TEST(C3151Cases, RunThroughTheHarness)
{
    kvn::harness::ExpectCasesPass(KVN_PLUGIN_DIR, KVN_3151_TESTDATA, kCases);
}

TEST(C3151Cases, SameScreenWhateverTheBlockSize)
{
    kvn::harness::ExpectSameScreenWhateverTheBlockSize(KVN_PLUGIN_DIR, "Kv3151.dll", KVN_3151_TESTDATA, kCases,
                                                       &AsksForTheCursor);
}

} // namespace
