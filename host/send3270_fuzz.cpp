// Keystroke strings of scripts (CSend3270): any bytes are parsed into keys
// and sent to a keyboard that locks and unlocks as the input says. Every key
// lies inside the string, in order, and a send stops at a key's position.
#include "host/send3270.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class FuzzKeyboard : public IHllapiKeyboard {
public:
    explicit FuzzKeyboard(uint8_t locks) : m_locks(locks) {}
    bool IsInputInhibited() const override { return (m_locks >> (m_keys % 8)) & 1; }
    bool IsAdapterInputInhibited() const override { return false; }
    int Keyput(uint32_t, int) override
    {
        ++m_keys;
        return 0;
    }
    std::string GetSessionName() const override { return "FUZZ"; }

private:
    uint8_t m_locks;
    int m_keys = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte says when the keyboard is locked (a bit per key, round).
    const uint8_t locks = size > 0 ? data[0] : 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + (size > 0), size - (size > 0));
    const std::vector<CHllapiKey> keys = CSend3270::Parse(text, "FUZZ");
    int last = -1;
    for (const CHllapiKey& key : keys) {
        if (key.nPosition < 0 || static_cast<size_t>(key.nPosition) >= text.size() || key.nPosition <= last)
            std::abort();
        last = key.nPosition;
    }
    FuzzKeyboard keyboard(locks);
    const int stopped = CSend3270::Send(keyboard, text, -1, [](int) {});
    if (stopped != CSend3270::kAllSent && (stopped < 0 || static_cast<size_t>(stopped) >= text.size()))
        std::abort();
    return 0;
}
