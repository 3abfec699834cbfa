/*
 * Reads the switches, opens a trace file named after the chosen role and runs one mode; with DOC
 * or no role it examines the telephony line devices and counts those fit for data calls.
 * InformationMode initializes the line layer, negotiates a version per device, reads the
 * capabilities with ReadDevCaps, hands the same block to DocumentCaps and CheckDevice, frees it
 * and finally shuts the layer down. Once the trace file is open, output goes through the one
 * object behind Out(), whose lock keeps lines whole when the layer's callback thread writes too.
 * Width and trace file have to be set on that object before a mode starts.
 */
#include "tools/mdmtst/mdmtst.h"

#include "platform/key_store.h"
#include "tools/mdmtst/mdmtst_tapi.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kvn::mdmtst {

namespace {

// Upper bound offered in the first negotiation of a device, far above real releases, so that the
// layer answers with the highest one it has.
constexpr uint32_t kHighVersion = 0x09990999;
// The value listed as LINEERR_NOMEM in LineErrorName. ReadDevCaps returns it after printing its
// own message, and InformationMode tests for it so the failure is not reported twice.
constexpr uint32_t kLineErrNoMem = 0x80000044;

// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size, so there is no length limit. An empty result or a format error gives an empty string.
std::string VFormat(const char* format, va_list args)
{
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args intact
    // for the second pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0)
        return {};
    // One byte more than the text, because vsnprintf also writes a terminator; the resize below
    // takes it off again.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

bool Equals(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

bool Begins(const std::string& a, const char* prefix)
{
    return ::strncasecmp(a.c_str(), prefix, std::strlen(prefix)) == 0;
}

const std::vector<std::string>& SwitchList()
{
    static const std::vector<std::string> list = {
        "Command line switches include:",
        "   /llxxxx ---- Line width on output console or redirected file.",
        "   /master ---- Function as a master during modem test.",
        "   /slave ----- Function as a slave during modem test.",
        "   /nocheck --- Don't check Korvane NT requirements for devices.",
        "   /doc ------- Just document the TAPI functions.",
        "   /atdoc ----- Document the Modem using AT commands.",
        "   /COM? ------ COM port to use for AT commands.",
        "     Default line width is 74 for an 80 char wide scrollable console.",
    };
    return list;
}

void PrintExtensions(const uint32_t ext[4])
{
    CMdmTstOutput& out = Out();
    // The first ID alone decides. With {5, 0, 7, 0} the lines for ID0 and ID2 appear and the zero
    // ones are left out.
    if (ext[0] == 0) {
        out.Print("No extensions are available!");
        return;
    }
    out.Print("The following extensions are available!");
    for (int i = 0; i < 4; ++i)
        if (i == 0 || ext[i] != 0)
            out.Print("   Extension ID%d = 0x%x ", i, ext[i]);
}

// Requirement check, open test and verdict of one device; true when usable.
bool CheckDevice(HLINEAPP app, uint32_t device, const LINEDEVCAPS* caps, bool doc)
{
    CMdmTstOutput& out = Out();
    const char* pre = doc ? "   " : "";
    // Each failed requirement clears this but the checks go on, so one run lists all the unmet
    // requirements of a device.
    bool usable = true;
    out.Print("%sLineName = %s", pre, LineName(caps).c_str());
    if (!(caps->dwBearerModes & LINEBEARERMODE_VOICE)) {
        out.Print("%sDevice does not support required %s - %s", pre, "mode LINEBEARER", "voice");
        usable = false;
    }
    if (!(caps->dwMediaModes & LINEMEDIAMODE_DATAMODEM)) {
        out.Print("%sDevice does not support required %s - %s", pre, "mode LINEMEDIA", "DataModem");
        usable = false;
    }
    if (!(caps->dwLineFeatures & LINEFEATURE_MAKECALL)) {
        out.Print("%sDevice does not support required %s - %s", pre, "feature", "MakeCall");
        usable = false;
    }
    if (caps->dwNumAddresses > 1)
        out.Print("%sDevice supports multiple addresses, only 1st will be used.", pre);
    // The line is opened only when the capabilities passed, as the open test would tell nothing
    // more about a device already refused.
    if (usable) {
        HLINE line = 0;
        // LINECALLPRIVILEGE_NONE asks for outgoing calls only, so the test open does not make the
        // program an owner or monitor of incoming calls.
        int32_t rc = lineOpen(app, device, &line, kApiVersion, 0, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM,
                              nullptr);
        if (rc != 0) {
            MdmTstPrintLineError("lineOpen failed : ", rc);
            usable = false;
        } else {
            // The status has a variable part behind the fixed structure, so it lives in a larger
            // byte block. dwTotalSize must be set before the call, since it tells the layer how
            // much it may fill.
            std::vector<uint8_t> statusBlock(256);
            auto* status = reinterpret_cast<LINEADDRESSSTATUS*>(statusBlock.data());
            status->dwTotalSize = 256;
            rc = lineGetAddressStatus(line, 0, status);
            if (rc != 0) {
                MdmTstPrintLineError("lineGetAddressStatus failed : ", rc);
                // The line is open here, so a failure falls through to lineClose rather than
                // returning.
                usable = false;
            } else if (status->dwAddressFeatures & LINEADDRFEATURE_MAKECALL) {
                // The address can take a call now. The device capabilities tell what the line can
                // do in general, the address status what is possible at this moment.
                std::vector<uint8_t> idBlock(512);
                auto* id = reinterpret_cast<LINEVARSTRING*>(idBlock.data());
                id->dwTotalSize = 512;
                rc = lineGetID(line, 0, 0, LINECALLSELECT_LINE, id, LINE_DEVICE_CLASS_DATAMODEM);
                // A failed lineGetID is reported but does not change the verdict; the name is only
                // dumped for information.
                if (rc != 0)
                    MdmTstPrintLineError("lineGetID failed : ", rc);
                else if (id->dwStringOffset + id->dwStringSize <= 512)
                    MdmTstDumpMemory("VARSTRING modem name", idBlock.data() + id->dwStringOffset, id->dwStringSize, 2);
            } else {
                out.Print("%sThis line is in use by another process, cannot be used by Korvane NT", pre);
                usable = false;
            }
            // Reached on each path after a successful lineOpen, so the device is free again before
            // the next one is examined.
            lineClose(line);
        }
    }
    out.Print("%sThis device is %ssupported for Korvane NT Data Communications", pre, usable ? "" : "NOT ");
    return usable;
}

} // namespace

// ---- command line ----

int ParseMdmTstArgs(const std::vector<std::string>& args, MdmTstSettings& settings,
                    std::vector<std::string>& messages)
{
    // The role holds only the last switch given, so these flags remember that both were seen.
    // "/doc /slave" simply runs as SLAVE, while "/master /slave" is refused after the loop.
    bool master = false, slave = false;
    for (const std::string& arg : args) {
        if (Begins(arg, "/ll")) {
            const int n = std::atoi(arg.c_str() + 3);
            // The 6 columns leave room for the indent of a paragraph: /ll80 gives 74, and with the
            // five leading blanks a line takes 79 columns. Zero, negative or unreadable numbers,
            // and widths of 6 or less, end up as 1024, which practically turns wrapping off.
            settings.lineWidth = n > 0 ? n - 6 : n;
            if (settings.lineWidth == 0)
                settings.lineWidth = 1024;
            if (settings.lineWidth < 0)
                settings.lineWidth = 1024;
        } else if (Equals(arg, "/doc")) {
            settings.role = "DOC";
        } else if (Equals(arg, "/atdoc")) {
            settings.role = "ATDOC";
        } else if (Equals(arg, "/master")) {
            settings.role = "MASTER";
            master = true;
        } else if (Equals(arg, "/slave")) {
            settings.role = "SLAVE";
            slave = true;
        } else if (Begins(arg, "/com")) {
            // Drops only the slash and keeps the case as typed, so /com2 gives "com2".
            settings.comPort = arg.substr(1);
        } else if (Equals(arg, "/nocheck")) {
            settings.check = false;
        } else if (Equals(arg, "/debug")) {
            settings.debug = true;
            messages.push_back("/debug switch activated");
        } else if (Begins(arg, "/dcount=")) {
            // The number starts after the 8 characters of "/dcount=". Text that is no number reads
            // as 0 and falls back to kDefaultCount.
            int n = std::atoi(arg.c_str() + 8);
            if (n <= 0) {
                messages.push_back("/dcount= switch value error, set to 5.");
                n = kDefaultCount;
            }
            settings.readCount = settings.writeCount = n;
        } else {
            // Stops at the first unknown switch and adds the switch list to the messages. Settings
            // from earlier switches are already stored, so the caller must go by the return value.
            messages.push_back("Command line switch [" + arg + "] is not supported.");
            messages.insert(messages.end(), SwitchList().begin(), SwitchList().end());
            return 1;
        }
    }
    if (master && slave) {
        messages.push_back("A workstation cannot be both master and slave, cannot continue!");
        return 1;
    }
    return 0;
}

// ---- output ----

CMdmTstOutput::~CMdmTstOutput()
{
    CloseTrace();
}

bool CMdmTstOutput::OpenTrace(const std::string& path)
{
    std::lock_guard guard(m_lock);
    // Mode "w" empties a trace left by an earlier run of the same role.
    m_trace = std::fopen(path.c_str(), "w");
    return m_trace != nullptr;
}

void CMdmTstOutput::CloseTrace()
{
    std::lock_guard guard(m_lock);
    if (m_trace)
        std::fclose(m_trace);
    // Cleared under the lock so that a later Text skips the trace and a second close, such as the
    // one from the destructor, does nothing.
    m_trace = nullptr;
}

// The one place that writes to console and trace; Print, Trace and Console format their text first
// and end here. The line feed is added here, so callers pass the text without one.
void CMdmTstOutput::Text(const std::string& text, bool console, bool trace)
{
    // Held over both outputs, so a line from the callback thread cannot land in the middle of
    // another or come in a different order on console and trace.
    std::lock_guard guard(m_lock);
    if (console) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // Without an open trace file the console part still works and the trace part is dropped
    // silently.
    if (trace && m_trace) {
        if (m_bStamped)
            std::fputs(Stamp().c_str(), m_trace);
        std::fputs(text.c_str(), m_trace);
        std::fputc('\n', m_trace);
        // Flushed line by line, so the trace holds everything up to the last line even if the
        // program ends abruptly during a call into the line layer.
        std::fflush(m_trace);
    }
}

void CMdmTstOutput::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    Text(text, true, true);
}

void CMdmTstOutput::Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    Text(text, false, true);
}

void CMdmTstOutput::Console(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    Text(text, true, false);
}

// Built on first use and shared by all modes. The language makes this first construction happen
// once even when two threads arrive together.
CMdmTstOutput& Out()
{
    static CMdmTstOutput out;
    return out;
}

std::string Stamp()
{
    const std::time_t now = std::time(nullptr);
    // Filled by localtime_r rather than localtime, whose shared result could be overwritten by
    // another thread.
    std::tm local{};
    ::localtime_r(&now, &local);
    // The stamp takes 18 characters with its closing blank, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S ", &local);
    return text;
}

// ---- printing operations ----

std::vector<std::string> WrapParagraph(const std::string& text, int width)
{
    std::vector<std::string> lines;
    std::string rest = text;
    bool first = true;
    for (;;) {
        // Later lines are indented by two blanks more and so hold two characters less, which keeps
        // the right edge the same. The lower bound of 1 matters because a negative width would
        // become a huge size_t.
        const size_t limit = static_cast<size_t>(std::max(1, first ? width : width - 2));
        if (rest.size() <= limit) {
            lines.push_back((first ? "     " : "       ") + rest);
            return lines;
        }
        // The search may hit the blank at position limit itself, since the text before it is then
        // exactly limit characters long.
        const size_t cut = rest.rfind(' ', limit);
        // With no blank to cut at, the remaining text is put out whole and may pass the width;
        // words are not split.
        if (cut == std::string::npos || cut == 0) {
            lines.push_back((first ? "     " : "       ") + rest);
            return lines;
        }
        lines.push_back((first ? "     " : "       ") + rest.substr(0, cut));
        // Skips the one blank at the cut, so the next line does not start with it; further blanks
        // stay.
        rest = rest.substr(cut + 1);
        first = false;
    }
}

void MdmTstPrintParagraph(const std::string& text)
{
    for (const std::string& line : WrapParagraph(text, Out().m_nWidth))
        Out().Text(line, true, true);
}

std::string LineErrorName(uint32_t code)
{
    // The codes 0x80000004 and 0x80000031 have no entry and give an empty name like any unknown
    // value.
    static const struct {
        uint32_t code;
        const char* name;
    } kErrors[] = {
        {0x80000001, "LINEERR_ALLOCATED"},        {0x80000002, "LINEERR_BADDEVICEID"},
        {0x80000003, "LINEERR_BEARERMODEUNAVAIL"}, {0x80000005, "LINEERR_CALLUNAVAIL"},
        {0x80000006, "LINEERR_COMPLETIONOVERRUN"}, {0x80000007, "LINEERR_CONFERENCEFULL"},
        {0x80000008, "LINEERR_DIALBILLING"},      {0x80000009, "LINEERR_DIALDIALTONE"},
        {0x8000000A, "LINEERR_DIALPROMPT"},       {0x8000000B, "LINEERR_DIALQUIET"},
        {0x8000000C, "LINEERR_INCOMPATIBLEAPIVERSION"}, {0x8000000D, "LINEERR_INCOMPATIBLEEXTVERSION"},
        {0x8000000E, "LINEERR_INIFILECORRUPT"},   {0x8000000F, "LINEERR_INUSE"},
        {0x80000010, "LINEERR_INVALADDRESS"},     {0x80000011, "LINEERR_INVALADDRESSID"},
        {0x80000012, "LINEERR_INVALADDRESSMODE"}, {0x80000013, "LINEERR_INVALADDRESSSTATE"},
        {0x80000014, "LINEERR_INVALAPPHANDLE"},   {0x80000015, "LINEERR_INVALAPPNAME"},
        {0x80000016, "LINEERR_INVALBEARERMODE"},  {0x80000017, "LINEERR_INVALCALLCOMPLMODE"},
        {0x80000018, "LINEERR_INVALCALLHANDLE"},  {0x80000019, "LINEERR_INVALCALLPARAMS"},
        {0x8000001A, "LINEERR_INVALCALLPRIVILEGE"}, {0x8000001B, "LINEERR_INVALCALLSELECT"},
        {0x8000001C, "LINEERR_INVALCALLSTATE"},   {0x8000001D, "LINEERR_INVALCALLSTATELIST"},
        {0x8000001E, "LINEERR_INVALCARD"},        {0x8000001F, "LINEERR_INVALCOMPLETIONID"},
        {0x80000020, "LINEERR_INVALCONFCALLHANDLE"}, {0x80000021, "LINEERR_INVALCONSULTCALLHANDLE"},
        {0x80000022, "LINEERR_INVALCOUNTRYCODE"}, {0x80000023, "LINEERR_INVALDEVICECLASS"},
        {0x80000024, "LINEERR_INVALDEVICEHANDLE"}, {0x80000025, "LINEERR_INVALDIALPARAMS"},
        {0x80000026, "LINEERR_INVALDIGITLIST"},   {0x80000027, "LINEERR_INVALDIGITMODE"},
        {0x80000028, "LINEERR_INVALDIGITS"},      {0x80000029, "LINEERR_INVALEXTVERSION"},
        {0x8000002A, "LINEERR_INVALGROUPID"},     {0x8000002B, "LINEERR_INVALLINEHANDLE"},
        {0x8000002C, "LINEERR_INVALLINESTATE"},   {0x8000002D, "LINEERR_INVALLOCATION"},
        {0x8000002E, "LINEERR_INVALMEDIALIST"},   {0x8000002F, "LINEERR_INVALMEDIAMODE"},
        {0x80000030, "LINEERR_INVALMESSAGEID"},   {0x80000032, "LINEERR_INVALPARAM"},
        {0x80000033, "LINEERR_INVALPARKID"},      {0x80000034, "LINEERR_INVALPARKMODE"},
        {0x80000035, "LINEERR_INVALPOINTER"},     {0x80000036, "LINEERR_INVALPRIVSELECT"},
        {0x80000037, "LINEERR_INVALRATE"},        {0x80000038, "LINEERR_INVALREQUESTMODE"},
        {0x80000039, "LINEERR_INVALTERMINALID"},  {0x8000003A, "LINEERR_INVALTERMINALMODE"},
        {0x8000003B, "LINEERR_INVALTIMEOUT"},     {0x8000003C, "LINEERR_INVALTONE"},
        {0x8000003D, "LINEERR_INVALTONELIST"},    {0x8000003E, "LINEERR_INVALTONEMODE"},
        {0x8000003F, "LINEERR_INVALTRANSFERMODE"}, {0x80000040, "LINEERR_LINEMAPPERFAILED"},
        {0x80000041, "LINEERR_NOCONFERENCE"},     {0x80000042, "LINEERR_NODEVICE"},
        {0x80000043, "LINEERR_NODRIVER"},         {0x80000044, "LINEERR_NOMEM"},
        {0x80000045, "LINEERR_NOREQUEST"},        {0x80000046, "LINEERR_NOTOWNER"},
        {0x80000047, "LINEERR_NOTREGISTERED"},    {0x80000048, "LINEERR_OPERATIONFAILED"},
        {0x80000049, "LINEERR_OPERATIONUNAVAIL"}, {0x8000004A, "LINEERR_RATEUNAVAIL"},
        {0x8000004B, "LINEERR_RESOURCEUNAVAIL"},  {0x8000004C, "LINEERR_REQUESTOVERRUN"},
        {0x8000004D, "LINEERR_STRUCTURETOOSMALL"}, {0x8000004E, "LINEERR_TARGETNOTFOUND"},
        {0x8000004F, "LINEERR_TARGETSELF"},       {0x80000050, "LINEERR_UNINITIALIZED"},
        {0x80000051, "LINEERR_USERUSERINFOTOOBIG"}, {0x80000052, "LINEERR_REINIT"},
        {0x80000053, "LINEERR_ADDRESSBLOCKED"},   {0x80000054, "LINEERR_BILLINGREJECTED"},
        {0x80000055, "LINEERR_INVALFEATURE"},     {0x80000056, "LINEERR_NOMULTIPLEINSTANCE"},
        {0x80000057, "LINEERR_INVALAGENTID"},     {0x80000058, "LINEERR_INVALAGENTGROUP"},
        {0x80000059, "LINEERR_INVALPASSWORD"},    {0x8000005A, "LINEERR_INVALAGENTSTATE"},
        {0x8000005B, "LINEERR_INVALAGENTACTIVITY"}, {0x8000005C, "LINEERR_DIALVOICEDETECT"},
    };
    for (const auto& e : kErrors)
        if (e.code == code)
            return e.name;
    return {};
}

void MdmTstPrintLineError(const char* label, int32_t code)
{
    // The line functions return negative numbers while the table is unsigned: -2147483647 has to
    // become 0x80000001 to match.
    const std::string name = LineErrorName(static_cast<uint32_t>(code));
    char value[96];
    if (name.empty())
        std::snprintf(value, sizeof value, "lrc value [%X] not documented wihtin TAPI", static_cast<unsigned>(code));
    else
        std::snprintf(value, sizeof value, "lrc value = %s", name.c_str());
    // Console and trace are written apart because they differ: the trace copy carries its own
    // stamp, so errors are dated in the information mode too, where m_bStamped stays false.
    Out().Console("%s%s", label, value);
    Out().Text(Stamp() + label + value, false, true);
}

void MdmTstDumpMemory(const char* title, const void* address, size_t length, int where)
{
    // A value of where other than 0, 1 or 2 prints nothing.
    const bool console = where == 0 || where == 2;
    const bool trace = where == 1 || where == 2;
    char line[160];
    // The address is cut to its low 32 bits to fit the eight-digit column, so it is a label for
    // the reader and not a full pointer.
    std::snprintf(line, sizeof line, "   %s @ %8X is %d bytes long", title,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)), static_cast<int>(length));
    Out().Text(line, console, trace);
    const auto* bytes = static_cast<const uint8_t*>(address);
    // One row per 16 bytes. A length of 20 gives the rows 0x0000 and 0x0010, the second with 4
    // bytes; a length of 0 leaves just the title line.
    for (size_t at = 0; at < length; at += 16) {
        std::string text;
        std::snprintf(line, sizeof line, "     0x%04X ", static_cast<unsigned>(at));
        text += line;
        std::string chars;
        for (size_t i = 0; i < 16; ++i) {
            if (at + i < length) {
                std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
                text += line;
                const uint8_t c = bytes[at + i];
                // The range starts at '!', so a blank shows as a dot: the bytes 41 42 20 read
                // "AB.".
                chars += (c >= '!' && c <= '~') ? static_cast<char>(c) : '.';
            } else {
                // Pads a short last row in both columns, so its text column lines up with the rows
                // above.
                text += "  ";
                chars += ' ';
            }
            // Sets a blank after each group of four bytes.
            if (i % 4 == 3)
                text += ' ';
        }
        text += "  *" + chars + "*";
        Out().Text(text, console, trace);
    }
}

void MdmTstReportError(const char* label, int error)
{
    Out().Console("%s%s", label, std::strerror(error));
}

// The result is a string literal, so the caller must not free it, and an unknown message still
// gives printable text.
const char* MdmTstLineMessageName(uint32_t message)
{
    switch (message) {
    case 0: return "LINE_ADDRESSSTATE";
    case 1: return "LINE_CALLINFO";
    case LINE_CALLSTATE: return "LINE_CALLSTATE";
    case LINE_CLOSE: return "LINE_CLOSE";
    case 4: return "LINE_DEVSPECIFIC";
    case 5: return "LINE_DEVSPECIFICFEATURE";
    case 6: return "LINE_GATHERDIGITS";
    case 7: return "LINE_GENERATE";
    case 8: return "LINE_LINEDEVSTATE";
    case 9: return "LINE_MONITORDIGITS";
    case 10: return "LINE_MONITORMEDIA";
    case 11: return "LINE_MONITORTONE";
    case LINE_REPLY: return "LINE_REPLY";
    case 13: return "LINE_REQUEST";
    case LINE_CREATE: return "LINE_CREATE";
    default: return "UNKNOWN VALUE FOR dwMSG";
    }
}

// ---- capabilities ----

LINEDEVCAPS* ReadDevCaps(HLINEAPP app, uint32_t device, uint32_t startSize, int32_t* rc)
{
    // The block must at least hold the fixed structure, even if the caller asks for less.
    uint32_t size = std::max<uint32_t>(startSize, sizeof(LINEDEVCAPS));
    // Several rounds, because the needed size may change between two calls; the bound ends the
    // loop if it keeps growing.
    for (int round = 0; round < 8; ++round) {
        auto* caps = static_cast<LINEDEVCAPS*>(std::calloc(1, size));
        if (!caps) {
            Out().Print("Unable to allocate %u bytes of memory for Device [%u].", size, device);
            Out().Print("Cannot obtain device capabilities, continue with next device!");
            *rc = static_cast<int32_t>(kLineErrNoMem);
            return nullptr;
        }
        // Set before each call, as the layer reads its limit from here. calloc has zeroed the
        // rest, so fields the layer leaves alone read as 0.
        caps->dwTotalSize = size;
        *rc = lineGetDevCaps(app, device, kApiVersion, 0, caps);
        const bool tooSmall = *rc == static_cast<int32_t>(LINEERR_STRUCTURETOOSMALL);
        // Success alone is not enough: the call can return 0 with only part of the data filled in,
        // which shows as a needed size above the total. With a start of 256 and 700 needed, the
        // next round asks for 700.
        if ((*rc == 0 && caps->dwNeededSize <= caps->dwTotalSize))
            return caps;
        // Has to be copied out before the block is freed.
        const uint32_t needed = caps->dwNeededSize;
        std::free(caps);
        if (!tooSmall && *rc != 0)
            return nullptr;
        // A needed size that does not grow would repeat the same call, and one above 1048576 bytes
        // is taken as nonsense. Both end as LINEERR_STRUCTURETOOSMALL, since rc may be 0 at this
        // point.
        if (needed <= size || needed > (1u << 20)) {
            *rc = static_cast<int32_t>(LINEERR_STRUCTURETOOSMALL);
            return nullptr;
        }
        size = needed;
    }
    *rc = static_cast<int32_t>(LINEERR_STRUCTURETOOSMALL);
    return nullptr;
}

void FreeDevCaps(LINEDEVCAPS* caps)
{
    // Matches the calloc in ReadDevCaps; null is allowed.
    std::free(caps);
}

std::string LineName(const LINEDEVCAPS* caps)
{
    if (!caps || caps->dwLineNameSize == 0 || caps->dwLineNameOffset + caps->dwLineNameSize > caps->dwTotalSize)
        return {};
    const char* name = reinterpret_cast<const char*>(caps) + caps->dwLineNameOffset;
    // The length comes from the first terminator or from dwLineNameSize, whichever is sooner, so a
    // name without a terminator does not run into the data behind it.
    return std::string(name, strnlen(name, caps->dwLineNameSize));
}

bool AttachedTo(const LINEDEVCAPS* caps, std::string* port)
{
    // The block starts with two 32-bit values, of which the second is read below, so fewer than 8
    // bytes cannot be used.
    if (!caps || caps->dwDevSpecificSize < 8 ||
        caps->dwDevSpecificOffset + caps->dwDevSpecificSize > caps->dwTotalSize)
        return false;
    const uint8_t* block = reinterpret_cast<const uint8_t*>(caps) + caps->dwDevSpecificOffset;
    uint32_t offset = 0;
    // The second value is the place of the key name, counted from the start of the block. It is
    // copied because the block need not be aligned.
    std::memcpy(&offset, block + 4, 4);
    if (offset >= caps->dwDevSpecificSize)
        return false;
    const char* key = reinterpret_cast<const char*>(block + offset);
    // The name may reach at most to the end of the block: with size 40 and offset 8, no more than
    // 32 characters are read.
    const std::string keyName(key, strnlen(key, caps->dwDevSpecificSize - offset));
    if (keyName.empty())
        return false;
    std::string value;
    // The capabilities only name a key; the port itself is the "AttachedTo" value under that key
    // in the machine root. Port is written only on success, cut to 8 characters.
    if (!KeyStore::Instance().GetString(KeyRoot::Machine, keyName, "AttachedTo", value))
        return false;
    *port = value.substr(0, 8);
    return true;
}

// ---- information mode ----

int InformationMode(const MdmTstSettings& settings)
{
    CMdmTstOutput& out = Out();
    const bool doc = settings.role == "DOC";
    out.Print("Processing lineInitialize for TAPI Version %d.%d", 1, 4);
    HLINEAPP app = 0;
    uint32_t numDevs = 0;
    // Without a dispatcher the layer calls back on a thread of its own; the
    // information mode places no calls and only traces what arrives.
    const int32_t rc = lineInitialize(
        &app, nullptr,
        [](uint32_t device, uint32_t msg, uintptr_t, uintptr_t p1, uintptr_t p2, uintptr_t p3) {
            Out().Trace("Messsage Trace hDevice = %x dwMsg = %s dwParam1 = %x dwParam2 = %x dwParam3 = %x", device,
                        MdmTstLineMessageName(msg), static_cast<unsigned>(p1), static_cast<unsigned>(p2),
                        static_cast<unsigned>(p3));
        },
        "KVMDMTST", &numDevs);
    // There is no application handle to shut down yet, so it returns directly. This is the only
    // failure that changes the exit code; device errors are just reported.
    if (rc != 0) {
        MdmTstPrintLineError("lineInitialize failed : ", rc);
        out.Print("Error Exit Processing!");
        return 1;
    }
    out.Print("lineInitialize g_hLineApp = 0x%x, g_dwNumDevs=%u", app, numDevs);
    // Prints the notice and goes on: the loop does not run, the layer is still shut down and the
    // result is 0.
    if (numDevs == 0) {
        out.Print("Your system reports that no TAPI devices are installed.");
        out.Print("This system cannot communicate with Korvane NT Server or Client");
    }
    int supported = 0;
    for (uint32_t device = 0; device < numDevs; ++device) {
        uint32_t version = 0;
        uint32_t ext[4] = {};
        out.Print("Processing lineNegotiateAPIVersion for DeviceID=%u for TAPI Max Release.", device);
        // The first of two negotiations, over the whole range, is there just to show the highest
        // release. The high half of the answer is the major number and the low half the minor one,
        // so 0x00010004 prints as 1.4.
        int32_t lrc = lineNegotiateAPIVersion(app, device, kApiVersion, kHighVersion, &version, ext);
        if (lrc != 0) {
            MdmTstPrintLineError("lineNegotiateAPIVersion failed : ", lrc);
            // The device is skipped and not counted as supported; the others are still examined.
            continue;
        }
        out.Print("For deviceID(%u) the highest TAPI Release supported is %u.%u", device, version >> 16,
                  version & 0xFFFF);
        PrintExtensions(ext);
        out.Print("Processing lineNegotiateAPIVersion for DeviceID=%u to obtain Version 1.4!", device);
        // Cleared so that the IDs of the first negotiation cannot be printed as those of the
        // second.
        std::memset(ext, 0, sizeof ext);
        // Low and high bound are the same here, which pins the version that lineGetDevCaps and
        // lineOpen are called with.
        lrc = lineNegotiateAPIVersion(app, device, kApiVersion, kApiVersion, &version, ext);
        if (lrc != 0) {
            MdmTstPrintLineError("lineNegotiateAPIVersion failed : ", lrc);
            continue;
        }
        out.Print("For deviceID(%u) TAPI Release negotiated is %u.%u", device, version >> 16, version & 0xFFFF);
        PrintExtensions(ext);
        out.Print("Processing lineGetDevCaps for device %u", device);
        LINEDEVCAPS* caps = ReadDevCaps(app, device, 256, &lrc);
        if (!caps) {
            // Out of memory has already been printed by ReadDevCaps.
            if (lrc != static_cast<int32_t>(kLineErrNoMem))
                MdmTstPrintLineError("lineGetDevCaps failed : ", lrc);
            continue;
        }
        if (doc)
            DocumentCaps(caps);
        if (CheckDevice(app, device, caps, doc))
            ++supported;
        // Only after both uses, as DocumentCaps and CheckDevice read the block in place.
        FreeDevCaps(caps);
    }
    out.Print("Processing lineShutdown");
    const int32_t src = lineShutdown(app);
    out.Print("lineShutdown lrc=%x", static_cast<unsigned>(src));
    if (src < 0)
        MdmTstPrintLineError("lineShutdown failed : ", src);
    out.Print("Of the %u TAPI devices, %d will work on Korvane on Windows NT", numDevs, supported);
    return 0;
}

// ---- entry ----

int MdmTstMain(int argc, char** argv)
{
    MdmTstSettings settings;
    std::vector<std::string> messages;
    const int parsed = ParseMdmTstArgs(std::vector<std::string>(argv + 1, argv + argc), settings, messages);
    // Goes straight to stdout because the trace file is named after the role and cannot be open
    // before the switches are read.
    for (const std::string& m : messages)
        std::printf("%s\n", m.c_str());
    std::fflush(stdout);
    if (parsed != 0)
        return parsed;
    CMdmTstOutput& out = Out();
    out.m_nWidth = settings.lineWidth;
    // The role goes in front, as in "MASTER_TAPITrace.TXT", so master and slave runs in one folder
    // keep separate traces. Without a role the name starts with the underscore.
    const std::string tracePath = settings.role + "_TAPITrace.TXT";
    if (!out.OpenTrace(tracePath)) {
        std::printf("Trace file %s could not be created.\nCannot continue...\n", tracePath.c_str());
        return 1;
    }
    out.Print("KVMDMTST TAPI Information Utility for KV100");
    out.Print("Korvane on Windows/NT Test Utility");
    out.Print("Part of KVN, remote operations and console automation.");
    out.Print("Distributed with KVN under the terms of the KVN licence, without warranty.");
    out.Print("%s", "");
    if (settings.debug)
        out.Print("Debug activated, count = %d", settings.readCount);
    int code = 0;
    if (settings.role == "MASTER") {
        // Switched on after the banner, so the banner lines carry no stamp; the information mode
        // leaves it off.
        out.m_bStamped = true;
        code = MasterStation(settings);
    } else if (settings.role == "SLAVE") {
        out.m_bStamped = true;
        code = SlaveStation(settings);
    } else if (settings.role == "ATDOC") {
        out.m_bStamped = true;
        code = AtDocStation(settings);
    } else {
        // Both DOC and an empty role come here; InformationMode tells them apart by the role.
        code = InformationMode(settings);
    }
    out.CloseTrace();
    return code;
}

} // namespace kvn::mdmtst
