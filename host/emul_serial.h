#pragma once
// CEmulSerial: a terminal on a direct serial line. Its bytes are interpreted
// by the glass, HP, VT, Tandem or 3151 emulator plug-ins; the session adds to
// the core only the 3151 branch, which calls the 3151's cursor hook after
// every screen or cursor change. The line is a CDeviceSerial.
//
// Its reader CSerialFromHostThread reads up to 1999 bytes at a time in a loop
// of its own: a read error or an empty read is logged and reading goes on
// (the device holds the reader after a read error), until StopWork.
#include "host/emul.h"
#include "host/from_host_thread.h"
#include "host/host_mgr.h"

class CSerialFromHostThread : public CFromHostThread {
    KVN_DECLARE_THREAD_CLASS(CSerialFromHostThread)

public:
    // The most read at once.
    static constexpr size_t kMaxRead = 1999;

    bool DoWork() override;
};

class CEmulSerial : public CEmul {
public:
    explicit CEmulSerial(const CEmulContext& context);

    // Fills what the VT and 3151 plug-ins read before their new entry (the
    // protocol's session type and rows), then the core's Init.
    bool Init(const CEmulSessionConfig& config) override;
    int ProcessHostData() override;
    int Keyput(uint32_t hAcp, int keyCode) override;
    int ReportMemory(int argument) override;
    const CKvnThreadClass& GetFromHostThreadClass() override;

private:
    // The 3151's cursor hook (set-buffer-cursor), under the emulator lock.
    void CallCursorHook();
};

// The host manager's starter of connection kind 2 (direct serial line): opens
// and sets up the line, creates and starts the session and adds it.
CHostMgr::SessionStarter MakeSerialSessionStarter(const CEmulContext& context);
