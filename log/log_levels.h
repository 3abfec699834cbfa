#pragma once
// Line levels, configured level indices and component masks of the log
// engine. The numbers are shared by every program and library.
#include <cstdint>

// Line levels.
enum : uint32_t {
    LOG_PRIORITY = 10,
    LOG_ERROR = 20,
    LOG_WARNING = 30,
    LOG_INFO = 40,
    LOG_NOTICE = 50,      // least severe message level
    LOG_TRACE_PLAIN = 1040,
    LOG_TRACE = 1050,
    LOG_ENTER = 1060,
    LOG_EXIT = 1070,
    LOG_STATE = 1080,
    LOG_VERBOSE = 1100,   // followed by a source line
};

// Configured level indices (profiles and log settings).
enum : int {
    LOG_LEVEL_CONFIG = 0,
    LOG_LEVEL_PRIORITY = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_INFORMATION = 4,
    LOG_LEVEL_TRACE = 5,
    LOG_LEVEL_STATE = 6,
};

// Threshold of a newly opened program log, until a configured level applies.
inline constexpr uint32_t LOG_INITIAL_THRESHOLD = 40;

// Component masks: one bit per component, the same in every deliverable.
enum : uint32_t {
    TRACE_MASK_LOG = 0x1,
    TRACE_MASK_SERVER = 0x2,
    TRACE_MASK_BASE = 0x4,
    TRACE_MASK_HOST = 0x8,
    TRACE_MASK_SVRCOMM = 0x10,
    TRACE_MASK_ACP = 0x20,
    TRACE_MASK_CLIENT = 0x40,
    TRACE_MASK_CONSOLE = 0x80,
    TRACE_MASK_USER = 0x100,
    TRACE_MASK_TRAP = 0x200,
    TRACE_MASK_REXX = 0x400,
    TRACE_MASK_NOTF = 0x800,
    TRACE_MASK_CONFIG = 0x1000,
    TRACE_MASK_CLICOMM = 0x2000,
    TRACE_MASK_APP = 0x4000,
    TRACE_MASK_DEVICE = 0x8000,
    TRACE_MASK_SERIAL = 0x40000,
    TRACE_MASK_MODEM = 0x80000,
    TRACE_MASK_SERVICE = 0x200000,
    TRACE_MASK_SVCMGR = 0x400000,
    TRACE_MASK_ALL = 0xFFFFFFFF,
};

// The letter a line of this level shows.
char LogLevelLetter(uint32_t level);
