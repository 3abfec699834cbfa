#pragma once
// CKvnProfile: reader of keyword profiles, the read-only settings file of a
// program: one setting a line, a keyword, an optional equals sign and a
// value; "//" starts a comment. The base of the server and client profiles,
// which supply the keyword tables; a plain object (type 5) reads other files
// of the same syntax (keyboard-mapping files) through ReadEntry.
//
// One profile object exists per process, reachable through s_pProfile and
// handed by pointer to the libraries the program loads.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum : int32_t {
    KV_BASE_PROFILE = 1,
    KV_SERVER_PROFILE = 2,
    KV_CLIENT_PROFILE = 3,
    KV_PDI_PROFILE = 4,
    KV_PLAIN_PROFILE = 5,
};

// Last status of a line.
enum : int32_t {
    PROFILE_STATUS_OK = 0,
    PROFILE_STATUS_EOF = -1,
    PROFILE_STATUS_BAD_KEYWORD = -2,
    PROFILE_STATUS_NO_VALUE = -3,
    PROFILE_STATUS_LINE_TOO_LONG = -4,
};

class CKvnProfile {
public:
    static constexpr size_t kLineBufferSize = 256; // at most 255 characters a line

    CKvnProfile();
    virtual ~CKvnProfile();

    CKvnProfile(const CKvnProfile&) = delete;
    CKvnProfile& operator=(const CKvnProfile&) = delete;

    // Creates the process's profile of that type and reads it (2 server,
    // 3 client); 5 makes a plain profile that reads nothing.
    static bool InitProfile(int32_t type);
    static bool DestroyProfile(int32_t type);

    // Reads this profile's file from the configuration folder.
    bool ReadProfile(int32_t type);
    // Reads the file at path with this object's keyword table; typeName is
    // the name used in log lines.
    bool ReadProfileFile(const std::string& path, const char* typeName);

    // Line reading, for this reader and for other files of the same syntax.
    // OpenFile: 0 opened, 2 empty file, 3 open failure or not a regular file,
    // 4 read failure (errno in the last status).
    int OpenFile(const std::string& path);
    void CloseFile();
    // Takes the text to read lines from (OpenFile reads a file into it).
    void LoadText(std::string text);
    // Reads and splits the next line; false only at the end of the file. A
    // line holding no keyword leaves keyword empty.
    bool ReadEntry(std::string& keyword, std::string& value);
    // Reads every remaining line and hands each keyword to assign; counts the
    // total and invalid entries (a line too long counts as invalid).
    void ReadEntries(const std::function<bool(const std::string&, const std::string&)>& assign);

    bool GetKeywordToken(std::string& keyword);
    bool GetValueToken(std::string& value);
    static bool ParseStringValue(const std::string& token, std::string& out);
    static bool ParseIntegerValue(const std::string& token, int32_t& out);

    bool AssignBaseEntry(const std::string& keyword, const std::string& value);
    virtual bool AssignEntry(const std::string& keyword, const std::string& value);

    void ReportTotals();
    int32_t GetInvalidEntryCount() const { return m_nInvalidEntries; }
    // An entry counted as invalid: its line (from 1) and its keyword (empty
    // for a line too long to read). The first kMaxInvalidEntriesKept are kept,
    // so a program that reads its profile before its log is open can name
    // them once it is.
    struct InvalidEntry {
        enum class Kind {
            Value,      // a keyword this profile does not take, or a bad value
            TooLong,    // a line too long to read
            Unreadable, // a line whose keyword cannot be read
        };
        int32_t line = 0;
        std::string keyword; // empty unless the kind is Value
        Kind kind = Kind::Value;
    };
    static constexpr size_t kMaxInvalidEntriesKept = 32;
    const std::vector<InvalidEntry>& GetInvalidEntries() const { return m_invalidEntries; }
    int32_t GetTotalEntryCount() const { return m_nTotalEntries; }

    // What ReadProfileFile found.
    enum class FileState {
        NotRead,
        Read,       // the file held entries
        Missing,    // there is no file
        NoEntries,  // empty, or only comments and blank lines
        Unreadable, // it could not be opened or read
        Refused,    // not a regular file, or it holds a zero byte: nothing of it was taken
    };
    FileState GetFileState() const { return m_eFileState; }
    // The file's problem in words ("it is empty", "it is not a regular file
    // (a folder)", ...); empty for a file read.
    const std::string& GetFileProblem() const { return m_strFileProblem; }

    // DIRECT_CONNECT_CONTROL: signal names and COM ports into the masks.
    bool ProcessCommEventProfile(const std::string& value);
    // SERIAL_PORT_DEVICE "<port>::<device path>": the line behind a COM port
    // number (1 to 32, an absolute path, one entry per port).
    bool ProcessSerialPortDevice(const std::string& value);
    // The device path of a COM port: its SERIAL_PORT_DEVICE entry, else
    // "/dev/ttyS<port - 1>". Inline: the serial library reads it through the
    // profile object it is given.
    std::string SerialPortDevice(int32_t port) const
    {
        const auto it = m_mapSerialPortDevices.find(port);
        if (it != m_mapSerialPortDevices.end())
            return it->second;
        return "/dev/ttyS" + std::to_string(port - 1);
    }

    // Fields read by the programs and their libraries.
    int32_t m_nProfileType = KV_BASE_PROFILE;
    std::string m_strPath;
    bool m_bFileFound = false;
    int32_t m_nFileLength = 0;
    int32_t m_nBytesRead = 0;
    int32_t m_nTotalEntries = 0;
    int32_t m_nInvalidEntries = 0;
    int32_t m_nLineLength = 0;
    int32_t m_nLastStatus = 0;
    char m_chEntry[kLineBufferSize] = {};
    uint32_t m_dwDsrPortMask = 0;
    uint32_t m_dwRlsdPortMask = 0;
    uint32_t m_dwCtsPortMask = 0;
    std::map<int32_t, std::string> m_mapSerialPortDevices;
    std::vector<int32_t> m_arrHiddenMessages;
    int32_t m_nJournalPort = 0;

protected:
    // The keywords both profile kinds accept: DIRECT_CONNECT_CONTROL,
    // SERIAL_PORT_DEVICE, NODISP_MSG and COMJOURNAL_PORT. handled tells whether it was one.
    bool AssignSharedEntry(const std::string& keyword, const std::string& value, bool& handled);
    // A string value of Y or N (first letter); false for anything else.
    static bool ParseYesNo(const std::string& value, bool& yes);
    // Splits "name::number" (the session and server lists): the name with
    // trailing blanks removed, the number read in decimal (0 when it is not
    // one); each missing part is logged with its message.
    static bool SplitNamedNumber(const std::string& text, const char* nameMissing, const char* numberMissing,
                                 std::string& name, int32_t& number);
    // A number after an optional two-character prefix ("KV01202").
    static bool ParsePrefixedNumber(const std::string& text, int32_t& out);

private:
    std::string m_data; // the whole file
    size_t m_pos = 0;
    int32_t m_nLine = 0; // of the line ReadEntry read last
    std::vector<InvalidEntry> m_invalidEntries;
    FileState m_eFileState = FileState::NotRead;
    std::string m_strFileProblem;
    // Sets the state and its words.
    void SetFileState(FileState state, std::string problem = {});
    size_t m_cursor = 0; // into m_chEntry
    std::string m_strKeyword; // of the current line
};

extern CKvnProfile* s_pProfile;

// Name of a profile type in log lines.
const char* ProfileTypeName(int32_t type);
// Keyword and value strings: upper-casing and blank trimming.
std::string ProfileUpper(std::string s);
std::string ProfileTrim(const std::string& s);
