// Feeds random byte streams, cut into random reads, to a connection's read
// loop: framing, header checks, upgrades and routing (to a fake user and a
// bound session) run as they do for a real client.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_ids.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A device that hands out the input in pieces whose sizes the input's first
// bytes choose, then reports the peer gone.
class ScriptedDevice : public CDevice {
public:
    ScriptedDevice(const uint8_t* data, size_t size) : CDevice(DEVICE_KIND_TCPIP)
    {
        const size_t cuts = std::min<size_t>(size, 8);
        m_cuts.assign(data, data + cuts);
        m_data.assign(data + cuts, data + size);
        m_eStatus = DEVICE_STATUS_OPEN;
    }
    bool Init() override { return true; }
    bool Open() override { return true; }
    bool Close() override { return true; }
    size_t Write(const void*, size_t count) override { return count; }
    size_t Read(void* buffer, size_t count) override
    {
        if (m_pos >= m_data.size()) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            return 0;
        }
        size_t piece = count;
        if (!m_cuts.empty()) {
            piece = std::max<size_t>(1, m_cuts[m_turn++ % m_cuts.size()]);
        }
        const size_t n = std::min({count, piece, m_data.size() - m_pos});
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    std::vector<uint8_t> m_cuts;
    std::vector<uint8_t> m_data;
    size_t m_pos = 0;
    size_t m_turn = 0;
};

class FuzzHandler : public CClientCommHandler {
public:
    explicit FuzzHandler(CDevice* device)
    {
        m_nConnectionType = KV_CLIENT_TYPE_TCPIP;
        m_pDevice = device;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    svrcomtest::RecordingEmul sessionObject(1, "HOST1");
    svrcomtest::RecordingEmul* session = &sessionObject;
    ScriptedDevice device(data, size);
    FuzzHandler handler(&device);
    svrcomtest::FakeUser user;
    handler.Init();
    // Ready without threads: both thread bits, then the user.
    handler.InitNotify(CLIHNDLR_PART_TOCLIENT, 1);
    handler.InitNotify(CLIHNDLR_PART_FROMCLIENT, 1);
    handler.BindUser(&user);
    handler.BindEmul(session);

    CFromClientThread reader;
    reader.m_pCommHandler = &handler;
    reader.ReceiveDataFromClient();

    handler.DetachEmul(session);
    return 0;
}
