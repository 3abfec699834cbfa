#pragma once
// Capability strings of a terminfo entry, as tput prints them: the reference
// our emulators are compared with (the terminfo database is none of ours).
#include <string>
#include <vector>

namespace kvn::harness {

// The bytes `tput -T <entry> <capability> <params...>` writes; false when
// tput is missing, the entry is unknown or it has no such capability.
bool TerminfoString(const std::string& entry, const std::string& capability, const std::vector<int>& params,
                    std::string* bytes);

} // namespace kvn::harness
