// The host's records: TN3270E headers, 3270 commands, orders and data.
#include "3270df/tn3270df.h"

#include "log/trace.h"

int CTN3270DF::ProcessStream()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ProcessStream");
    // The write stream is not interpreted yet: a record changes nothing.
    return 0;
}
