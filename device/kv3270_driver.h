#pragma once
// The seam between the 3270 adapter device and the adapter driver. The
// driver is opened by name and driven by I/O-control requests whose inputs
// are 32-bit words and whose outputs are bytes; map requests answer 32-bit
// handles that Resolve turns into process memory (a 64-bit address does not
// fit the requests' 4-byte answers). This system ships no adapter driver:
// unless one is installed (the simulated card of sim/ in tests), opening it
// fails as with a missing driver.
#include <cstdint>
#include <span>
#include <string>

namespace kvn::dev3270 {

// Request codes (device type 0x9C40, buffered).
enum : uint32_t {
    IOCTL_MAP_USER_MEMORY = 0x9C402000,
    IOCTL_RELEASE_MEMORY = 0x9C402004,
    IOCTL_MAP_USER_IO_PORT = 0x9C402008,
    IOCTL_RELEASE_IO_PORT = 0x9C40200C,
    IOCTL_READ_PORT_UCHAR = 0x9C406010,
    IOCTL_READ_PORT_USHORT = 0x9C406014,
    IOCTL_READ_PORT_ULONG = 0x9C406018,
    IOCTL_WRITE_PORT_UCHAR = 0x9C40A01C,
    IOCTL_WRITE_PORT_ULONG = 0x9C40A024,
    IOCTL_USE_PCI_SLOT = 0x9C40202C,
    IOCTL_RELEASE_PCI_MEMORY = 0x9C402030,
    IOCTL_GET_VERSION = 0x9C402034,
    IOCTL_INITIALIZE = 0x9C402038,
    IOCTL_IRMA_DOWNLOAD = 0x9C40203C,
    IOCTL_IRMA_DOWNLOAD_DONE = 0x9C402040,
    IOCTL_PCI_INQUIRY = 0x9C40204C,
};

class IKv3270Driver {
public:
    virtual ~IKv3270Driver() = default;
    // Opens the device by name; 0 or a system error number.
    virtual int Open(const std::string& name) = 0;
    virtual void Close() = 0;
    // One request; false with *error set when it fails.
    virtual bool IoControl(uint32_t code, std::span<const uint32_t> input, uint8_t* output,
                           uint32_t outputSize, uint32_t* bytesReturned, int* error) = 0;
    // The process memory behind a mapped handle, null for an unknown one.
    virtual uint8_t* Resolve(uint32_t handle) = 0;
};

// The driver of this process: null unless one was installed.
IKv3270Driver* Driver();
// Installs a driver (tests, before the first device's Init); null removes it.
void InstallDriver(IKv3270Driver* driver);

} // namespace kvn::dev3270
