#pragma once
// File transfer of configuration files: the request naming a file and the
// response carrying a file (or why there is none) in either direction.
// The paths on the wire are texts for the peer; the file a process reads or
// writes is always chosen by the caller, never taken from the wire.
#include "acp/acp_buf.h"
#include "platform/durable_file.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// File kinds (lparam of both messages).
enum : uint32_t {
    ACP_FILE_USERCFG = 1,  // the user configuration
    ACP_FILE_SYSCFG = 2,   // the server configuration
};

// Open-mode bits on the wire (reading is 0).
enum : uint32_t {
    ACP_FILEMODE_WRITE = 0x0001,
    ACP_FILEMODE_CREATE = 0x1000,
    ACP_FILEMODE_BINARY = 0x8000,
    ACP_FILEMODE_READ_SOURCE = ACP_FILEMODE_BINARY,
    ACP_FILEMODE_WRITE_DEST = ACP_FILEMODE_CREATE | ACP_FILEMODE_WRITE | ACP_FILEMODE_BINARY,
};

// Status of a file response.
enum : uint32_t {
    ACP_FILE_READ_SOURCE = 0,  // given to Create: read the file
    ACP_FILE_FOLLOWS = 2,
    ACP_FILE_READ_FAILED = 3,
    ACP_FILE_OPEN_FAILED = 4,
    ACP_FILE_EMPTY = 5,
    ACP_FILE_LOCKED = 6,       // the reason text holds the locking user's id
    ACP_FILE_REFUSED = 7,
    ACP_FILE_EDIT_ENDED = 8,   // from the client: no file to save
};

class CAcpFileRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 40;
    using CAcpBuf::CAcpBuf;

    static CAcpFileRequest* Create(uint32_t hAcp, uint32_t kind, std::string_view sourcePath,
                                   std::string_view destPath, uint32_t sourceMode = ACP_FILEMODE_READ_SOURCE,
                                   uint32_t destMode = ACP_FILEMODE_WRITE_DEST, CAcpQueueSet* set = nullptr);

    uint32_t GetFileKind() const { return lparam; }
    uint32_t GetSourceMode() const { return GetU32(32); }
    uint32_t GetDestMode() const { return GetU32(36); }
    bool IsComplete() const;
    std::string GetSourcePath() const;
    std::string GetDestPath() const;

private:
    bool LengthsFit(bool log) const;
};

class CAcpFileResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 52;
    using CAcpBuf::CAcpBuf;

    // With status 0 the file at localFile is read (opened with sourceMode)
    // and carried with status 2, or the status tells why not (3, 4, 5). Any
    // other status is written as given and carries no file. The two paths
    // and the reason are texts for the peer. Null when there is no storage.
    static CAcpFileResponse* Create(uint32_t hAcp, uint32_t kind, uint32_t status, std::string_view sourcePath,
                                    std::string_view destPath, std::string_view reasonText, uint32_t sourceMode,
                                    uint32_t destMode, const std::string& localFile = {},
                                    CAcpQueueSet* set = nullptr);
    // The answer to a request: its hAcp, kind, paths and open modes.
    static CAcpFileResponse* Create(uint32_t status, const CAcpFileRequest& request, std::string_view reasonText,
                                    const std::string& localFile = {}, CAcpQueueSet* set = nullptr);

    uint32_t GetFileKind() const { return lparam; }
    uint32_t GetStatus() const { return GetU32(24); }
    uint32_t GetFileLength() const { return GetU32(36); }
    uint32_t GetSourceMode() const { return GetU32(40); }
    uint32_t GetDestMode() const { return GetU32(44); }
    bool IsComplete() const;
    std::string GetSourcePath() const;
    std::string GetDestPath() const;
    std::string GetReasonText() const;
    // The carried file; empty unless the status is 2 and the message is complete.
    std::span<const uint8_t> GetFile() const;
    // Writes the carried file to localFile (chosen by the caller) with the
    // destination open mode; only a complete response with status 2 and a
    // nonempty destination path is saved. The file is replaced whole or
    // left as it was, through a synced temporary copy beside it that check,
    // when given, may refuse (kvn::ReplaceFileDurably).
    bool Save(const std::string& localFile, const kvn::SaveCheck& check = {}) const;

private:
    bool LengthsFit(bool log) const;
};
