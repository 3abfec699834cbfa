#pragma once
// CHarnessSession: a host session as an emulator plug-in sees it, without a
// device or clients: cells, status row, line store, and a record of the
// bytes the emulator wrote to the device. It acts on process and key results
// the way the server's sessions do.
#include "emul2/emul_loader.h"
#include "emul2/emul_session.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CHarnessSession : public CEmulBase {
public:
    CHarnessSession(int kind, int emulType, int rows);
    ~CHarnessSession() override;

    // Creates the emulator object through the library's new entry (or mc_new)
    // and hands over the callbacks. False when a needed entry is missing.
    bool Bind(const CEmulEntries& entries, bool messageCollector);

    // Feeds host bytes one at a time; returns every process result. A TN3270
    // session (kind 6) takes them as records instead: each record ending in
    // IAC EOR is put in the receive buffer and processed in one call (one
    // result a record); the bytes of an unfinished record wait for the next
    // feed.
    std::vector<int> Feed(std::span<const uint8_t> bytes);
    // The records of bytes that end in IAC EOR, as (offset, length) with the
    // IAC EOR included; IAC IAC is a data byte 0xFF. consumed is the end of
    // the last whole record.
    static std::vector<std::pair<size_t, size_t>> SplitRecords(std::span<const uint8_t> bytes,
                                                                size_t* consumed);
    // A key through the keyput entry, acting on its result as a session does.
    int Keyput(int key);
    // A click through the mouseclick entry, or the session's own cursor-key
    // fallback when the library has none.
    int MouseClick(int click);

    // Screen text of a row (character halves, NUL shown as blank, trailing
    // blanks removed); the status row is row RowCount()-1.
    std::string RowText(int row) const;
    int RowCount() const { return m_nRowCount; }
    uint16_t Attribute(int cell) const;
    uint16_t Character(int cell) const;

    CEmulTn3270Fields m_tn3270;       // the TN3270 session's fields (kind 6)
    std::string m_device;             // bytes written to the device
    std::vector<std::string> m_lines; // lines ended through the new-line callback
    int m_nScreenUpdates = 0;
    int m_nCursorUpdates = 0;
    int m_nLineUpdates = 0;

private:
    void ActOnKeyResult(int result);
    // TN3270: the session's part of a record before the plug-in reads it:
    // the screen size of an erase command, and the write control
    // character's keyboard restore, reset of modified tags and alarm.
    void BeforeRecord(const uint8_t* record, size_t length);
    void Resize(int rows, int cols);
    std::vector<int> FeedRecords(std::span<const uint8_t> bytes);
    void CursorHook();

    static void DeviceWrite(CEmulBase* session, const uint8_t* bytes, int length);
    static bool Cls(CEmulBase* session);
    static void NewLineFn(CEmulBase* session, int, int);
    static void MakeStatusLine(CEmulBase* session, int attribute);

    const CEmulEntries* m_pEntries = nullptr;
    PfnEmulKeyput m_pfnKeyput = nullptr;
    std::vector<uint8_t> m_pendingRecord; // TN3270: bytes of an unfinished record
};
