#pragma once
// CCommAsst: the base of the transport assistants. For every client
// transport the configuration enables, the communications manager creates
// one assistant; it opens the transport's listening devices, starts one
// listen thread per device, counts the listeners' start and end reports and
// reports its own start and stop to the manager (ACP_COMMMGR_INITNOTIFY and
// ACP_COMMMGR_SHUTNOTIFY with its part bit), and builds a connection handler
// for every connection a listener accepted.
//
// Every operation runs on the manager's thread: listen threads never call an
// assistant, they post the transport's thread messages, which the manager's
// thread hands to the assistant of that transport. The operations are one
// interface, so the manager holds its assistants by transport and a new
// transport (serial lines, modems, telnet) is one class and one line in
// CCommMgr::CreateAssistant.
#include <cstdint>

class CDevice;

// Part bits of the transports in the manager's start and stop sets; each
// assistant reports with its own.
enum : uint32_t {
    KV_COMMASST_SERIAL = 0x40000,
    KV_COMMASST_MODEM = 0x80000,
    KV_COMMASST_TCPIP = 0x100000,
    KV_COMMASST_IPC = 0x200000,
    KV_COMMASST_TELNET = 0x400000,
    KV_COMMASST_WEB = 0x800000,
};

// The stop report the manager posts itself when no handler is left to stop.
inline constexpr uint32_t KV_COMMMGR_NO_HANDLERS = 0x4000;
// The sender of the local-pipe listen thread's reports.
inline constexpr uint32_t KV_IPCLISTEN_THREAD = 0x1000;

class CCommAsst {
public:
    CCommAsst();
    virtual ~CCommAsst();
    CCommAsst(const CCommAsst&) = delete;
    CCommAsst& operator=(const CCommAsst&) = delete;

    // Reads the transport's settings; false when they cannot be read.
    virtual bool Init() = 0;
    // Opens the listening devices and starts the listen threads; the start
    // is reported later with ACP_COMMMGR_INITNOTIFY.
    virtual bool InitSystem() = 0;
    // One listener's start report (sender: the listen thread, 0 for one that
    // failed before its thread ran, or the transport's own value).
    virtual bool InitNotify(uintptr_t sender, bool ok) = 0;
    // Stops the listen threads; the stop is reported later with
    // ACP_COMMMGR_SHUTNOTIFY. False (nothing stopped) during the start.
    virtual bool ShutSystem() = 0;
    // One listener's end report (sender as for InitNotify).
    virtual bool ShutNotify(uintptr_t sender, bool ok) = 0;
    // The last step of the stop.
    virtual bool Shutdown() = 0;
    // A connection a listener accepted: builds its handler, which owns the
    // device from then on (a device that gets no handler is deleted).
    virtual bool StartCommHandler(CDevice* device, bool ok) = 0;
    // Listener start reports that failed (serial lines and modems tell the
    // operator whether some failed).
    virtual int GetFailedInitNotify() const { return 0; }
};
