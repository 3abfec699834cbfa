#pragma once
// The serial line library's inside (not part of its interface): the port
// record every entry works on, the port table, and what the modem and
// journal half shares with the line half.
#include "platform/serial_port.h"
#include "platform/wakeup.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "serial/kvserial.h"

namespace kvn::serial {

inline constexpr uint32_t kRaisedLines = kSerialLineCts | kSerialLineDsr | kSerialLineRlsd;

// Journal kinds.
inline constexpr int kJournalIo = 0;
inline constexpr int kJournalHex = 1;

// Directions of a journaled block.
enum class JournalDirection { Input, Output, Other };

// A port's journal; every field under lock (start, stop, auto-stop, close
// and every write take it).
struct PortJournal {
    PortJournal() = default;
    PortJournal(const PortJournal&) = delete;
    PortJournal& operator=(const PortJournal&) = delete;
    ~PortJournal()
    {
        if (file)
            std::fclose(file);
    }
    std::mutex lock;
    bool active = false;
    int kind = kJournalIo;
    std::FILE* file = nullptr;
    int32_t byteLimit = 0;   // 0: none
    int32_t recordLimit = 0; // 0: none
    int64_t stopTime = 0;    // seconds since 1970, 0: none
};

struct PortRecord {
    int port = 0;
    int type = 0;
    std::string path;
    SerialPort line;
    // Set by CancelBlocking, CommClose and a test's line change: a waiter
    // looks at the generation and the lines again.
    Wakeup wake;
    std::atomic<uint64_t> cancelGeneration{0};
    std::atomic<bool> closed{false};
    uint32_t controlEventMask = 0; // EV_ bits of the watched lines
    uint32_t fullEventMask = 0;
    uint32_t statusMask = 0;       // the lines that tell a connection (MS_ bits)
    uint32_t watchedLines = 0;     // the lines whose change ends a wait
    bool simulated = false;        // the line has no control lines of its own
    // The lines as the last wait saw them: a change since then is an event
    // even when nobody was waiting, as a port keeps its event history.
    std::atomic<uint32_t> seenLines{0};
    std::atomic<uint32_t> lastModemStatus{0};
    // A direct line without control lines of its own never sees them change:
    // showing a connection at its open counts as their raise, which the
    // first wait for a connection takes.
    std::atomic<bool> raisedAtOpen{false};
    // The port's settings as last set (a pseudo-terminal keeps only some of
    // them: it is always 8 bits without parity).
    std::mutex settingsLock;
    SerialSettings settings;
    // The modem's state: 9 while dialling or answering, then the last result.
    std::atomic<int> modemState{0};
    PortJournal journal;
};

using PortPtr = std::shared_ptr<PortRecord>;

struct Library {
    Library()
    {
        for (auto& lines : simulatedLines)
            lines = kRaisedLines;
    }
    std::mutex tableLock;
    std::array<PortPtr, KVSERIAL_MAXPORTS + 1> ports;
    std::array<std::mutex, KVSERIAL_MAXPORTS + 1> writeLocks;
    std::array<std::atomic<uint32_t>, KVSERIAL_MAXPORTS + 1> simulatedLines;
    std::mutex settingsLock; // base directory and profile
    std::string baseDirectory;
    const CKvnProfile* profile = nullptr;
};

Library& Lib();
bool ValidPort(int port);
PortPtr Find(int port);
uint32_t ReadLines(const PortRecord& record);
bool Cancelled(const PortRecord& record, uint64_t generation);

// Passes a block that was read or written to the port's journal.
void CommJournal(PortRecord& record, const char* block, int bytes, JournalDirection direction);
// Closes the journal of a port being closed.
void CloseJournal(PortRecord& record);
// Starts the journal a port gets at open from the key store or the profile.
void StartAutomaticJournal(int port);

// The modem's waits: the time (milliseconds) and the sleep between looks.
// Production reads the steady clock and sleeps on the port's wake-up (a
// cancel or close ends the sleep); tests put a clock that their sleep moves.
struct ModemTiming {
    std::function<int64_t()> now;
    // Sleeps ms on the port; false when the sleep ended on a cancel.
    std::function<void(int ms)> sleep;
};
// Empty functions restore the production timing.
void SetModemTiming(ModemTiming timing);

} // namespace kvn::serial
