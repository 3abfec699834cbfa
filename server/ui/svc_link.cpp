/*
 * Builds the fixed-size records the server sends to the service and reads single words out of a
 * record. It also holds the link's pipe device. That is handed out as a shared pointer copied
 * under the lock, so a caller keeps its device alive after SetDevice has replaced it.
 */
#include "server/ui/svc_link.h"

#include "acp/acp.h"
#include "device/device_ipc.h"
#include "platform/bytes.h"

#include <algorithm>

namespace {

// A record of the given type with the body words after its header.
std::unique_ptr<CSvcRecord> MakeRecord(uint32_t type, std::initializer_list<uint32_t> body)
{
    AcpSvcMsgHdr hdr;
    CAcp::SetSvcMsgHdr(hdr, type);
    kvn::ByteWriter out;
    hdr.Write(out);
    for (uint32_t word : body)
        out.u32le(word);
    auto record = std::make_unique<CSvcRecord>();
    record->fill(0);
    // Cut at the record's size; after shorter output the zeros remain.
    std::copy_n(out.data().begin(), std::min(out.size(), record->size()), record->begin());
    return record;
}

} // namespace

std::unique_ptr<CSvcRecord> MakeServerIdRecord()
{
    // nSvrSvcVersion, dwFlags, nConnectRet
    return MakeRecord(KVSVC_SVRTOSVC_ID, {CAcp::GetSvcVersion(), 0, 0});
}

std::unique_ptr<CSvcRecord> MakeServerStatusRecord(uint32_t status, uint32_t info)
{
    return MakeRecord(KVSVC_SVRTOSVC_STATUS, {status, info});
}

uint32_t SvcRecordWord(const CSvcRecord& record, size_t offset)
{
    // A caller cannot tell this 0 from a stored one.
    if (offset + 4 > record.size())
        return 0;
    kvn::ByteReader in(std::span<const uint8_t>(record).subspan(offset, 4));
    return in.u32le();
}

std::shared_ptr<CDeviceIpc> CSvcLink::Device() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pDevice;
}

void CSvcLink::SetDevice(std::shared_ptr<CDeviceIpc> device)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_pDevice = std::move(device);
}
