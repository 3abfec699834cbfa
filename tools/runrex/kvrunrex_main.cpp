// KvRunRex: starts a REXX script inside a running kvserver.
#include "platform/file_modes.h"
#include "tools/runrex/run_rex.h"

int main(int argc, char** argv)
{
    kvn::UseInstallationUmask();
    kvn::tools::RunRexMain(argc, argv);
}
