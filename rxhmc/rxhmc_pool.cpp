/*
 * Each call sends one request block to RexxVariablePool and hands back the pool's code unchanged.
 */
#include "rxhmc/rxhmc_pool.h"

#define INCL_RXSHV
#include "rexx/rexx_saa.h"

#include <cstring>

namespace kvn::rxhmc {

unsigned long FetchVariable(const std::string& name, std::string& value)
{
    SHVBLOCK block;
    // Zeroing also leaves the link to a next block null, so the pool handles this one request.
    std::memset(&block, 0, sizeof block);
    block.shvcode = RXSHV_FETCH;
    MAKERXSTRING(block.shvname, const_cast<char*>(name.data()), name.size());
    // No buffer: the interpreter allocates one of the value's size.
    block.shvvalue.strptr = nullptr;
    block.shvvaluelen = 0;
    const unsigned long rc = RexxVariablePool(&block);
    if (rc == RXSHV_OK && block.shvvalue.strptr)
        value.assign(block.shvvalue.strptr, block.shvvalue.strlength);
    else if (rc == RXSHV_OK)
        value.clear();
    // The interpreter allocated this memory, so it is given back through RexxFreeMemory, and not
    // before the copy above. On a failed fetch value keeps what the caller had in it.
    if (block.shvvalue.strptr)
        RexxFreeMemory(block.shvvalue.strptr);
    return rc;
}

unsigned long SetVariable(const std::string& name, std::string_view value)
{
    SHVBLOCK block;
    std::memset(&block, 0, sizeof block);
    block.shvcode = RXSHV_SET;
    MAKERXSTRING(block.shvname, const_cast<char*>(name.data()), name.size());
    // An empty value still needs a place.
    MAKERXSTRING(block.shvvalue, const_cast<char*>(value.empty() ? "" : value.data()), value.size());
    return RexxVariablePool(&block);
}

} // namespace kvn::rxhmc
