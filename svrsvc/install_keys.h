#pragma once
// The keys an installation needs before kvsvrsvc runs in any mode, which
// neither the host nor the service manager creates: the product key with
// the installation path, and the service's Parameters key with its
// defaults. Values already there are kept.
#include "platform/key_store.h"

#include <string>

namespace kvn::svc {

// Writes what is missing; false when a value cannot be written.
bool WriteInstallationKeys(KeyStore& keys, const std::string& installPath);

} // namespace kvn::svc
