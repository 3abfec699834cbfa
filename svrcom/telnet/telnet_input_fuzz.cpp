// Feeds random byte streams, cut into random reads, to the telnet input
// machine at every starting point (logon prompts, logged on, with and
// without a menu or a session), then answers its logon at random.
#include "svrcom/telnet/telnet_input.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class NullSink : public ITelnetInputSink {
public:
    void PostUnit(uint32_t, uintptr_t, intptr_t, const std::string& text) override { bytes += text.size(); }
    void PostLogin(const std::string& userId, const std::string& password) override
    {
        bytes += userId.size() + password.size();
    }
    void SendKey(uint32_t) override { ++bytes; }
    bool IsCuaDisplayed() const override { return cua; }
    bool IsSessionActive() const override { return session; }
    std::string Address() const override { return "127.0.0.1"; }
    size_t bytes = 0;
    bool cua = false;
    bool session = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    NullSink sink;
    const uint8_t mode = data[0];
    sink.cua = (mode & 1) != 0;
    sink.session = (mode & 2) != 0;
    CTelnetInput input(sink);
    if (mode & 4)
        input.LogonAccepted();
    const size_t cut = static_cast<size_t>(data[1] % 16) + 1;
    size_t at = 2;
    while (at < size) {
        const size_t n = std::min(cut, size - at);
        input.Feed(data + at, n);
        if ((data[at] & 0x3F) == 0x3F)
            input.LogonRefused();
        at += n;
    }
    const int state = input.GetState();
    if (state < 1 || state > 55)
        __builtin_trap();
    for (int s = 47; s <= 55; ++s)
        (void)CTelnetInput::OptionReply(data[size - 1], s);
    return 0;
}
