#pragma once
// The modes of what an installation's programs write into its base folder:
// nothing for other accounts, read-only for the installation's group (logs
// and configuration files 0640, folders 0750).
namespace kvn {

inline constexpr unsigned kInstallationUmask = 027;

// Sets the process's umask to kInstallationUmask. Every program that writes
// into the base folder calls it first thing in main, before any thread
// starts.
void UseInstallationUmask();

} // namespace kvn
