// Shared-memory functions: thin handlers over the block operations of
// rexx_shm.h. Sizes, offsets and lengths are read as numbers; the data to
// write is taken with its full length.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_shm.h"

#include "log/trace.h"

#include <string>

namespace {

// Runs a Rexx call against a named memory block and hands the outcome back as the function's
// value. A handler opens its trace scope, lets Begin check the argument count and the script, and
// after that reads argv, so the indexes it uses are known to exist. Names and data pass through
// Arg, which keeps embedded zero bytes and turns a null string into an empty one. A failed block
// operation is still a valid Rexx call: its negative code, or empty text for a read, becomes the
// value.
std::string Arg(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

// The call dump, the count and the script: 0 to go on, else the code.
ULONG Begin(CTrace& trace, const RexxCall& call, ULONG count)
{
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(count)); rc != REXX_VALID_CALL)
        return rc;
    // The run time is tested for presence alone; the block operations are not handed it.
    return ::GetRexxRunTime() ? REXX_VALID_CALL : REXX_INCORRECT_CALL;
}

ULONG Code(PRXSTRING result, int code)
{
    // The block operation has already run at this point, so running out of memory for the result
    // does not undo it.
    set_return_int(result, code);
    return result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

} // namespace

// The fixed parameter names let the handler bodies build their RexxCall from name, argc, argv,
// queue and result.
#define KVN_SHR_HANDLER(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

KVN_SHR_HANDLER(KvnShrAlloc)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnShrAlloc");
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, 2); rc != REXX_VALID_CALL)
        return rc;
    return Code(result, ShrCreateBlock(Arg(argv[0]), rxstring_to_long(argv[1])));
}

KVN_SHR_HANDLER(KvnShrAccess)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnShrAccess");
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, 1); rc != REXX_VALID_CALL)
        return rc;
    return Code(result, ShrOpenBlock(Arg(argv[0])));
}

KVN_SHR_HANDLER(KvnShrFree)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnShrFree");
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, 1); rc != REXX_VALID_CALL)
        return rc;
    return Code(result, ShrClearBlock(Arg(argv[0])));
}

KVN_SHR_HANDLER(KvnShrRead)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnShrRead");
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, 3); rc != REXX_VALID_CALL)
        return rc;
    std::string data;
    // The handler passes on nothing but data. With a 17-byte block, 5 bytes from offset 15 would
    // end at 20, so data stays empty and the script gets an empty string.
    ShrReadBlock(Arg(argv[0]), rxstring_to_long(argv[1]), data, rxstring_to_long(argv[2]));
    return SetReturnText(result, data);
}

KVN_SHR_HANDLER(KvnShrWrite)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnShrWrite");
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, 3); rc != REXX_VALID_CALL)
        return rc;
    return Code(result, ShrWriteBlock(Arg(argv[0]), rxstring_to_long(argv[1]), Arg(argv[2])));
}
