/*
 * Routes the global usage functions to the ConfigUsageTables object last passed to
 * SetConfigUsageTables. Each function fetches the pointer afresh, so a change of registration
 * takes effect on the next call. Ports, slots and values pass through unchecked; judging them is
 * left to the registered object.
 */
#include "config/usage_tables.h"

namespace kvn {
namespace {

// Not owned: nothing here deletes the object, so whoever registers it must clear or replace the
// pointer before destroying it.
ConfigUsageTables* s_pUsageTables = nullptr;

} // namespace

void SetConfigUsageTables(ConfigUsageTables* tables)
{
    s_pUsageTables = tables;
}

ConfigUsageTables* GetConfigUsageTables()
{
    return s_pUsageTables;
}

} // namespace kvn

using kvn::GetConfigUsageTables;

bool CommPortRegisterUsage(uint32_t port, uint32_t value)
{
    auto* t = GetConfigUsageTables();
    return t && t->CommPortRegisterUsage(port, value);
}

bool CommPortUnregisterUsage(uint32_t port)
{
    auto* t = GetConfigUsageTables();
    return t && t->CommPortUnregisterUsage(port);
}

uint32_t CommPortCheckUsage(uint32_t port)
{
    auto* t = GetConfigUsageTables();
    // With no tables registered the answer is 0, the same value as USAGE_FREE.
    return t ? t->CommPortCheckUsage(port) : 0;
}

bool CommPortGetAll(std::vector<uint32_t>& usage)
{
    // Cleared before the lookup, so a caller's old entries do not survive when no tables are
    // registered.
    usage.clear();
    auto* t = GetConfigUsageTables();
    return t && t->CommPortGetAll(usage);
}

bool Pci3270RegisterUsage(uint32_t slot, uint32_t value)
{
    auto* t = GetConfigUsageTables();
    return t && t->Pci3270RegisterUsage(slot, value);
}

bool Pci3270UnregisterUsage(uint32_t slot)
{
    auto* t = GetConfigUsageTables();
    return t && t->Pci3270UnregisterUsage(slot);
}

bool Pci3270GetAll(std::vector<uint32_t>& usage)
{
    usage.clear();
    auto* t = GetConfigUsageTables();
    return t && t->Pci3270GetAll(usage);
}

bool IpPortRegisterUsage(uint32_t port, uint32_t value)
{
    auto* t = GetConfigUsageTables();
    return t && t->IpPortRegisterUsage(port, value);
}

bool IpPortUnregisterUsage(uint32_t port)
{
    auto* t = GetConfigUsageTables();
    return t && t->IpPortUnregisterUsage(port);
}

uint32_t IpPortCheckUsage(uint32_t port)
{
    auto* t = GetConfigUsageTables();
    return t ? t->IpPortCheckUsage(port) : 0;
}
