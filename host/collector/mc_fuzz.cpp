// The Message Collector's input, which any program that reaches its port
// sends without a log-on: received blocks go through the message rules, the
// collector, a VT screen and the "msgclect.log" lines, every one of which
// must start with the stamp and hold no control byte but TAB.
//
// The input is a run of receives, each a 16-bit length (little-endian, taken
// modulo the largest receive + 1) followed by that many bytes.
#include "host/collector/mc_collector.h"
#include "host/collector/mc_message.h"
#include "vt/vt.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void DropBytes(CEmulBase*, const uint8_t*, int)
{
}

// One temporary log for the whole run, emptied for each input.
const std::string& LogPath()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/kvnmcfuzzXXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        std::string dir = pattern;
        static const std::string keep = dir;
        std::atexit([] { std::filesystem::remove_all(keep); });
        return dir + "/msgclect.log";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CEmulBase screen;
    screen.m_nSessionKind = EMUL_KIND_MC;
    if (CVt::Create(&screen) != 0)
        std::abort();
    auto* vt = static_cast<CVt*>(screen.m_pEmul2);
    vt->m_pfnDeviceWrite = &DropBytes;
    const int vtCells = screen.m_nCells - LINE_LEN;

    size_t shown = 0;
    CMcCollector collector(
        [&](const std::string& text, bool continued) {
            // What the rules hand on: never more than a receive and its line end.
            if (text.size() > kvn::kMcMaxProcessData || (!continued && !text.ends_with("\r\n")))
                std::abort();
            shown += text.size();
            for (unsigned char c : text) {
                screen.m_nProcessChar = c;
                vt->Process();
                if (screen.m_iCursor < 0 || screen.m_iCursor >= vtCells)
                    std::abort();
            }
        },
        [&](const std::string& status, bool) { vt->SetStatus(status.c_str()); });
    std::filesystem::remove(LogPath()); // each input's lines alone (a start keeps earlier ones)
    if (!collector.OpenLog(LogPath()))
        std::abort();

    size_t pos = 0;
    int messages = 0;
    while (pos + 2 <= size) {
        size_t length = (data[pos] | static_cast<size_t>(data[pos + 1]) << 8) % (kvn::kMcMaxReceive + 1);
        pos += 2;
        length = std::min(length, size - pos);
        if (length == 0)
            continue; // a receive brings at least one byte
        collector.OnMcMessage(reinterpret_cast<const char*>(data + pos), length, 1, ++messages, "127.0.0.1");
        pos += length;
    }
    collector.OnMcConnectionClosed(0, messages);
    collector.CloseLog();
    // Every line of the log starts with the collector's stamp and holds no
    // byte that a terminal would act on.
    std::ifstream file(LogPath(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string shape = "99/99/99 99:99:99 ";
    for (size_t pos = 0; pos < log.size();) {
        const size_t end = log.find("\r\n", pos);
        if (end == std::string::npos || end - pos < shape.size())
            std::abort();
        for (size_t i = 0; i < shape.size(); ++i) {
            const char c = log[pos + i];
            if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i])
                std::abort();
        }
        for (size_t i = pos; i < end; ++i) {
            const auto c = static_cast<unsigned char>(log[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                std::abort();
        }
        pos = end + 2;
    }
    delete screen.m_pEmul2;
    return 0;
}
