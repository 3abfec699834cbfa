/*
 * Holds the process-wide driver pointer in an atomic, so lookups and installs may cross threads.
 */
#include "device/kv3270_driver.h"

#include <atomic>

namespace kvn::dev3270 {
namespace {
std::atomic<IKv3270Driver*> g_driver{nullptr};
} // namespace

IKv3270Driver* Driver()
{
    return g_driver.load();
}

void InstallDriver(IKv3270Driver* driver)
{
    g_driver.store(driver);
}

} // namespace kvn::dev3270
