// Fuzz target: messages of older servers through the client's in-place
// upgrades, in an area only as large as the input says, so that an upgrade
// reading or writing past its message or its area is caught.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "acp/acp_upgrade.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t which = data[0] % 6;
    const uint32_t version = data[1] % 20;
    const size_t room = data[2] * 64u;
    const uint32_t maxLength = 24 + data[3] * 256u;
    std::vector<uint8_t> area(size - 4 + room);
    if (size > 4) // an empty area has no storage to copy into
        std::memcpy(area.data(), data + 4, size - 4);
    const std::span<uint8_t> a(area);
    const uint32_t before = AcpAreaU32(a, 8);
    switch (which) {
    case 0: CAcpLoginResponse::UpgradeMessage(a, version, maxLength); break;
    case 1: CAcpSessionContext::UpgradeMessage(a, version); break;
    case 2: CAcpSessionList::UpgradeMessage(a, version, maxLength); break;
    case 3: CAcpUserList::UpgradeMessage(a, version, maxLength); break;
    case 4: CAcpUserStatus::UpgradeMessage(a, version); break;
    default: CAcpUserOperationResponse::UpgradeMessage(a, version, 1, version % 2, maxLength); break;
    }
    // Whatever came out claims no more than the area holds.
    const uint32_t length = AcpAreaU32(a, 8);
    if (length > area.size() && length != before)
        __builtin_trap();
    return 0;
}
