#pragma once
// The process's memory map for the memory reports: one log line per run of
// mappings with the same kind, then the totals.
#include <istream>

// Reads /proc/self/maps; false (logged) when it cannot be read.
bool PrintMemoryMap();
// The same over a maps text (one mapping a line, as /proc/<pid>/maps), with
// the page-table size in KB taken from the caller.
bool PrintMemoryMap(std::istream& maps, unsigned pageTablesKb);
