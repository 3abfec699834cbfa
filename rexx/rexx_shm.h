#pragma once
// Named shared-memory blocks of the scripts (KVN_SHRALLOC and its
// neighbours). The block named N is the POSIX object "/kvn.N", created
// owner-only; other programs open it by that name. Bytes are read and
// written with pread/pwrite on the descriptor, never through a mapping,
// so a block another program shrinks cannot fault the server. Every
// operation runs under one process-wide lock.
//
// A block a script allocated or accessed stays open until the server ends;
// RemoveScriptBlocks then unlinks the names this process created (never one
// another program made). A read, write or clear of a name nobody holds makes
// a temporary block, created exclusively, that the call removes again.
#include <cstdint>
#include <string>

// Codes of the block operations.
enum : int {
    SHR_OK = 0,
    SHR_NO_BLOCK = -1, // the block could not be created or opened
    SHR_NO_VIEW = -2,  // the bytes asked for lie outside the block
};

// The largest size KVN_SHRALLOC accepts (the block holds one more byte).
inline constexpr int64_t kShrMaxSize = 0x7FFFFFFE;
// The longest read.
inline constexpr int64_t kShrMaxRead = 65535;

// The POSIX object name of a block, empty for a name that is refused
// (empty, or holding "/").
std::string ShrObjectName(const std::string& name);

int ShrCreateBlock(const std::string& name, int64_t size);
int ShrOpenBlock(const std::string& name);
int ShrClearBlock(const std::string& name);
// length bytes from offset into data (resized to length on SHR_OK).
int ShrReadBlock(const std::string& name, int64_t offset, std::string& data, int64_t length);
int ShrWriteBlock(const std::string& name, int64_t offset, const std::string& data);

// Where the names this process creates are recorded (empty: nowhere), so
// the next start removes what a killed run left. The file's names of an
// earlier run are unlinked now and the file emptied.
void ShrSetRecordFile(const std::string& path);
// Closes every block held and unlinks the names this process created.
void RemoveScriptBlocks();
// Closes every block held and forgets the names without removing them, as
// a killed run would (tests).
void ShrForgetBlocks();
// The names created and not yet removed (tests).
size_t ShrCreatedCount();
