// Feeds random byte streams, cut into random reads, to a connection's read
// loop: framing, header checks, upgrades and routing (to a fake user and a
// bound session) run as they do for a real client.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_buf.h"
#include "acp/acp_client_ids.h"
#include "acp/acp_ids.h"
#include "platform/bytes.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

std::vector<uint8_t> ClientStream(const uint8_t* data, size_t size);

// A device that hands out the input in pieces whose sizes the input's first
// bytes choose, then reports the peer gone.
class ScriptedDevice : public CDevice {
public:
    ScriptedDevice(const uint8_t* data, size_t size) : CDevice(DEVICE_KIND_TCPIP)
    {
        const size_t cuts = std::min<size_t>(size, 8);
        m_cuts.assign(data, data + cuts);
        m_data = ClientStream(data + cuts, size - cuts);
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

// Turns the input into a client's byte stream: mostly well-framed messages
// of the ids a client sends (and a few it may not), with fuzzed handles,
// parameters and bodies, now and then raw bytes.
std::vector<uint8_t> ClientStream(const uint8_t* data, size_t size)
{
    // Every id a client may send, and a few it may not.
    static const std::vector<uint32_t> kIds = [] {
        std::vector<uint32_t> ids = AcpClientIdList();
        ids.insert(ids.end(), {0x1801, ACP_USER_INITSYSTEM, ACP_OUTPUT_DELTA, 0x29FF});
        return ids;
    }();
    std::vector<uint8_t> out;
    size_t i = 0;
    auto take = [&](size_t n) {
        uint32_t v = 0;
        for (size_t k = 0; k < n && i < size; ++k, ++i)
            v |= static_cast<uint32_t>(data[i]) << (8 * k);
        return v;
    };
    while (i < size) {
        const uint32_t selector = take(1);
        if (selector >= 0xF0) { // raw bytes
            const size_t n = std::min<size_t>(take(1) % 32, size - i);
            out.insert(out.end(), data + i, data + i + n);
            i += n;
            continue;
        }
        const uint32_t id = kIds[selector % kIds.size()];
        const uint32_t bodyLength = take(2) % 600;
        const uint32_t hAcp = take(1) % 3 | (selector & 0x80 ? 0x7FFF : 0);
        const uint32_t lparam = take(4);
        kvn::ByteWriter w;
        AcpHeader{id, 24 + bodyLength, hAcp, lparam}.Write(w);
        out.insert(out.end(), w.data().begin(), w.data().end());
        for (uint32_t k = 0; k < bodyLength; ++k)
            out.push_back(i < size ? data[i++] : 0);
    }
    return out;
}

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
