#pragma once
// The configuration's resource usage tables (COM ports 1 to 32, PCI 3270
// slots 1 to 16, IP ports), through which the model and the configuration
// editor keep one resource from being configured twice. Usage values: 0 free,
// 1 not available, 2 in use.
//
// The tables belong to the server configuration root, which registers itself
// here; the global functions forward to the registered tables and do nothing
// (returning false, 0 or an empty result) while none is registered.
#include <cstdint>
#include <vector>

enum : uint32_t {
    USAGE_FREE = 0,
    USAGE_NOT_AVAILABLE = 1,
    USAGE_IN_USE = 2,
};

namespace kvn {

class ConfigUsageTables {
public:
    virtual ~ConfigUsageTables() = default;

    virtual bool CommPortRegisterUsage(uint32_t port, uint32_t value) = 0;
    virtual bool CommPortUnregisterUsage(uint32_t port) = 0;
    virtual uint32_t CommPortCheckUsage(uint32_t port) const = 0;
    virtual bool CommPortGetAll(std::vector<uint32_t>& usage) const = 0;
    virtual bool Pci3270RegisterUsage(uint32_t slot, uint32_t value) = 0;
    virtual bool Pci3270UnregisterUsage(uint32_t slot) = 0;
    virtual bool Pci3270GetAll(std::vector<uint32_t>& usage) const = 0;
    virtual bool IpPortRegisterUsage(uint32_t port, uint32_t value) = 0;
    virtual bool IpPortUnregisterUsage(uint32_t port) = 0;
    virtual uint32_t IpPortCheckUsage(uint32_t port) const = 0;
};

// The tables the global functions act on; nullptr clears the registration.
void SetConfigUsageTables(ConfigUsageTables* tables);
ConfigUsageTables* GetConfigUsageTables();

} // namespace kvn

bool CommPortRegisterUsage(uint32_t port, uint32_t value);
bool CommPortUnregisterUsage(uint32_t port);
uint32_t CommPortCheckUsage(uint32_t port);
bool CommPortGetAll(std::vector<uint32_t>& usage);
bool Pci3270RegisterUsage(uint32_t slot, uint32_t value);
bool Pci3270UnregisterUsage(uint32_t slot);
bool Pci3270GetAll(std::vector<uint32_t>& usage);
bool IpPortRegisterUsage(uint32_t port, uint32_t value);
bool IpPortUnregisterUsage(uint32_t port);
uint32_t IpPortCheckUsage(uint32_t port);
