#pragma once
// The server's components as the start and stop chain and the message
// routing know them: the destination bit each is posted to, and the
// component id (kvcid) each answers its start and stop with.
#include <cstdint>

// Destination bits of ::PostAcpMessage.
enum : uint32_t {
    KVDEST_APP = 1,       // the application's main thread
    KVDEST_SVRMGR = 2,
    KVDEST_HOSTMGR = 4,
    KVDEST_COMMMGR = 8,
    KVDEST_CFGMGR = 16,
    KVDEST_USERMGR = 32,
    KVDEST_TRAPMGR = 64,
    KVDEST_REXXMGR = 128,
    KVDEST_NOTFMGR = 256,
    KVDEST_APPMGR = 512,
};

// Component ids carried by the INITNOTIFY and SHUTNOTIFY answers.
enum : uint32_t {
    KVCID_SVRMGR = 0x2, // the server manager itself, to the main thread
    KVCID_HOST = 0x8,
    KVCID_SVRCOMM = 0x10,
    KVCID_USER = 0x100,
    KVCID_TRAP = 0x200,
    KVCID_REXX = 0x400,
    KVCID_NOTF = 0x800,
    KVCID_CONFIG = 0x1000,
    KVCID_APP = 0x4000,
    // Every component of the chain: the flags of a completed start.
    KVCID_ALL = 0x5F18,
};
