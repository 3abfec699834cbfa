#pragma once
// CTrapScannerThread: the thread of one session's trap scanner. Its start
// reports to the scanner and runs the scanning loop; when the loop returns
// the thread ends and reports its end. It deletes itself; the scanner waits
// on its queue.
#include "basui/kvn_thread.h"

#include <string>

class CTrapScanner;

class CTrapScannerThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CTrapScannerThread)

public:
    CTrapScannerThread() = default;

    // Set before the thread is resumed.
    CTrapScanner* m_pTrapScanner = nullptr;
    std::string m_strSessionName;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
