// KvRunRex for the tests, its time of day fixed at 12:00:00: every run of
// it starts as two timed jobs started in the same second do.
#include "tools/runrex/run_rex.h"

#include <ctime>

int main(int argc, char** argv)
{
    std::tm noon{};
    noon.tm_year = 126;
    noon.tm_mday = 5;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const std::time_t fixed = std::mktime(&noon);
    kvn::tools::RunRexMain(argc, argv, [fixed] { return fixed; });
}
