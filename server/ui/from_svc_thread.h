#pragma once
// CFromSvcThread: the service link's reader. It reports its start at once,
// waits until the handler has connected the pipe, then reads one record at a
// time and posts a copy of each to the main thread by its type. It ends on a
// read error, a broken pipe, a record it cannot take, or the handler's stop;
// it never enters a message loop.
#include "basui/kvn_thread.h"
#include "server/ui/svc_link.h"

#include <memory>

class CDevice;

class CFromSvcThread : public CKvnThread {
public:
    explicit CFromSvcThread(std::shared_ptr<CSvcLink> link);

    // Reads one whole record into buffer: its length, or 0 when the read
    // failed or the header was not acceptable (magic "KVSV", version 1, a
    // length from 20 to the buffer's 100 bytes). Nothing past the buffer
    // is read; device.m_nLastError tells why a read failed.
    static int ReadMessageFromServer(CDevice& device, CSvcRecord& buffer);

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void ReadLoop();
    // Posts a copy of the record to the main thread by its type.
    void HandOn(const CSvcRecord& record, int length);

    const std::shared_ptr<CSvcLink> m_pLink;
};
