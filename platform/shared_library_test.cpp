/*
 * Runs a table of names through the library name lookup: known names give their installed file in
 * any letter case, others come back unchanged.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

TEST(LibraryFileName, MapsKnownNamesIgnoringCaseAndKeepsOthers)
{
    struct Case {
        const char* name;
        const char* file;
    };
    // "KvRexxZO.DLLx" shows that a known name with one more letter no longer matches.
    const Case cases[] = {
        {"KvRexxZO.DLL", "libkvrexxzo.so"},
        {"kvrexxoo.dll", "libkvrexxzo.so"},
        {"KVRXHMC.DLL", "libkvrxhmc.so"},
        {"kvmodem.dll", "libkvmodem.so"},
        {"TAPI32.DLL", "libkvtelsim.so"},
        {"hwmcawin.dll", "libhwmcawin.so"},
        {"KVALARM.DLL", "libkvalarm.so"},
        {"libother.so", "libother.so"},
        {"KvRexxZO.DLLx", "KvRexxZO.DLLx"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kvn::LibraryFileName(c.name), c.file) << c.name;
}
