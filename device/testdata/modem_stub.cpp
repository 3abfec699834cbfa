// Incomplete modem libraries for the loader tests: one without ModemVersion,
// one with ModemVersion but none of the other entries.
#include <cstdint>

#ifdef KVN_STUB_WITH_VERSION
extern "C" __attribute__((visibility("default"))) int32_t ModemVersion()
{
    return 2;
}
#endif
extern "C" __attribute__((visibility("default"))) uint8_t ModemFreeBuffer(void*)
{
    return 1;
}
