// The capability document of /doc: every member of a line device's
// capabilities in the telephony layout's order, the set bits of each flag
// member explained, the dial parameters and the variable parts dumped.
#include "tools/mdmtst/mdmtst.h"

#include <cstring>
#include <string>

namespace kvn::mdmtst {

namespace {

// One bit of a flag member with the constant's name and the sentence printed after it. The tables
// below hold one bit per entry, in rising order, and that is also the order of the printed lines.
struct FlagName {
    uint32_t bit;
    const char* name;
    const char* text;
};

const FlagName kAddressModes[] = {
    {0x1, "LINEADDRESSMODE_ADDRESSID", "An address is chosen by its identifier on the line."},
    {0x2, "LINEADDRESSMODE_DIALABLEADDR", "An address is chosen by its dialable number."},
};

const FlagName kBearerModes[] = {
    {0x1, "LINEBEARERMODE_VOICE", "A regular 3.1 kHz analog voice-grade bearer service."},
    {0x2, "LINEBEARERMODE_SPEECH", "G.711 speech transmission on the call."},
    {0x4, "LINEBEARERMODE_MULTIUSE", "Multiple-use mode defined by ISDN."},
    {0x8, "LINEBEARERMODE_DATA", "Unrestricted data transfer on the call."},
    {0x10, "LINEBEARERMODE_ALTSPEECHDATA", "Alternate transfer of speech or unrestricted data on the same call."},
    {0x20, "LINEBEARERMODE_NONCALLSIGNALING", "A non-call-associated signaling connection."},
    {0x40, "LINEBEARERMODE_PASSTHROUGH", "The service provider gives direct access to the bearer channel."},
};

// The table starts at 0x2, so bit 0x1 would show in the number of dwMediaModes but get no line of
// its own. A value of 0x14 gives two lines, LINEMEDIAMODE_INTERACTIVEVOICE for 0x4 and
// LINEMEDIAMODE_DATAMODEM for 0x10.
const FlagName kMediaModes[] = {
    {0x2, "LINEMEDIAMODE_UNKNOWN", "The target application is responsible for media on the call."},
    {0x4, "LINEMEDIAMODE_INTERACTIVEVOICE", "Voice energy on the call, treated as an interactive call with humans."},
    {0x8, "LINEMEDIAMODE_AUTOMATEDVOICE", "Voice energy on the call, handled by an automated application."},
    {0x10, "LINEMEDIAMODE_DATAMODEM", "A data modem session on the call."},
    {0x20, "LINEMEDIAMODE_G3FAX", "A group 3 fax on the call."},
    {0x40, "LINEMEDIAMODE_TDD", "A telephony device for the deaf on the call."},
    {0x80, "LINEMEDIAMODE_G4FAX", "A group 4 fax on the call."},
    {0x100, "LINEMEDIAMODE_DIGITALDATA", "Digital data on the call."},
    {0x200, "LINEMEDIAMODE_TELETEX", "Teletex service on the call."},
    {0x400, "LINEMEDIAMODE_VIDEOTEX", "Videotex service on the call."},
    {0x800, "LINEMEDIAMODE_TELEX", "Telex service on the call."},
    {0x1000, "LINEMEDIAMODE_MIXED", "A mixed mode of ISDN on the call."},
    {0x2000, "LINEMEDIAMODE_ADSI", "Analog display services interface on the call."},
    {0x4000, "LINEMEDIAMODE_VOICEVIEW", "Voice and data alternating on the call."},
};

const FlagName kToneModes[] = {
    {0x1, "LINETONEMODE_CUSTOM", "A tone made of the frequencies the application gives."},
    {0x2, "LINETONEMODE_RINGBACK", "The ringback tone of the line."},
    {0x4, "LINETONEMODE_BUSY", "The busy tone of the line."},
    {0x8, "LINETONEMODE_BEEP", "A beep, as used to announce the start of a recording."},
    {0x10, "LINETONEMODE_BILLING", "The billing information tone."},
};

// Serves two members, the digits the line can generate and the digits it can monitor, so a change
// of wording here shows in both places.
const FlagName kDigitModes[] = {
    {0x1, "LINEDIGITMODE_PULSE", "Pulse or rotary digits."},
    {0x2, "LINEDIGITMODE_DTMF", "Touch-tone digits, detected at their start."},
    {0x4, "LINEDIGITMODE_DTMFEND", "Touch-tone digits, detected at their start and their end."},
};

const FlagName kDevCapFlags[] = {
    {0x1, "LINEDEVCAPFLAGS_CROSSADDRCONF", "Calls on different addresses of the line can be conferenced."},
    {0x2, "LINEDEVCAPFLAGS_HIGHLEVCOMP", "High-level compatibility information is supported."},
    {0x4, "LINEDEVCAPFLAGS_LOWLEVCOMP", "Low-level compatibility information is supported."},
    {0x8, "LINEDEVCAPFLAGS_MEDIACONTROL", "Media control operations are available on the line."},
    {0x10, "LINEDEVCAPFLAGS_MULTIPLEADDR", "A call can be placed with several addresses at once."},
    {0x20, "LINEDEVCAPFLAGS_CLOSEDROP", "Closing the line drops the calls its application owns."},
    {0x40, "LINEDEVCAPFLAGS_DIALBILLING", "The dial string may wait for the billing tone."},
    {0x80, "LINEDEVCAPFLAGS_DIALQUIET", "The dial string may wait for quiet on the line."},
    {0x100, "LINEDEVCAPFLAGS_DIALDIALTONE", "The dial string may wait for a dial tone."},
};

const FlagName kAnswerModes[] = {
    {0x1, "LINEANSWERMODE_NONE", "Answering a call while another is active leaves the active call as it is."},
    {0x2, "LINEANSWERMODE_DROP", "Answering a call while another is active drops the active call."},
    {0x4, "LINEANSWERMODE_HOLD", "Answering a call while another is active puts the active call on hold."},
};

// The bits run without a gap from 0x1 to 0x1000000; a higher bit passes without a line.
const FlagName kLineStates[] = {
    {0x1, "LINEDEVSTATE_OTHER", "Line state changes not named by another state."},
    {0x2, "LINEDEVSTATE_RINGING", "The line is ringing."},
    {0x4, "LINEDEVSTATE_CONNECTED", "The line's connection to the switch was restored."},
    {0x8, "LINEDEVSTATE_DISCONNECTED", "The line's connection to the switch was lost."},
    {0x10, "LINEDEVSTATE_MSGWAITON", "The message waiting indicator was turned on."},
    {0x20, "LINEDEVSTATE_MSGWAITOFF", "The message waiting indicator was turned off."},
    {0x40, "LINEDEVSTATE_INSERVICE", "The line is in service."},
    {0x80, "LINEDEVSTATE_OUTOFSERVICE", "The line is out of service."},
    {0x100, "LINEDEVSTATE_MAINTENANCE", "Maintenance is being done on the line."},
    {0x200, "LINEDEVSTATE_OPEN", "The line was opened by another application."},
    {0x400, "LINEDEVSTATE_CLOSE", "The line was closed by another application."},
    {0x800, "LINEDEVSTATE_NUMCALLS", "The number of calls on the line changed."},
    {0x1000, "LINEDEVSTATE_NUMCOMPLETIONS", "The number of outstanding call completions changed."},
    {0x2000, "LINEDEVSTATE_TERMINALS", "The terminal settings changed."},
    {0x4000, "LINEDEVSTATE_ROAMMODE", "The roaming mode changed."},
    {0x8000, "LINEDEVSTATE_BATTERY", "The battery level changed."},
    {0x10000, "LINEDEVSTATE_SIGNAL", "The signal level changed."},
    {0x20000, "LINEDEVSTATE_DEVSPECIFIC", "A device-specific item of the line's status changed."},
    {0x40000, "LINEDEVSTATE_REINIT", "Applications must shut down and initialize again."},
    {0x80000, "LINEDEVSTATE_LOCK", "The locked state of the device changed."},
    {0x100000, "LINEDEVSTATE_CAPSCHANGE", "The capabilities of the line changed."},
    {0x200000, "LINEDEVSTATE_CONFIGCHANGE", "The configuration of the line changed."},
    {0x400000, "LINEDEVSTATE_TRANSLATECHANGE", "The address translation settings changed."},
    {0x800000, "LINEDEVSTATE_COMPLCANCEL", "A call completion request was cancelled."},
    {0x1000000, "LINEDEVSTATE_REMOVED", "The device was removed from the system."},
};

const FlagName kLineFeatures[] = {
    {0x1, "LINEFEATURE_DEVSPECIFIC", "Device-specific operations are available on the line."},
    {0x2, "LINEFEATURE_DEVSPECIFICFEAT", "Device-specific features are available on the line."},
    {0x4, "LINEFEATURE_FORWARD", "Forwarding of all addresses on the line is available."},
    {0x8, "LINEFEATURE_MAKECALL", "A call can be placed on the line."},
    {0x10, "LINEFEATURE_SETMEDIACONTROL", "Media control can be set on the line."},
    {0x20, "LINEFEATURE_SETTERMINAL", "Terminal modes can be set on the line."},
};

// N is deduced from the table, so a table can grow without a length to keep in step. Bits that no
// entry names are passed over silently, and a value of 0 prints nothing. DocumentCaps therefore
// prints the number itself before each call, which is where an unknown bit can still be seen.
template <size_t N>
void PrintFlags(uint32_t value, const FlagName (&names)[N])
{
    for (const FlagName& f : names)
        if (value & f.bit)
            MdmTstPrintParagraph(std::string(f.name) + " = " + f.text);
}

void Dec(const char* name, uint32_t value)
{
    Out().Print("   %s = %u", name, value);
}

// The 0x is literal text, so a zero offset prints as 0x0 and keeps its prefix.
void Hex(const char* name, uint32_t value)
{
    Out().Print("   %s = 0x%x", name, value);
}

// A variable part of the block, "" when it lies outside.
std::string PartText(const LINEDEVCAPS* caps, uint32_t size, uint32_t offset)
{
    // The sum is made in 64 bits because in 32 it could wrap: offset 0xFFFFFFF0 with size 0x20
    // would come to 0x10 and pass the test. The test trusts dwTotalSize, so the caller's buffer
    // must really hold that many bytes.
    if (size == 0 || uint64_t{offset} + size > caps->dwTotalSize)
        return {};
    const char* text = reinterpret_cast<const char*>(caps) + offset;
    // The part may end in a NUL or fill its size without one; strnlen stops at whichever comes
    // first, so neither a trailing NUL nor a byte past the part gets into the string.
    return std::string(text, strnlen(text, size));
}

// Prints the heading and then four paragraphs, one for each duration. lastWide picks the spacing
// of the last one only: two blanks and three dots, or one blank and four dots. Both take the same
// width, so the numbers stay in one column either way.
void DialParams(const char* heading, const DialParamValues& p, bool lastWide)
{
    Out().Print("%s", heading);
    // Room enough for the longest case: 25 characters of label, up to 10 digits and 14 of "
    // milliseconds." make 49, and the NUL one more.
    char text[96];
    std::snprintf(text, sizeof text, "Duration for a pause ... %4u milliseconds.", p.dwDialPause);
    MdmTstPrintParagraph(text);
    std::snprintf(text, sizeof text, "Time between digits .... %4u milliseconds.", p.dwDialSpeed);
    MdmTstPrintParagraph(text);
    std::snprintf(text, sizeof text, "Duration for a digit ... %4u milliseconds.", p.dwDigitDuration);
    MdmTstPrintParagraph(text);
    std::snprintf(text, sizeof text,
                  lastWide ? "Duration for a wait  ... %4u milliseconds." : "Duration for a wait .... %4u milliseconds.",
                  p.dwWaitForDialtone);
    MdmTstPrintParagraph(text);
}

// The raw bytes of a variable part, under the same bounds rule as PartText. An empty part, or one
// that reaches past dwTotalSize, is skipped without a message, so the size and offset printed
// before it are then the only trace of it.
void DumpPart(const char* title, const LINEDEVCAPS* caps, uint32_t size, uint32_t offset)
{
    if (size == 0 || uint64_t{offset} + size > caps->dwTotalSize)
        return;
    MdmTstDumpMemory(title, reinterpret_cast<const uint8_t*>(caps) + offset, size, 2);
}

// The device-specific block: a count and the offset of a key name from the
// block's start, the key's "AttachedTo" value naming the COM port.
void DeviceSpecific(const LINEDEVCAPS* caps)
{
    // 8 bytes are the least that hold the count and the offset read below. A smaller block, or one
    // that reaches past the total size, ends the section before anything is printed.
    if (caps->dwDevSpecificSize < 8 || uint64_t{caps->dwDevSpecificOffset} + caps->dwDevSpecificSize > caps->dwTotalSize)
        return;
    CMdmTstOutput& out = Out();
    const uint8_t* block = reinterpret_cast<const uint8_t*>(caps) + caps->dwDevSpecificOffset;
    // Both numbers are little-endian and put together byte by byte, so neither the block's
    // alignment nor the host's byte order matters: 08 00 00 00 gives 8. The top byte is made
    // unsigned before its shift, since a value of 0x80 or more would not fit a signed int when
    // shifted by 24.
    const uint32_t count = block[0] | (block[1] << 8) | (block[2] << 16) | (uint32_t{block[3]} << 24);
    const uint32_t offset = block[4] | (block[5] << 8) | (block[6] << 16) | (uint32_t{block[7]} << 24);
    out.Print("   Device Specific data count[%u] offset[%u]", count, offset);
    std::string key;
    // The offset counts from the block's start, not from caps, and the name may take at most the
    // rest of the block: offset 8 in a block of 20 leaves 12 bytes. An offset at or past the end
    // leaves the key empty, and the line below then shows empty brackets.
    if (offset < caps->dwDevSpecificSize)
        key.assign(reinterpret_cast<const char*>(block + offset),
                   strnlen(reinterpret_cast<const char*>(block + offset), caps->dwDevSpecificSize - offset));
    out.Print("     Data[%s]", key.c_str());
    std::string port;
    // AttachedTo is given the whole capability block and not the key read above, which is only
    // printed. When it fails, the message is a fixed text and carries no error code from the call.
    if (AttachedTo(caps, &port))
        out.Print("   Line Connected to [%s].", port.c_str());
    else
        out.Print("DOS ERROR : The system cannot find the file specified.");
}

} // namespace

// Copies the members the layer's block has into the full layout, so that DocumentCaps can print
// from one structure. Members not assigned here, among them the provider, switch, tone, digit and
// terminal ones, stay as FullDevCaps starts them. A member added to LINEDEVCAPS needs a line here
// before the document can show its value.
FullDevCaps ExpandDevCaps(const LINEDEVCAPS* caps)
{
    FullDevCaps f;
    // Sizes and offsets are copied as they stand. They go on describing the block at caps, not
    // this structure, so an offset must never be added to the address of f.
    f.dwTotalSize = caps->dwTotalSize;
    f.dwNeededSize = caps->dwNeededSize;
    f.dwUsedSize = caps->dwUsedSize;
    f.dwPermanentLineID = caps->dwPermanentLineID;
    f.dwLineNameSize = caps->dwLineNameSize;
    f.dwLineNameOffset = caps->dwLineNameOffset;
    f.dwNumAddresses = caps->dwNumAddresses;
    f.dwBearerModes = caps->dwBearerModes;
    f.dwMaxRate = caps->dwMaxRate;
    f.dwMediaModes = caps->dwMediaModes;
    f.dwDevSpecificSize = caps->dwDevSpecificSize;
    f.dwDevSpecificOffset = caps->dwDevSpecificOffset;
    f.dwLineFeatures = caps->dwLineFeatures;
    // What the layer is by its nature rather than reports: its texts are
    // byte strings, its calls choose their address by its identifier, and
    // a line carries one call at a time.
    f.dwStringFormat = STRINGFORMAT_ASCII;
    f.dwAddressModes = LINEADDRESSMODE_ADDRESSID;
    f.dwMaxNumActiveCalls = 1;
    return f;
}

// Numbers come from the expanded copy, but the variable parts are read through caps, because the
// bytes that the offsets point to lie behind the original block and were not copied. The order of
// the calls is the order of the document, so moving one changes the output. caps is used unchecked
// and must not be null.
void DocumentCaps(const LINEDEVCAPS* caps)
{
    CMdmTstOutput& out = Out();
    const FullDevCaps f = ExpandDevCaps(caps);
    Dec("dwTotalSize", f.dwTotalSize);
    Dec("dwNeededSize", f.dwNeededSize);
    Dec("dwUsedSize", f.dwUsedSize);
    Dec("dwProviderInfoSize", f.dwProviderInfoSize);
    Hex("dwProviderInfoOffset", f.dwProviderInfoOffset);
    out.Print("   Provider Information [%s]", PartText(caps, f.dwProviderInfoSize, f.dwProviderInfoOffset).c_str());
    Dec("dwSwitchInfoSize", f.dwSwitchInfoSize);
    Hex("dwSwitchInfoOffset", f.dwSwitchInfoOffset);
    out.Print("   Switch Information [%s]", PartText(caps, f.dwSwitchInfoSize, f.dwSwitchInfoOffset).c_str());
    Hex("dwPermanentLineID", f.dwPermanentLineID);
    Dec("dwLineNameSize", f.dwLineNameSize);
    Hex("dwLineNameOffset", f.dwLineNameOffset);
    out.Print("   Line Name [%s]", LineName(caps).c_str());
    Dec("dwStringFormat", f.dwStringFormat);
    Dec("dwAddressModes", f.dwAddressModes);
    PrintFlags(f.dwAddressModes, kAddressModes);
    Dec("dwNumAddresses", f.dwNumAddresses);
    Hex("dwBearerModes", f.dwBearerModes);
    // This heading is printed even when no bearer bit is set; the other flag members go from their
    // number straight to the explained bits.
    out.Print("   Bearer Modes Supported");
    PrintFlags(f.dwBearerModes, kBearerModes);
    out.Print("   dwMaxRate= %u bits per second", f.dwMaxRate);
    Hex("dwMediaModes", f.dwMediaModes);
    PrintFlags(f.dwMediaModes, kMediaModes);
    Dec("dwGenerateToneModes", f.dwGenerateToneModes);
    PrintFlags(f.dwGenerateToneModes, kToneModes);
    Dec("dwGenerateToneMaxNumFreq", f.dwGenerateToneMaxNumFreq);
    Hex("dwGenerateDigitModes", f.dwGenerateDigitModes);
    PrintFlags(f.dwGenerateDigitModes, kDigitModes);
    Dec("dwMonitorToneMaxNumFreq", f.dwMonitorToneMaxNumFreq);
    Dec("dwMonitorToneMaxNumEntries", f.dwMonitorToneMaxNumEntries);
    Hex("dwMonitorDigitModes", f.dwMonitorDigitModes);
    PrintFlags(f.dwMonitorDigitModes, kDigitModes);
    Dec("dwGatherMaxTimeout", f.dwGatherMaxTimeout);
    Dec("dwMedCtlDigitMaxListSize", f.dwMedCtlDigitMaxListSize);
    Dec("dwMedCtlMediaMaxListSize", f.dwMedCtlMediaMaxListSize);
    Dec("dwMedCtlToneMaxListSize", f.dwMedCtlToneMaxListSize);
    Dec("dwMedCtlCallStateMaxListSize", f.dwMedCtlCallStateMaxListSize);
    // Printed in decimal although it is a set of bits, so the number has to be converted to
    // compare it with the table: 416 is 0x1a0, which the next call explains as
    // LINEDEVCAPFLAGS_CLOSEDROP, LINEDEVCAPFLAGS_DIALQUIET and LINEDEVCAPFLAGS_DIALDIALTONE.
    Dec("dwDevCapFlags", f.dwDevCapFlags);
    PrintFlags(f.dwDevCapFlags, kDevCapFlags);
    Dec("dwMaxNumActiveCalls", f.dwMaxNumActiveCalls);
    Hex("dwAnswerMode", f.dwAnswerMode);
    PrintFlags(f.dwAnswerMode, kAnswerModes);
    // A number of ring modes and not a set of bits in spite of its name, hence no table and no
    // PrintFlags call.
    Dec("dwRingModes", f.dwRingModes);
    Hex("dwLineStates", f.dwLineStates);
    PrintFlags(f.dwLineStates, kLineStates);
    Dec("dwUUIAcceptSize", f.dwUUIAcceptSize);
    Dec("dwUUIAnswerSize", f.dwUUIAnswerSize);
    Dec("dwUUIMakeCallSize", f.dwUUIMakeCallSize);
    Dec("dwUUIDropSize", f.dwUUIDropSize);
    Dec("dwUUISendUserUserInfoSize", f.dwUUISendUserUserInfoSize);
    Dec("dwUUICallInfoSize", f.dwUUICallInfoSize);
    // Only the minimum set uses the narrow spacing for its last line; the maximum and default sets
    // pass true.
    DialParams("   MinDialParams - Minimum Dial Parameters in milliseconds.", f.MinDialParams, false);
    DialParams("   MaxDialParams - Maximum Dial Parameters in milliseconds.", f.MaxDialParams, true);
    DialParams("   DefaultDialParams - Default Dial Parameters in milliseconds.", f.DefaultDialParams, true);
    Dec("dwNumTerminals", f.dwNumTerminals);
    Dec("dwTerminalCapsSize", f.dwTerminalCapsSize);
    Hex("dwTerminalCapsOffset", f.dwTerminalCapsOffset);
    DumpPart("Terminal Capabilities", caps, f.dwTerminalCapsSize, f.dwTerminalCapsOffset);
    Dec("dwTerminalTextEntrySize", f.dwTerminalTextEntrySize);
    Dec("dwTerminalTextSize", f.dwTerminalTextSize);
    Hex("dwTerminalTextOffset", f.dwTerminalTextOffset);
    DumpPart("Terminal Text", caps, f.dwTerminalTextSize, f.dwTerminalTextOffset);
    Dec("dwDevSpecificSize", f.dwDevSpecificSize);
    Hex("dwDevSpecificOffset", f.dwDevSpecificOffset);
    // The block is shown twice, first as raw bytes and then decoded by DeviceSpecific. The dump
    // has no least size apart from being non-empty, so a block of 1 to 7 bytes still appears here
    // while the decoded part stays silent.
    DumpPart("Device Specific", caps, f.dwDevSpecificSize, f.dwDevSpecificOffset);
    DeviceSpecific(caps);
    Hex("dwLineFeatures", f.dwLineFeatures);
    PrintFlags(f.dwLineFeatures, kLineFeatures);
}

} // namespace kvn::mdmtst
