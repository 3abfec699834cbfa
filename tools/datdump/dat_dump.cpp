/*
 * Turns a folder given on the command line into a readable report on one stream, which also
 * receives every error message. DumpMain picks the input file, lets its size decide whether the
 * format is accepted, and passes it to DumpOld or DumpCurrent; the int they return becomes the
 * exit code, 0 or 1. The older format is unscrambled in memory and printed slot by slot from fixed
 * offsets. The current format is first written out as a plain image, then loaded through the
 * configuration classes, and its report starts only when both files have loaded.
 */
#include "tools/datdump/dat_dump.h"

#include "acp/acp.h"
#include "config/file_image.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "tools/common/file_case.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

namespace kvn::datdump {
namespace {

const char* const kUsage =
    "kvdatdump: a readable report of the configuration files of a folder.\n"
    "usage:----------------------------------------------------------------\n"
    "kvdatdump [-?] folder\n"
    "    -? = This help text\n"
    "folder = the folder holding KVServer.dat and KVUser.DAT (an installation's\n"
    "         <base>/config), or KORVANED.DAT of the older version\n"
    "\n"
    "The report goes to standard output; the unscrambled image of KVServer.dat\n"
    "is written as KVServer.TXT beside the files. Passwords are not printed.\n";

// Sizes match exactly, with no ranges: 75955 is JX280, while 75956 is in no row and so counts as
// KV100.
const struct {
    uint64_t size;
    const char* version;
} kVersions[] = {
    {6042, "JX100"},  {6294, "JX150"},  {20000, "JX200"}, {20400, "JX240"}, {20500, "JX241"},
    {21100, "JX245"}, {25200, "JX250"}, {52800, "JX260"}, {55500, "JX270"}, {75955, "JX280"},
};

// Label, then exactly `width` characters of the slot.
void DumpPrintField(FILE* out, const char* label, const uint8_t* field, size_t width) {
    std::fputs(label, out);
    std::fwrite(field, 1, width, out);
    std::fputc('\n', out);
}

// Tests only marker positions, not the whole slot. A blank name alone is not enough: with link
// type 'L' at offset 33 the slot counts as used and is printed.
bool SlotEmpty(const uint8_t* s) {
    return s[0] == ' ' && s[25] == ' ' && s[33] == 'D' && s[34] == ' ' && s[74] == 'W' && s[86] == 'N' &&
           s[87] == 'N' && s[88] == 'N' && s[89] == 'N';
}

// Reads the whole file; 0 or the errno of the failure. `opened` tells
// whether the failure came after the file was opened.
int ReadFile(const std::string& path, std::vector<uint8_t>& bytes, bool& opened) {
    opened = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return errno;
    opened = true;
    bytes.clear();
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on failure, so ferror decides. EIO stands in
    // when errno is 0, because a returned 0 means success. errno is taken before fclose can change
    // it.
    const int error = std::ferror(f) ? (errno ? errno : EIO) : 0;
    std::fclose(f);
    return error;
}

// Returns 1, the failing exit code, so callers can report and leave in one statement.
int OpenError(FILE* out, const std::string& path, int error) {
    std::fprintf(out, "Error opening file %s DOS error code %d, cannot continue\n", path.c_str(), error);
    return 1;
}

int DumpOld(const std::string& path, FILE* out) {
    std::vector<uint8_t> image;
    bool opened = false;
    const int error = ReadFile(path, image, opened);
    if (!opened) return OpenError(out, path, error);
    // A longer file is accepted; only one shorter than the fixed image is refused.
    if (error != 0 || image.size() < kOldImageSize) {
        std::fputs("Error reading Korvane KORVANED.DAT file, cannot continue\n", out);
        return 1;
    }
    // Drops bytes after the image, so that exactly 75955 bytes are unscrambled whatever the file's
    // length.
    image.resize(kOldImageSize);
    CAcp::UnscrambleImage(image.data(), image.size());
    DumpOldUserSlots(image, out);
    return 0;
}

int DumpCurrent(const std::string& folder, const std::string& serverPath, FILE* out) {
    std::vector<uint8_t> image;
    bool opened = false;
    int error = ReadFile(serverPath, image, opened);
    if (!opened) return OpenError(out, serverPath, error);
    struct stat st {};
    // Having fewer bytes than the file's size on disk counts as a failed read, even when no error
    // was raised.
    if (error != 0 || ::stat(serverPath.c_str(), &st) != 0 || image.size() < static_cast<uint64_t>(st.st_size)) {
        std::fputs("Error reading Korvane KVSERVER.DAT file, cannot continue\n", out);
        return 1;
    }
    // The plain image beside the file; a plain file is copied unchanged.
    if (IsScrambledConfigImage(image, RuntimeClassOf<CSysCfg>())) {
        CAcp::UnscrambleImage(image.data(), image.size());
    }
    // Relies on folder ending in a separator, which DumpMain ensures.
    const std::string textPath = folder + "KVServer.TXT";
    FILE* text = std::fopen(textPath.c_str(), "wb");
    if (!text) return OpenError(out, textPath, errno);
    const bool written = std::fwrite(image.data(), 1, image.size(), text) == image.size();
    // Buffered data may reach the disk only here, so a full disk can show up at fclose. Closing
    // before either result is tested also releases the file when the write failed.
    const bool closed = std::fclose(text) == 0;
    if (!written || !closed) return OpenError(out, textPath, errno ? errno : EIO);

    std::string userPath;
    if (!kvn::tools::FindFileIgnoringCase(folder, "KVUser.DAT", userPath)) {
        std::fprintf(out, "File : %s could not be found, cannot continue\n", (folder + "KVUser.DAT").c_str());
        return 1;
    }
    std::vector<uint8_t> userImage;
    // This read gives open and read failures their own messages; the loader below is handed the
    // path, not these bytes.
    error = ReadFile(userPath, userImage, opened);
    if (!opened) return OpenError(out, userPath, error);
    if (error != 0) {
        std::fputs("Error reading Korvane KVUser.DAT file, cannot continue\n", out);
        return 1;
    }
    ConfigLoadResult server = LoadServerConfigFile(serverPath);
    // The cast gives null both for an empty root and for a root of another class, so one test
    // covers both. sys points into server.root, so server must outlive it.
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    if (!sys) {
        std::fprintf(out, "%s\n", server.detail.c_str());
        return 1;
    }
    ConfigLoadResult user = LoadUserConfigFile(userPath);
    auto* users = dynamic_cast<CUserCfg*>(user.root.get());
    if (!users) {
        std::fprintf(out, "%s\n", user.detail.c_str());
        return 1;
    }
    // Nothing is reported until both files are loaded, so a damaged user file leaves no half
    // report.
    DumpServerCfg(*sys, *users, out);
    DumpUsers(*users, out);
    return 0;
}

} // namespace

const char* VersionOfSize(uint64_t size) {
    for (const auto& v : kVersions) {
        if (v.size == size) return v.version;
    }
    return "KV100";
}

void DumpOldUserSlots(std::span<const uint8_t> image, FILE* out) {
    std::fputs("Korvane DAT File Version ......", out);
    std::fwrite(image.data(), 1, 3, out);
    std::fputc('\n', out);
    std::fprintf(out, "User Record Slots ...............%d\n", kOldSlotCount);
    for (int i = 0; i < kOldSlotCount; ++i) {
        // The last slot, i = 399, starts at 32268 + 399 * 102 = 72966 and ends at 73068, inside
        // the 75955 bytes the caller must supply.
        const uint8_t* s = image.data() + kOldSlotOffset + static_cast<size_t>(i) * kOldSlotSize;
        // No newline yet: the line ends either with "is not used." or bare.
        std::fprintf(out, "Data for SLOT %d", i + 1);
        if (SlotEmpty(s)) {
            std::fputs(" is not used.\n", out);
            continue;
        }
        std::fputc('\n', out);
        DumpPrintField(out, "    UserName ........................", s, 25);
        std::fprintf(out, "    LinkType ........................%c\n", s[33]);
        // The bytes from offset 34 depend on the link type: a 40 character phone and the terminal
        // type at 74, or a 16 character name followed by a 22 character address at 50.
        if (s[33] == 'D') {
            DumpPrintField(out, "       COM_Link - phone ...............", s + 34, 40);
            std::fprintf(out, "       COM_Link - term_type ...........%c\n", s[74]);
        } else if (s[33] == 'L') {
            DumpPrintField(out, "       LAN_Link - name ................", s + 34, 16);
            DumpPrintField(out, "       LAN_Link - addr ................", s + 50, 22);
        } else {
            std::fputs("       INVALID LinkTYPE (D OR L ONLY)\n", out);
        }
        std::fprintf(out, "    REXX_Access .....................%c\n", s[86]);
        std::fprintf(out, "    Can Disconnect ..................%c\n", s[87]);
        std::fprintf(out, "    Can manually page ...............%c\n", s[88]);
        std::fprintf(out, "    Can update Time of day clock ....%c\n", s[89]);
    }
}

int DumpMain(int argc, const char* const* argv, FILE* out) {
    if (argc == 2 && std::strcmp(argv[1], "-?") == 0) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (argc != 2) {
        std::fputs("Directory location of KORVANED.DAT or KVSERVER.DAT file missing.\n"
                   "Only program argument is the location of the .DAT file.\n",
                   out);
        return 1;
    }
    std::string folder = argv[1];
    // empty() is tested first because back() must not be called on an empty string.
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += '/';
    std::string path;
    bool old = false;
    // Looked for first, so the older format wins when both files are present.
    if (kvn::tools::FindFileIgnoringCase(folder, "KORVANED.DAT", path)) {
        old = true;
    } else if (!kvn::tools::FindFileIgnoringCase(folder, "KVServer.dat", path)) {
        std::fprintf(out, "Directory %s does not contain\nFile : %s, cannot continue!\nFile : %s, cannot continue!\n",
                     folder.c_str(), "KORVANED.DAT", "KVSERVER.DAT");
        return 1;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return OpenError(out, path, errno);
    // Held as std::string so that the comparisons below compare text, not pointers.
    const std::string version = VersionOfSize(static_cast<uint64_t>(st.st_size));
    // KV100 passes too, so a file of unlisted size goes on to the readers, while 6042 bytes
    // (JX100) stops here.
    if (version != "JX280" && version != "KV100") {
        std::fprintf(out, "Selected DAT file is for Korvane OS/2 Version %s\n"
                          "This program only supports Version JX280, cannot continue.\n",
                     version.c_str());
        return 1;
    }
    std::fprintf(out, "Processing DAT file : %s\n", path.c_str());
    if (old) return DumpOld(path, out);
    return DumpCurrent(folder, path, out);
}

} // namespace kvn::datdump
