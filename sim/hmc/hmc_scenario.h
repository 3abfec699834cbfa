#pragma once
// The script of the simulated HMC API library: what the console answers to
// each call, read from a text file a test writes. One statement a line;
// blanks separate words; '#' starts a comment line.
//
//   initialize <rc> [socket <n>] [address <n>]   HwmcaInitialize's code (0), the
//                                                agent socket of the first
//                                                connection (3) and its address
//                                                (2130706433, 127.0.0.1)
//   terminate <rc>                               HwmcaTerminate's code (0)
//   command <rc>                                 HwmcaCommand's code (0)
//   build <rc>                                   HwmcaBuildAttributeId's code (0)
//   get <object-id> [rc <rc>] [size <n>]         the answer to HwmcaGet of that id
//   event [rc <rc>] [size <n>]                   the next answer of HwmcaWaitEvent
//
// A get or event statement is followed by its records, in order:
//   integer <n> | octets <text> | null | objectid <text> | sequence |
//   address <n> | type <n> <text>
// Texts run to the end of the line; \xNN stands for any byte and \\ for a
// backslash. A code is a number or the name of a numeric HWMCA_ constant.
// An answer's size is its records' size, or its "size" when that is larger.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::hmcsim {

struct Record {
    uint32_t type = 0;
    std::string data; // the value's bytes: 4 bytes in the machine's order for numbers
};

struct Answer {
    int rc = 0;
    size_t size = 0; // the declared size; 0 when the records decide
    std::vector<Record> records;
};

struct Scenario {
    int initializeRc = 0;
    long agentSocket = 3;
    uint32_t agentAddress = 0x7F000001;
    int terminateRc = 0;
    int commandRc = 0;
    int buildRc = 0;
    std::map<std::string, Answer> gets; // by object id
    std::vector<Answer> events;         // in delivery order
};

// Parses a scenario; false with "line N: ..." in error at the first fault.
bool ParseScenario(std::string_view text, Scenario& scenario, std::string& error);

// The value of a numeric HWMCA_ constant by name; false when there is none.
bool LookUpConstant(std::string_view name, long& value);

// The bytes the records take when laid out in a buffer, and the size the
// call reports for the answer (never less than that).
size_t LayoutSize(const std::vector<Record>& records);
size_t AnswerSize(const Answer& answer);

// Lays the records out as a chain at the start of buffer, which holds at
// least LayoutSize(records) bytes and is aligned for a record.
void LayOut(const std::vector<Record>& records, unsigned char* buffer);

// Bytes as text for the record file: printable ASCII as it is, every other
// byte and the backslash as \xNN.
std::string EscapeBytes(std::string_view bytes);

} // namespace kvn::hmcsim
