#pragma once
// CEmulHarness: runs emulator cases. A case is a text of commands, one a
// line ('#' starts a comment):
//   plugin <name>                         load a plug-in ("kvglass", "KvVt.dll")
//   session [kind=N] [type=N] [rows=N] [host=H] [port=N] [name=S] [autolf=0|1] [new=mc]
//           [journal=1]                   journal: the session journal on (logs folder ".")
//           [proto=N] [protorows=N]       the VT protocol settings: session type, rows
//           [termtype=T]                  a TN3270 session's terminal type (kind 6;
//                                         "IBM-3278-2-E" unless given); its host
//                                         bytes go to the plug-in a record at a
//                                         time (ending in IAC EOR)
//   host "<text>"                         host bytes; C escapes \r \n \t \\ \" \xHH
//   hosthex <HH> <HH> ...                 host bytes in hex
//   key <code>                            an ACP key code (0x... or decimal)
//   click <word>                          a mouse click word
//   print                                 print the screen
//   expect row <n> "<text>"               row text, trailing blanks ignored
//   expect status_at <col> "<text>"       text starting at a status-row column
//   expect cursor <cell>
//   expect device "<bytes>"               bytes written since the last check
//   expect results <hex> ...              results of the last host/key/click command
//   expect attr <cell> <hex>              attribute half of a cell (negative: from the end)
//   expect bell <0|1>
//   expect line <n> "<text>"              the n-th ended line (0 first)
//   expect error "<text>"                 the session's error text
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"
#include "tools/emulharness/harness_session.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

class CEmulHarness {
public:
    explicit CEmulHarness(std::string pluginDir);
    ~CEmulHarness();

    // Runs the case text; false with the failures listed in failures.
    // Printed screens go to out.
    bool RunCase(const std::string& text, std::ostream& out, std::vector<std::string>* failures);
    bool RunCaseFile(const std::string& path, std::ostream& out, std::vector<std::string>* failures);

    // Prints rows that hold text, the cursor, the status row, attribute runs
    // and the device bytes.
    void Print(std::ostream& out) const;

    CHarnessSession* Session() { return m_session.get(); }
    CFakeEmulProfile& Profile() { return m_profile; }
    CFakeEmulOs& Os() { return m_os; }

    // Host text with C escapes to bytes; false on a malformed escape.
    static bool Unescape(const std::string& text, std::string* bytes);
    static std::string Escape(const std::string& bytes);

private:
    using Words = std::vector<std::string>;
    struct Command {
        const char* name;
        bool needsSession;
        bool (CEmulHarness::*run)(const Words&, std::ostream&, std::string*);
    };
    struct Expectation {
        const char* name;
        size_t words; // 0: any number
        bool (CEmulHarness::*check)(const Words&, std::string*);
    };
    struct SessionSettings {
        long kind = EMUL_KIND_SERIAL;
        long type = EMUL_TYPE_GLASS;
        long rows = 25;
        long port = 0;
        long autolf = -1; // -1: the kind's default
        long proto = 0;
        long protorows = 25;
        std::string host;
        std::string name = "S1";
        std::string termType = "IBM-3278-2-E";
        bool mc = false;
        bool journal = false;
    };
    static const Command s_commands[];
    static const Expectation s_expectations[];

    bool RunLine(const std::string& line, std::ostream& out, std::string* error);
    bool CmdPlugin(const Words& w, std::ostream& out, std::string* error);
    bool CmdSession(const Words& w, std::ostream& out, std::string* error);
    bool CmdHost(const Words& w, std::ostream& out, std::string* error);
    bool CmdKey(const Words& w, std::ostream& out, std::string* error);
    bool CmdPrint(const Words& w, std::ostream& out, std::string* error);
    bool CmdExpect(const Words& w, std::ostream& out, std::string* error);
    static bool ParseSessionSetting(const std::string& word, SessionSettings* set);
    bool ExpectRow(const Words& w, std::string* error);
    bool ExpectStatusAt(const Words& w, std::string* error);
    bool ExpectCursor(const Words& w, std::string* error);
    bool ExpectDevice(const Words& w, std::string* error);
    bool ExpectResults(const Words& w, std::string* error);
    bool ExpectAttr(const Words& w, std::string* error);
    bool ExpectBell(const Words& w, std::string* error);
    bool ExpectLine(const Words& w, std::string* error);
    bool ExpectError(const Words& w, std::string* error);
    static bool Malformed(const Words& w, std::string* error);

    CFakeEmulProfile m_profile;
    CFakeEmulOs m_os;
    CEmul2Loader m_loader;
    const CEmulEntries* m_pEntries = nullptr;
    std::unique_ptr<CHarnessSession> m_session;
    std::vector<int> m_lastResults;
    size_t m_nDeviceChecked = 0;
};
