#pragma once
// The sessions the host-session fuzz targets drive: serial sessions on the
// real VT plug-in (levels 100, 220, 420) and the glass plug-in, each with a
// bound client, made once per process. Between inputs the rig drops what the
// client, the router and the device gathered, so nothing grows.
#include "host/emul_test_support.h"

#include <array>
#include <cstdlib>
#include <memory>

namespace hostfuzz {

struct Rig {
    explicit Rig(int sessionType) : rig(KVN_PLUGIN_DIR, sessionType)
    {
        if (!rig.Init())
            std::abort();
        rig.Bind(client);
        rig.Settle();
        Clear();
    }
    // Reads every update the client was sent (the client's reader runs on
    // each) and drops the rest.
    void Clear()
    {
        client.Drain();
        {
            std::lock_guard lock(client.m);
            client.immediate.clear();
            client.others.clear();
        }
        {
            std::lock_guard lock(rig.router.m);
            rig.router.posts.clear();
        }
        std::lock_guard lock(rig.device->m);
        rig.device->written.clear();
    }

    hosttest::SessionRig rig;
    hosttest::FakeClient client;
};

// Session types: VT100, VT220, VT420, glass.
inline Rig& RigFor(uint8_t choice)
{
    static std::array<std::unique_ptr<Rig>, 4> rigs;
    static const int types[] = {19, 20, 21, 0};
    auto& rig = rigs[choice % 4];
    if (!rig)
        rig = std::make_unique<Rig>(types[choice % 4]);
    return *rig;
}

} // namespace hostfuzz
