// Runs the HP cases through the harness and checks that feeding the host
// bytes of every case in blocks of 1, 7 or 4096 bytes gives the same result.
#include "tools/emulharness/case_checks.h"

namespace {

const std::vector<std::string> kCases = {"hp_sequences.txt", "hp_keys.txt", "hp_memory.txt"};

TEST(HpCases, RunThroughTheHarness)
{
    kvn::harness::ExpectCasesPass(KVN_PLUGIN_DIR, KVN_HP_TESTDATA, kCases);
}

TEST(HpCases, SameScreenWhateverTheBlockSize)
{
    kvn::harness::ExpectSameScreenWhateverTheBlockSize(KVN_PLUGIN_DIR, "KvHp.dll", KVN_HP_TESTDATA, kCases);
}

} // namespace
