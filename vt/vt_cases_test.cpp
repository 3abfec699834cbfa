// Runs the VT cases through the harness and checks that feeding the host
// bytes of every case in blocks of 1, 7 or 4096 bytes gives the same screen.
#include "tools/emulharness/case_checks.h"

namespace {

const std::vector<std::string> kCases = {
    "vt_cursor.txt", "vt_wrap.txt", "vt_erase.txt", "vt_scroll.txt", "vt_tall.txt", "vt_charset.txt", "vt_replies.txt", "vt_ignored.txt", "vt_pages.txt", "vt_keys.txt"
};

TEST(VtCases, RunThroughTheHarness)
{
    kvn::harness::ExpectCasesPass(KVN_PLUGIN_DIR, KVN_VT_TESTDATA, kCases);
}

TEST(VtCases, SameScreenWhateverTheBlockSize)
{
    kvn::harness::ExpectSameScreenWhateverTheBlockSize(KVN_PLUGIN_DIR, "kvvt", KVN_VT_TESTDATA, kCases);
}

} // namespace
