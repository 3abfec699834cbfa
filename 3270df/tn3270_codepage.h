#pragma once
// The translation tables between an EBCDIC code page (CCSID) and the code
// page of the machine, and the 3270 graphic characters. The tables follow
// the published mappings (codepage_data.inc, made from glibc's iconv) with
// the emulator's own rules for controls, blanks and a few characters.
#include <cstdint>

namespace kvn::tn3270 {

enum class CodePageResult {
    Ok,
    UnsupportedEbcdic,  // CCSID 37 was used instead
    UnsupportedMachine, // both tables are zero
};

bool IsSupportedEbcdicPage(int ccsid);
bool IsSupportedMachinePage(int page);

// Fills ebcdicToAcp (host byte -> machine byte) and acpToEbcdic (machine byte
// -> host byte) for the pair.
CodePageResult BuildTranslationTables(int ebcdicPage, int machinePage, uint8_t (&ebcdicToAcp)[256],
                                      uint8_t (&acpToEbcdic)[256]);

// A 3270 graphic or APL byte as a machine character: box-drawing characters
// of 437 and 850, their ASCII look-alikes in 1252, a blank for everything
// else (and for every byte under another machine page).
uint8_t ConvertGraphic(uint8_t byte, int machinePage);

} // namespace kvn::tn3270
