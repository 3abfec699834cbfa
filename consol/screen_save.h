#pragma once
// Saving a console's screen as a text file: one line per row, one byte per
// cell (the cell's OEM character in the ANSI code page, a hidden cell and a
// control character a blank), rows separated by CR LF with none after the
// last. Files go into the save directory, one process-wide folder shared by
// every console under a lock, made when it is missing.
#include <cstdint>
#include <string>
#include <string_view>

class CHostSessionDoc;

namespace kvn::consol {

// The generated file name: name (or the title when name is empty) with each
// blank, "#", "%", ":", ";", "/" and "\" turned into "_", then "_", the tick
// count in decimal and ".txt".
std::string GenerateSaveFileName(std::string_view name, std::string_view title, uint64_t tick);

// The document title: the session name, " on " and the server name.
std::string DocumentTitle(std::string_view sessionName, std::string_view serverName);

// Milliseconds of a steady clock (the tick count of generated names).
uint64_t TickCount();

// The file's bytes for the document's rows and columns (empty without a
// buffer).
std::string ScreenFileBytes(const CHostSessionDoc& doc);

// Writes bytes to path, creating or replacing the file; on failure the
// partly written file is removed and error holds the reason.
bool WriteScreenFile(const std::string& path, std::string_view bytes, std::string& error);

// The process-wide save directory.
void SetSaveDirectory(const std::string& directory);
std::string GetSaveDirectory();
// Save As: the chosen file's folder (the text before its last "/") becomes
// the save directory; a name without a folder leaves it unchanged.
void TakeSaveDirectoryFrom(const std::string& path);

// File Save: writes the document under a generated name (from the title)
// into the save directory, making the folder when it is missing. Returns
// the path written, or an empty text with error set (logged).
std::string SaveScreen(const CHostSessionDoc& doc, std::string_view title, uint64_t tick, std::string& error);
// Save As to a chosen path: the folder becomes the save directory, then
// the file is written as File Save writes it.
bool SaveScreenAs(const CHostSessionDoc& doc, const std::string& path, std::string& error);

} // namespace kvn::consol
