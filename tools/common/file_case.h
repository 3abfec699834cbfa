#pragma once
// Finding a file by a name written in another letter case: the tools name
// "KVServer.dat" or "KvServer.Log" where this system writes "kvserver.dat"
// and "kvserver.log".
#include <string>

namespace kvn::tools {

// `folder` joined with `name` when that file exists; else the entry of
// `folder` whose name equals `name` ignoring letter case (the first in name
// order); else false. An empty folder is the current directory.
bool FindFileIgnoringCase(const std::string& folder, const std::string& name, std::string& path);

// The same for a path: its last part is looked up ignoring case.
bool FindPathIgnoringCase(const std::string& path, std::string& found);

} // namespace kvn::tools
