// The AT documentation of a modem: its COM port opened directly (a tty
// through termios), a fixed list of AT commands sent and the answers
// written into "ModemDoc.txt", a paged answer requested page by page.
#include "tools/mdmtst/mdmtst.h"
#include "tools/mdmtst/mdmtst_comm.h"
#include "tools/mdmtst/mdmtst_tapi.h"

#include "basui/kvn_client_profile.h"
#include "basui/kvn_os.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvn::mdmtst {

namespace {

constexpr int kFirstByteMs = 10000;
constexpr int kGapMs = 250;
constexpr char kPagePrompt[] = "Strike a key when ready . . .";

const struct {
    const char* command;
    const char* title;
} kCommands[] = {
    {"AT", "Basic AT command"},
    {"AT$", "Help - Command Summary"},
    {"ATD$", "Help - Dial Commands"},
    {"AT&$", "Help - && Commands"},
    {"ATS$", "Help - S Register content"},
    {"ATI0", "Product Code"},
    {"ATI3", "Product ID Code"},
    {"ATI4", "Current Modem Settings"},
    {"ATI7", "Product Configuration"},
};

// Both on the console and trace and into the document.
void Document(std::FILE* doc, const std::string& text)
{
    Out().Text(text, true, true);
    std::fputs(text.c_str(), doc);
    std::fputc('\n', doc);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kFirstByteMs) <= 0)
            return false;
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One answer piece: up to 4095 bytes, the first within 10000 ms, the
// piece ending after 250 ms of silence. False when nothing came.
bool ReadPiece(int fd, std::string* text)
{
    const uint32_t interval = GetCommTimeouts(fd).readInterval;
    const int gap = interval > 0 && interval < 60000 ? static_cast<int>(interval) : kGapMs;
    text->clear();
    char buffer[4096];
    int wait = kFirstByteMs;
    while (text->size() < sizeof buffer - 1) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer - 1 - text->size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        text->append(buffer, static_cast<size_t>(got));
        wait = gap;
    }
    return !text->empty();
}

// The answer as lines: a lone leading carriage return dropped, every
// carriage return and line feed pair made one line feed.
std::string Clean(const std::string& raw)
{
    std::string text = raw;
    if (text.size() >= 1 && text[0] == '\r' && (text.size() < 2 || text[1] != '\n'))
        text.erase(0, 1);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

int SendAtCommand(int fd, std::FILE* doc, const char* command, const char* title)
{
    const std::string dashes = "// ------------------------------------------------------";
    Document(doc, dashes);
    Document(doc, std::string("// ") + command + " - " + title);
    Document(doc, dashes);
    std::string send = std::string(command) + "\r\n";
    for (int pieces = 0; pieces < 1000; ++pieces) {
        if (!WriteAll(fd, send)) {
            Out().Print("WriteModemData failed : %s command!", command);
            return 1;
        }
        send = "\r\n";
        std::string raw;
        if (!ReadPiece(fd, &raw)) {
            Out().Print("ReadModemData failed : %s command!", command);
            return 1;
        }
        std::string text = Clean(raw);
        const size_t prompt = text.find(kPagePrompt);
        if (prompt != std::string::npos) {
            Document(doc, text.substr(0, prompt));
            continue;
        }
        while (!text.empty() && text.back() == '\n' && text.size() >= 2 && text[text.size() - 2] == '\n')
            text.pop_back();
        Document(doc, text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
        if (text.size() >= 3 && text.compare(text.size() - 3, 3, "OK\n") == 0)
            return 0;
    }
    return 1;
}

// The device behind a COM port name: the client profile's entry for its
// number, else /dev/ttyS<n-1>; "" for a name that is no COM port.
std::string PortDevice(const std::string& name)
{
    if (name.size() > 3 && ::strncasecmp(name.c_str(), "COM", 3) == 0) {
        const int number = std::atoi(name.c_str() + 3);
        if (number > 0) {
            // The installation the program runs in: the parent of the
            // current folder, else the installed path.
            CKvnOs::InitBaseDirectory();
            CKvnClientProfile profile;
            profile.ReadProfile(3);
            return profile.SerialPortDevice(number);
        }
    }
    return {};
}

// The port opened, set up and switched to 9600 baud, 8 data bits, no
// parity and one stop bit; -1 (reported) when it cannot be used.
int OpenPort(const std::string& port)
{
    CMdmTstOutput& out = Out();
    const std::string device = PortDevice(port);
    const int fd = device.empty() ? -1 : ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.Print("Comport %s did not open, cannot continue.", port.c_str());
        MdmTstReportError("", device.empty() ? ENOENT : errno);
        return -1;
    }
    auto fail = [&](const char* text) {
        if (text)
            out.Print("%s", text);
        ForgetCommPort(fd);
        ::close(fd);
        return -1;
    };
    if (!ComSetup(fd, port, 0))
        return fail(nullptr);
    CommState state;
    if (!GetCommState(fd, 0, &state))
        return fail("Unable to GetCommState, cannot continue");
    state.baudRate = 9600;
    state.byteSize = 8;
    state.parity = 0;
    state.stopBits = 0;
    if (!SetCommState(fd, state))
        return fail("Unable to SetCommState, cannot continue.");
    return fd;
}

} // namespace

int AtCommandThread(const std::string& lineName, const std::string& port)
{
    CMdmTstOutput& out = Out();
    out.Print("AtCommand Processor started on %s", port.c_str());
    const int fd = OpenPort(port);
    if (fd < 0)
        return 1;
    std::FILE* doc = std::fopen("ModemDoc.txt", "w");
    if (!doc) {
        out.Print("Unable to document modem, cannot open file ModemDoc.txt");
        ForgetCommPort(fd);
        ::close(fd);
        return 1;
    }
    const std::string stars = "// ******************************************************";
    Document(doc, stars);
    Document(doc, "// *** " + lineName);
    Document(doc, stars);
    int result = 0;
    for (const auto& c : kCommands)
        if ((result = SendAtCommand(fd, doc, c.command, c.title)) != 0)
            break;
    std::fclose(doc);
    ForgetCommPort(fd);
    ::close(fd);
    return result;
}

} // namespace kvn::mdmtst
