// Host bytes through a TN3270 session on the real 3270 data-stream plug-in:
// the state machine, the checks, the query replies and the plug-in's
// records. The first byte chooses the model and where the session starts
// (negotiation, TN3270E data, TN3270 data); the rest arrive in receives
// whose lengths the following bytes give (1 to 2000).
#include "host/telnet/emul_telnet3270.h"
#include "host/emul_test_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Rig {
    hosttest::FakeRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader{KVN_PLUGIN_DIR, nullptr, &profile, &os};
};

void Feed(CEmulTelnet3270& session, const std::string& bytes)
{
    std::memcpy(session.m_chProcess_data, bytes.data(), bytes.size());
    session.m_cbProcess_len = static_cast<int>(bytes.size());
    session.ProcessHostData();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static Rig rig;
    static const int rows[] = {24, 32, 43, 27};
    CEmulTelnet3270 session(CEmulContext{&rig.loader, &rig.router}, rows[data[0] % 4]);
    CEmulSessionConfig config;
    config.m_strName = "FUZZ";
    config.m_nConnectionKind = HOST_COMM_TN3270;
    config.m_nModel = 2 + data[0] % 4;
    config.m_strHostName = "h1";
    config.m_nHostPort = (data[0] & 0x40) ? 3270 : 23;
    config.m_bGenericLU = (data[0] & 0x80) != 0;
    session.SetDevice(new hosttest::FakeDevice);
    if (!session.Init(config))
        std::abort();
    const std::string type = session.GetTerminalType();
    switch ((data[0] >> 2) % 3) {
    case 1:
        Feed(session, "\xFF\xFD\x28");
        Feed(session, std::string("\xFF\xFA\x28\x08\x02\xFF\xF0", 7));
        Feed(session, std::string("\xFF\xFA\x28\x02\x04", 5) + type + "\x01LU01\xFF\xF0");
        Feed(session, std::string("\xFF\xFA\x28\x03\x04\x02\xFF\xF0", 8));
        break;
    case 2:
        Feed(session, "\xFF\xFD\x18");
        Feed(session, std::string("\xFF\xFA\x18\x01\xFF\xF0", 6));
        Feed(session, std::string("\xFF\xFD\x19\xFF\xFB\x19\xFF\xFD\x00\xFF\xFB\x00", 12));
        break;
    default: break;
    }
    size_t pos = 1;
    while (pos < size) {
        const size_t want = 1 + data[pos] * 8u % MAX_PROCESS_DATA;
        ++pos;
        const size_t length = std::min(want, size - pos);
        if (length == 0)
            break;
        std::memcpy(session.m_chProcess_data, data + pos, length);
        session.m_cbProcess_len = static_cast<int>(length);
        session.ProcessHostData();
        pos += length;
        if (session.m_iCursor < 0 || session.m_iCursor >= session.m_nCells)
            std::abort();
        if (std::string(CEmulTelnet3270::StateName(session.GetCurrentState())) == "?")
            std::abort();
    }
    return 0;
}
