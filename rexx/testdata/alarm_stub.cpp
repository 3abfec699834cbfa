// A stand-in alarm library for the loader's refusals: STUB_VERSION is what
// alarm_version answers; STUB_ALL_ENTRIES 0 leaves out every other entry.
#include <stdint.h>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT int32_t alarm_version(void) { return STUB_VERSION; }
#if STUB_ALL_ENTRIES
STUB_EXPORT int32_t alarm_init(int32_t) { return 0; }
STUB_EXPORT int32_t alarm_exit(int32_t) { return 0; }
STUB_EXPORT int32_t alarm_cmd(int32_t, const char*, int32_t, const char*) { return 0; }
STUB_EXPORT int32_t alarm_cmdEx(int32_t, const char*, int32_t, const char*, char*) { return 0; }
STUB_EXPORT int32_t alarm_cmdScan(int32_t, const char*, int32_t, const char*) { return 0; }
#endif
