/*
 * Applies one fixed umask, process-wide, to files created afterwards.
 */
#include "platform/file_modes.h"

#include <sys/stat.h>

namespace kvn {

void UseInstallationUmask()
{
    ::umask(static_cast<mode_t>(kInstallationUmask));
}

} // namespace kvn
