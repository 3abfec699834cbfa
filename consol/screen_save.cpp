/*
 * Turns a console document's cell grid into text bytes and writes them to disk. SaveScreen builds
 * its path from the shared save directory and a generated name, while SaveScreenAs takes the
 * caller's path and first makes its folder the shared directory. Both end in WriteDocument, which
 * passes the bytes from ScreenFileBytes to WriteScreenFile and logs the outcome. Failures come
 * back as text in the caller's error string. The directory is the one piece of state kept between
 * calls, and it is read and set with s_saveLock held.
 */
#include "consol/screen_save.h"

#include "acp/acp.h"
#include "consol/host_session_doc.h"
#include "log/trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kvn::consol {

namespace {

std::mutex s_saveLock;
// Returns a reference to the shared string itself, so a caller must hold s_saveLock for as long as
// it uses it.
std::string& SaveDirectory()
{
    static std::string directory;
    return directory;
}

} // namespace

std::string GenerateSaveFileName(std::string_view name, std::string_view title, uint64_t tick)
{
    // The replacement runs before the tick and the extension are added. Dots stay, so "../a"
    // becomes ".._a", a plain file name with no folder part.
    std::string out(name.empty() ? title : name);
    for (char& c : out) {
        switch (c) {
        case ' ':
        case '#':
        case '%':
        case ':':
        case ';':
        case '/':
        case '\\': c = '_'; break;
        default: break;
        }
    }
    out += "_";
    out += std::to_string(tick);
    out += ".txt";
    return out;
}

std::string DocumentTitle(std::string_view sessionName, std::string_view serverName)
{
    std::string title(sessionName);
    title += " on ";
    title += serverName;
    return title;
}

uint64_t TickCount()
{
    // A steady clock has no fixed relation to the date, so the number tells saves apart but is no
    // time stamp.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string ScreenFileBytes(const CHostSessionDoc& doc)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::Serialize");
    std::string out;
    if (!doc.HasBuffer())
        return out;
    KVN_LOG(LOG_TRACE, "Storing session window contents");
    KVN_LOG(LOG_TRACE, "m_nRows: %d m_nCols: %d", doc.GetRows(), doc.GetCols());
    std::span<const uint32_t> cells = doc.Cells();
    const uint32_t rows = doc.GetRows();
    const uint32_t cols = doc.GetCols();
    // For 25 x 80 this reserves 25 * 82 = 2050 bytes; the result needs 2048, as the last row has
    // no line break. Widening to size_t keeps the product from wrapping at 32 bits.
    out.reserve(size_t{rows} * (cols + 2));
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            // Cells lie row after row: at 80 columns, row 1, column 2 is index 82. The low byte is
            // the character and the upper 16 bits are the attributes.
            const uint32_t cell = cells[size_t{r} * cols + c];
            // Starting as a blank covers the hidden cell, for which the condition below skips the
            // conversion.
            uint32_t ansi = ' ';
            // A control character has no ANSI form: written as a blank.
            if (!((cell >> 16) & CHostSessionDoc::kAttrHidden) && !CAcp::OEMToAnsi(cell & 0xFF, ansi))
                ansi = ' ';
            out.push_back(static_cast<char>(ansi));
        }
        if (r + 1 < rows)
            out += "\r\n";
    }
    return out;
}

bool WriteScreenFile(const std::string& path, std::string_view bytes, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // An empty text writes 0 of 0 bytes and counts as written, so a document without a buffer
    // yields an empty file and success.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Kept now because fclose may overwrite errno. The close runs even after a short write, to
    // release the handle, and its own result counts because buffered bytes may reach the disk only
    // then.
    const int writeErrno = errno;
    const bool closed = std::fclose(f) == 0;
    if (written && closed)
        return true;
    error = path + ": " + std::strerror(written ? errno : writeErrno);
    // With an error_code the removal does not throw, and error keeps the first cause.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return false;
}

void SetSaveDirectory(const std::string& directory)
{
    std::lock_guard lock(s_saveLock);
    SaveDirectory() = directory;
}

std::string GetSaveDirectory()
{
    // The copy is made while the lock is held, so the caller can use it afterwards without
    // locking.
    std::lock_guard lock(s_saveLock);
    return SaveDirectory();
}

void TakeSaveDirectoryFrom(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    // For "/x.txt" the text before the slash is empty, which SaveScreen treats as no directory, so
    // the root is named outright. "/tmp/a.txt" gives "/tmp".
    SetSaveDirectory(slash == 0 ? std::string("/") : path.substr(0, slash));
}

namespace {

bool WriteDocument(const CHostSessionDoc& doc, const std::string& path, std::string& error)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSave");
    if (WriteScreenFile(path, ScreenFileBytes(doc), error)) {
        KVN_LOG(LOG_PRIORITY, "Session screen saved in: %s", path.c_str());
        return true;
    }
    KVN_LOG(LOG_ERROR, "Session screen save error: %s", error.c_str());
    return false;
}

} // namespace

std::string SaveScreen(const CHostSessionDoc& doc, std::string_view title, uint64_t tick, std::string& error)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSave");
    const std::string directory = GetSaveDirectory();
    if (!directory.empty()) {
        std::error_code ec;
        // Makes missing parent folders too; a folder that already exists is no error.
        std::filesystem::create_directories(directory, ec);
        if (ec) {
            error = directory + ": " + ec.message();
            KVN_LOG(LOG_ERROR, "Session screen save error: %s", error.c_str());
            return {};
        }
    }
    const std::string name = GenerateSaveFileName({}, title, tick);
    // Without a save directory the bare name is used, which resolves against the process's working
    // directory.
    const std::string path = directory.empty() ? name : directory + "/" + name;
    return WriteDocument(doc, path, error) ? path : std::string();
}

bool SaveScreenAs(const CHostSessionDoc& doc, const std::string& path, std::string& error)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSaveAs");
    KVN_LOG(LOG_TRACE, "FileSaveAs dialog completed. File to be saved to: %s", path.c_str());
    // Done before the write, so the shared directory changes even when the write then fails. The
    // folder itself is not created here.
    TakeSaveDirectoryFrom(path);
    return WriteDocument(doc, path, error);
}

} // namespace kvn::consol
