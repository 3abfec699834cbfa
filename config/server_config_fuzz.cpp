// Feeds damaged kvserver.dat and kvuser.dat images to their readers (the
// client sends both files back to the server): valid images with the input's
// bytes written over them and cut short. What loads must store and read back
// the same.
#include "config/client_cfg.h"
#include "config/config_fuzz_util.h"
#include "config/peer_cfg.h"
#include "config/server_config_files.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using kvn::fuzz::StoreImage;

std::vector<uint8_t> ServerImage()
{
    CSysCfg sys;
    sys.m_strServerName = "SERVER";
    // A fixed time replaces the one the constructor takes from the clock, so the image is the same
    // in every run and a failing input can be replayed.
    sys.m_pConfiguredSubsystems->m_pTimeAcqCfg->m_tNextCall = 1000;
    CClientSerialCfg line;
    sys.m_pConfiguredClients->AddSerial(line);
    CClientModemCfg modem;
    modem.m_strModemName = "modem";
    sys.m_pConfiguredClients->AddModem(modem);
    sys.m_pConfiguredScripts->m_arrComPorts = {1, 2};
    CPeerCfg peer;
    peer.m_strHost = "peer";
    sys.m_pConfiguredPeers->AddPeer(peer);
    sys.m_pConfiguredPeers->AddPeer(peer);
    sys.IpPortRegisterUsage(1035, 2);
    return StoreImage(sys);
}

std::vector<uint8_t> UserImage()
{
    CUserCfg users;
    CUserInfo user;
    user.m_strUserId = "op";
    user.m_arrIpAddresses = {"10.0.0.1"};
    users.AddUser(user);
    users.AddUser(user);
    CGroupInfo group;
    group.m_strName = "OPS";
    group.m_lstMembers = {"op"};
    users.AddGroup(group);
    return StoreImage(users);
}

template <class T>
void Damage(std::vector<uint8_t> image, const uint8_t* data, size_t size, const CClassRegistry& registry)
{
    // Each group of three bytes is one overwrite: a 16-bit offset, low byte first, wrapped to the
    // image size, then the new value. The bytes 10 01 FF (hex) put FF at offset 272 of a larger
    // image. Byte 0 is kept for the cut below.
    for (size_t i = 1; i + 2 < size; i += 3)
        image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
    // An odd first byte also shortens the image to data[0]/256 of its size: 129 keeps about half,
    // 255 nearly all.
    if (data[0] & 1)
        image.resize(image.size() * data[0] / 256);
    kvn::fuzz::LoadAndCheckRoundTrip<T>(image, registry);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and then reused; Damage takes its image by value, so one input's changes do not
    // reach the next.
    static const std::vector<uint8_t> server = ServerImage();
    static const std::vector<uint8_t> users = UserImage();
    kvn::fuzz::LoadAndCheckRoundTrip<CSysCfg>(std::vector<uint8_t>(data, data + size),
                                              kvn::ServerConfigRegistry());
    // Four bytes are the least that hold the cut byte and one overwrite.
    if (size >= 4) {
        Damage<CSysCfg>(server, data, size, kvn::ServerConfigRegistry());
        Damage<CUserCfg>(users, data, size, kvn::UserConfigRegistry());
    }
    return 0;
}
