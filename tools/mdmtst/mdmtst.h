#pragma once
// KVMDMTST: checks the telephony line devices of a machine against what the
// system's modem connections need, documents their capabilities, and tests
// a modem link end to end between a master and a slave station.
#include "platform/line_api.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kvn::mdmtst {

inline constexpr uint32_t kApiVersion = LINE_API_VERSION_1_4;
inline constexpr int kDefaultWidth = 74;
inline constexpr int kDefaultCount = 5;

// What the command line sets.
struct MdmTstSettings {
    std::string role;    // "", "DOC", "ATDOC", "MASTER" or "SLAVE"
    int lineWidth = kDefaultWidth;
    std::string comPort; // "COM1" from /COM1
    bool check = true;
    bool debug = false;
    int readCount = kDefaultCount;
    int writeCount = kDefaultCount;
};

// Reads the switches; the lines to print go to messages. 0 to go on, 1 to
// end with that exit code.
int ParseMdmTstArgs(const std::vector<std::string>& args, MdmTstSettings& settings,
                    std::vector<std::string>& messages);

// Console and trace file: every line goes to both; in the station modes the
// trace line begins with the date and time.
class CMdmTstOutput {
public:
    ~CMdmTstOutput();
    bool OpenTrace(const std::string& path);
    void CloseTrace();
    // Console and trace.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Trace only.
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Console only.
    void Console(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Text(const std::string& text, bool console, bool trace);

    bool m_bStamped = false;
    int m_nWidth = kDefaultWidth;

private:
    std::mutex m_lock;
    std::FILE* m_trace = nullptr;
};

CMdmTstOutput& Out();

// "mm/dd/yy hh:mm:ss " of now.
std::string Stamp();

// MdmTstPrintParagraph: wrapped at the line width, five blanks before the
// first line and seven before the others.
std::vector<std::string> WrapParagraph(const std::string& text, int width);
void MdmTstPrintParagraph(const std::string& text);
// The LINEERR name of a code, empty when it is not one.
std::string LineErrorName(uint32_t code);
// MdmTstPrintLineError: the label and the code's name.
void MdmTstPrintLineError(const char* label, int32_t code);
// MdmTstDumpMemory: where 0 console, 1 trace, 2 both.
void MdmTstDumpMemory(const char* title, const void* address, size_t length, int where);
// MdmTstReportError: the label and the system's text for the error (console).
void MdmTstReportError(const char* label, int error);
// MdmTstLineMessageName.
const char* MdmTstLineMessageName(uint32_t message);

// The capabilities of a device: read with 256 bytes first, then with the
// size needed. Null (reported) when it fails.
LINEDEVCAPS* ReadDevCaps(HLINEAPP app, uint32_t device, uint32_t startSize, int32_t* rc);
void FreeDevCaps(LINEDEVCAPS* caps);
// The line name of the capabilities ("" when none).
std::string LineName(const LINEDEVCAPS* caps);
// The COM port named by the device's "AttachedTo" value; false when none.
bool AttachedTo(const LINEDEVCAPS* caps, std::string* port);

// A device's capabilities in the full telephony layout, in its order. Our
// line layer's block carries the sizes, the permanent id, the line name, the
// address count, the bearer and media modes, the rate, the device-specific
// block and the line features; of the rest ExpandDevCaps fills in what the
// layer is by its nature and leaves 0 what it does not have.
struct DialParamValues {
    uint32_t dwDialPause = 0;
    uint32_t dwDialSpeed = 0;
    uint32_t dwDigitDuration = 0;
    uint32_t dwWaitForDialtone = 0;
};
struct FullDevCaps {
    uint32_t dwTotalSize = 0, dwNeededSize = 0, dwUsedSize = 0;
    uint32_t dwProviderInfoSize = 0, dwProviderInfoOffset = 0;
    uint32_t dwSwitchInfoSize = 0, dwSwitchInfoOffset = 0;
    uint32_t dwPermanentLineID = 0, dwLineNameSize = 0, dwLineNameOffset = 0;
    uint32_t dwStringFormat = 0, dwAddressModes = 0, dwNumAddresses = 0;
    uint32_t dwBearerModes = 0, dwMaxRate = 0, dwMediaModes = 0;
    uint32_t dwGenerateToneModes = 0, dwGenerateToneMaxNumFreq = 0, dwGenerateDigitModes = 0;
    uint32_t dwMonitorToneMaxNumFreq = 0, dwMonitorToneMaxNumEntries = 0, dwMonitorDigitModes = 0;
    uint32_t dwGatherMaxTimeout = 0;
    uint32_t dwMedCtlDigitMaxListSize = 0, dwMedCtlMediaMaxListSize = 0, dwMedCtlToneMaxListSize = 0;
    uint32_t dwMedCtlCallStateMaxListSize = 0;
    uint32_t dwDevCapFlags = 0, dwMaxNumActiveCalls = 0, dwAnswerMode = 0, dwRingModes = 0, dwLineStates = 0;
    uint32_t dwUUIAcceptSize = 0, dwUUIAnswerSize = 0, dwUUIMakeCallSize = 0, dwUUIDropSize = 0;
    uint32_t dwUUISendUserUserInfoSize = 0, dwUUICallInfoSize = 0;
    DialParamValues MinDialParams, MaxDialParams, DefaultDialParams;
    uint32_t dwNumTerminals = 0, dwTerminalCapsSize = 0, dwTerminalCapsOffset = 0;
    uint32_t dwTerminalTextEntrySize = 0, dwTerminalTextSize = 0, dwTerminalTextOffset = 0;
    uint32_t dwDevSpecificSize = 0, dwDevSpecificOffset = 0, dwLineFeatures = 0;
};
FullDevCaps ExpandDevCaps(const LINEDEVCAPS* caps);
// The capability document of /doc.
void DocumentCaps(const LINEDEVCAPS* caps);

// The modes; each the exit code.
int InformationMode(const MdmTstSettings& settings);
int MasterStation(const MdmTstSettings& settings);
int SlaveStation(const MdmTstSettings& settings);
int AtDocStation(const MdmTstSettings& settings);
// The AT commands on the port into "ModemDoc.txt"; 0 when all succeeded.
int AtCommandThread(const std::string& lineName, const std::string& port);

// MdmTstMain: switches, banner, trace file, the mode.
int MdmTstMain(int argc, char** argv);

} // namespace kvn::mdmtst
