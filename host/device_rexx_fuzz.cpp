// The REXX console device between a script and its session: any run of the
// script's output (Say), the session's reads, the operator's input (Write)
// and the script's pulls and key checks. Nothing overflows the buffers,
// reads and pulls stay within what the caller gave them.
//
// The input is a run of operations, each an operation byte, a length byte
// and that many bytes.
#include "host/device_rexx.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDeviceRexx device;
    bool lineWaiting = false; // a CR was written since the last pull
    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
        const char* bytes = reinterpret_cast<const char*>(data + pos + 2);
        pos += 2 + length;
        switch (op % 8) {
        case 0: device.Say(bytes, length); break;
        case 1: device.Say(std::string(bytes, length).c_str()); break;
        case 2: {
            // A waiting condition makes a read with no output return at once.
            device.NewScreenRequest();
            std::vector<char> buffer(length + 1, '\x7f');
            const size_t n = device.Read(buffer.data(), buffer.size());
            // Output read ends in a zero; no output leaves the buffer alone.
            if (n >= buffer.size() || (n > 0 && buffer[n] != 0))
                std::abort();
            device.ClearCondition();
            break;
        }
        case 3:
            device.Write(bytes, length);
            lineWaiting = lineWaiting || std::memchr(bytes, '\r', length) != nullptr;
            break;
        case 4: {
            if (!lineWaiting)
                break;
            // A full input buffer may have dropped the CR: the cancel keeps a
            // pull without a line from waiting.
            device.CancelBlockingPull();
            std::vector<char> line(length + 1, '\x7f');
            if (device.Pull(line.data(), length) && ::strnlen(line.data(), line.size()) > length)
                std::abort();
            lineWaiting = false;
            break;
        }
        case 5: device.KbHit(); break;
        case 6:
            device.ClearScreen();
            device.TakeCondition();
            break;
        default:
            if (device.GetInputCount() >= CDeviceRexx::kBufferSize)
                std::abort();
            break;
        }
    }
    return 0;
}
