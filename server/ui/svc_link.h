#pragma once
// What the service handler (main thread) and its two pipe threads share: the
// pipe device, the reader's flags and wait, and the application they post
// to. Held by shared_ptr, so it outlives whichever of the three ends last.
// Also the records of the service pipe: 100-byte blocks, passed between
// threads as heap objects that their receiver frees.
#include "platform/event.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class CDeviceIpc;

// Pipe name of the service link ("KVSVRSVC_PIPE").
inline constexpr const char* KVSVC_PIPE_NAME = "KVSVRSVC_PIPE";

// One record of the service pipe in its buffer.
inline constexpr size_t KVSVC_RECORD_SIZE = 100;
using CSvcRecord = std::array<uint8_t, KVSVC_RECORD_SIZE>;

// Ids of the link's threads in their start and stop answers.
enum : uint32_t {
    KV_TOSVC_THREAD = 0x8000000,
    KV_FROMSVC_THREAD = 0x10000000,
};

// Builds the server's records; each returns a new zero-filled block.
std::unique_ptr<CSvcRecord> MakeServerIdRecord();
std::unique_ptr<CSvcRecord> MakeServerStatusRecord(uint32_t status, uint32_t info);
// The little-endian word at offset (0 past the record).
uint32_t SvcRecordWord(const CSvcRecord& record, size_t offset);

// What the service link needs of the application.
class ISvcHandlerOwner {
public:
    virtual ~ISvcHandlerOwner() = default;
    // Any thread: posts to the main thread while a service handler exists.
    // False (logged) otherwise: the caller keeps what lParam points to.
    virtual bool PostAcpMessageToSvcHandler(uint32_t id, uintptr_t wParam, intptr_t lParam) = 0;
    // Main thread: the service asks for a normal stop. Unless a close is
    // already under way, the stop-requested-by-service flag is set and the
    // main window is closed, which stops the server without asking and ends
    // the process.
    virtual void OnServiceStopRequest() = 0;
    // Main thread: the service asks for a fast stop. The flag is set and the
    // process ends within ms (the application's fast shut-down).
    virtual void OnServiceForceRequest(uint32_t ms) = 0;
};

class CSvcLink {
public:
    explicit CSvcLink(ISvcHandlerOwner& owner) : m_owner(owner) {}

    ISvcHandlerOwner& Owner() const { return m_owner; }

    // The pipe device; null until the handler connects and after it ends.
    std::shared_ptr<CDeviceIpc> Device() const;
    void SetDevice(std::shared_ptr<CDeviceIpc> device);

    // Written by the main thread, read by the reader between reads.
    std::atomic<bool> m_bKeepReading{true};
    std::atomic<bool> m_bStopRequested{false};
    // Holds the reader's first read until the handler has connected (or
    // given up); set again by the handler's stop.
    kvn::Event m_evInitWait{false, false};

private:
    ISvcHandlerOwner& m_owner;
    mutable std::mutex m_lock;
    std::shared_ptr<CDeviceIpc> m_pDevice;
};
