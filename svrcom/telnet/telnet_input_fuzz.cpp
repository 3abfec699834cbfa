// Feeds random byte streams, cut into random reads, to the telnet input
// machine at every starting point (logon prompts, logged on, with and
// without a menu or a session), then answers its logon at random; and the
// same streams to a terminal before its logon on the event loop, whose
// logons are refused at random.
#include "acp/acp_buf.h"
#include "svrcom/telnet/telnet_input.h"
#include "svrcom/telnet/telnet_prelogon.h"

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

// A connection before logon that takes everything and refuses at once.
class NullLink : public IPreLogonLink {
public:
    void Send(const std::string& text) override { bytes += text.size(); }
    void ArmPause(std::chrono::milliseconds) override { pause = true; }
    void CancelPause() override { pause = false; }
    void BeginLogon(uint32_t, CAcpBuf* request) override
    {
        request->Release();
        ++logons;
    }
    PreLogonClient& Client() override { return client; }
    class NullClient final : public PreLogonClient {
        CCommHandler& Facade() override { return facade; }
        CCommHandler facade;
    } client;
    size_t bytes = 0;
    size_t logons = 0;
    bool pause = false;
};

void BeforeLogon(const uint8_t* data, size_t size, size_t cut)
{
    NullLink link;
    CTelnetPreLogon machine(link, "fuzz");
    machine.Start();
    for (size_t at = 2; at < size; at += cut) {
        machine.Feed(std::span(data + at, std::min(cut, size - at)));
        if (link.pause)
            machine.PauseDue();
        if (link.logons > 0 && (data[at] & 1) != 0) {
            PreLogonOutcome refusal;
            refusal.code = data[at] >> 1;
            machine.Refused(refusal);
        }
    }
    CHandOver handOver;
    machine.HandingOver(handOver);
    if (!handOver.telnetInput || handOver.telnetInput->loggedOn)
        __builtin_trap();
}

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
    BeforeLogon(data, size, cut);
    return 0;
}
