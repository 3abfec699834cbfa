#pragma once
// CDeviceSerial: the device over one COM port. It never touches the line
// itself: every port operation goes to the serial line library kvserial,
// bound by file name (libkvserial.so, from the program's folder) the first
// time a serial device is initialised, once per process.
//
// Serial host sessions read and write it; a client serial line's listen
// thread opens it, waits for a caller (Accept), hands it to a connection
// handler and waits for the call's end (WaitForDisconnect), so the listener,
// the handler's reader and its sender use one device at once: it is
// reference counted (AddRef, Release). The handle is atomic: Close on one
// thread while another reads is a normal case.
//
// The REXX serial functions call the library through the Kvn* wrappers of a
// script's own device; each answers -99 when the library cannot be bound.
#include "device/device.h"
#include "platform/event.h"

#include <atomic>
#include <mutex>
#include <string>

class CDeviceSerial : public CDevice {
public:
    // Answer of the REXX wrappers when the library cannot be bound.
    static constexpr int kLibraryMissing = -99;

    CDeviceSerial();
    ~CDeviceSerial() override;

    // Where LoadSerial looks for libkvserial.so; kvn::ProgramFolder() unless
    // set (tests: the build's plug-in folder, or an empty folder).
    static void SetLibraryFolder(const std::string& folder);
    static std::string GetLibraryFolder();
    // The pauses of the device, in milliseconds: the hold after a read error
    // (9000), after an accepted connection (2000) and between failed waits
    // for one (1000). Every one ends early on CancelBlocking. For tests.
    static void SetPauses(uint32_t readErrorHoldMs, uint32_t acceptPauseMs, uint32_t acceptRetryMs);

    // Binds the library once per process; true when it is bound. The
    // device's auxiliary value receives the library's version.
    bool LoadSerial();
    static bool IsLibraryBound();

    bool Init() override;
    // Opens a COM port as a direct connection.
    bool Open(int port);
    // Opens the port last opened again.
    bool Open() override;
    // Baud rate, then the line format as characters: data bits and stop bits
    // as digits, the parity letter. Always true; a refusal shows in the log.
    bool SetConfig(int baudRate, char dataBits, char stopBits, char parity);
    bool Close() override;
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    // Sets the cancel flag and releases a read blocked on the port.
    bool CancelBlocking() override;
    // Releases only the port's current blocked call; the cancel flag stays.
    bool CancelIOBlocking();
    // Wakes WaitForDisconnect.
    bool SignalDisconnect();
    // Waits until a caller raises a watched line; the device itself, none
    // when cancelled.
    virtual CDeviceSerial* Accept();
    // Blocks until the disconnect event is set; false after a cancel.
    virtual bool WaitForDisconnect();
    virtual bool CheckConnectionStatus();
    bool StartJournal();
    bool StopJournal();

    int AddRef();
    // Deletes the device when the count reaches 0.
    int Release();

    int GetPort() const { return m_nPort.load(); }
    int GetHandle() const { return m_nHandle.load(); }
    bool IsCancelled() const { return m_bCancel.load(); }
    // True once a read found the port closed by another holder; the device
    // then holds no port (until the next Open).
    bool WasClosedUnder() const { return m_bClosedUnder.load(); }

    // The configured parity code as the letter SetConfig takes: 2 'E',
    // 3 'O', 4 'M', 5 'S', any other 'N'.
    static char ParityLetter(int parityCode);

    // ---- REXX wrappers ----
    int KvnCommBreak(int port);
    int KvnCommClose(int port);
    int KvnCommCtrl(int port, int dtr, int rts);
    int KvnCommGetBaud(int port);
    int KvnCommGetBits(int port);
    int KvnCommGetParity(int port);
    int KvnCommGetStopBits(int port);
    int KvnCommGetStr(int port, char* buffer, int size);
    int KvnCommInputBytes(int port);
    int KvnCommOpen(int port);
    int KvnCommOutputBytes(int port);
    int KvnCommPutStr(int port, const char* buffer, int size);
    int KvnCommSetBaud(int port, int baudRate);
    int KvnCommSetLineC(int port, char bits, char stop, char parity);
    int KvnCommStatus(int port);
    int KvnCommJournalStart(int port, const char* type, char mode, const char* file, const char* stop1,
                            const char* stop2);
    int KvnCommJournalStop(int port);
    int KvnModemAnswer(int port, int timeoutMs);
    int KvnModemCall(int port, const char* number, int timeoutMs);
    int KvnModemDisconnect(int port);
    int KvnModemStatus(int port);
    // Ends a KvnModemCall or KvnModemAnswer waiting on another thread (a
    // script's halt) through the port's cancel.
    void CancelModemWait();

    // Last values given to SetConfig.
    int m_nBaudRate = 0;
    char m_chDataBits = 0;
    char m_chStopBits = 0;
    char m_chParity = 'N';

private:
    // Waits the time unless a cancel comes first.
    void Pause(uint32_t milliseconds);

    std::atomic<int> m_nPort{-1};
    std::atomic<int> m_nHandle{-1};
    std::atomic<bool> m_bCancel{false};
    std::atomic<bool> m_bClosedUnder{false};
    std::atomic<int> m_nModemWaitPort{0}; // the port of a modem call under way
    bool m_bJournalOn = false;
    kvn::Event m_evDisconnect{true, false};
    kvn::Event m_evCancel{true, false}; // ends the device's own pauses
    std::mutex m_lock;                  // the reference count
    int m_nRefCount = 1;
};
