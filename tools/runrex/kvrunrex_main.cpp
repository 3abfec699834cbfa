// KvRunRex: starts a REXX script inside a running kvserver.
#include "tools/runrex/run_rex.h"

int main(int argc, char** argv)
{
    kvn::tools::RunRexMain(argc, argv);
}
