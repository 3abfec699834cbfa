// Runs the Tandem cases through the harness and checks that feeding the host
// bytes of every case in blocks of 1, 7 or 4096 bytes gives the same result.
#include "tools/emulharness/case_checks.h"

namespace {

const std::vector<std::string> kCases = {"tandem_frames.txt", "tandem_block.txt", "tandem_conversational.txt"};

TEST(TandemCases, RunThroughTheHarness)
{
    kvn::harness::ExpectCasesPass(KVN_PLUGIN_DIR, KVN_TANDEM_TESTDATA, kCases);
}

TEST(TandemCases, SameScreenWhateverTheBlockSize)
{
    kvn::harness::ExpectSameScreenWhateverTheBlockSize(KVN_PLUGIN_DIR, "KvTandem.dll", KVN_TANDEM_TESTDATA, kCases);
}

} // namespace
