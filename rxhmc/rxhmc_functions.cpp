// The package's REXX functions. Regina calls them directly on the script's
// thread (they are not behind the bridge's dispatcher); their results are
// decimal numbers, which always fit the interpreter's own result buffer.
#define INCL_RXSHV
#include "rxhmc/rxhmc_exports.h"

#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rxhmc/rxhmc_output.h"
#include "rxhmc/rxhmc_pool.h"
#include "rxhmc/rxhmc_script_array.h"
#include "rxhmc/rxhmc_vars.h"
#include "sim/hmc/hwmca_api.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Implements the REXX functions through which a script opens an HMC connection, queries it, waits
// for events, sends commands and closes it. RXHWMCAINITIALIZE takes a table slot under the
// script's START_TIME and stores the connection there; the later calls find that slot by the same
// variable, copy the connection and build an API block from it. Answers pass through ReadAnswer
// into the script's stem. An HMC code goes back as the function's decimal result, while missing
// arguments or an exception make the REXX call itself fail.
#define RXHMC_EXPORT extern "C" __attribute__((visibility("default")))

using kvn::rxhmc::CRxHmcScriptArray;
using kvn::rxhmc::FetchVariable;
using kvn::rxhmc::HmcConnection;
using kvn::rxhmc::RxHmcScriptArray;
using kvn::rxhmc::SetVariable;
using kvn::rxhmc::SlotUse;

namespace {

// The event buffer of RXHWMCAWAITEVENT and the first buffer of RXHWMCAGET.
constexpr unsigned long kEventBufferSize = 5427;
// Smaller than one HwmcaDataType, so the first HwmcaGet serves to learn the size, and an answer
// that holds a record takes the second call.
constexpr unsigned long kShortGetSize = 13;
// What one command may carry.
constexpr long kMaxCommandArguments = 10;
// Counted without the terminating zero: 511 characters are taken and go out as 512 bytes, 512
// characters are refused.
constexpr size_t kMaxCommandDatum = 511;

// No connection for the calling script.
constexpr int kNoConnection = -1;

// Copies by length, since a REXX string may hold zero bytes and need not end in one. An omitted
// argument becomes an empty string, so a caller that must tell the two apart checks strptr first.
std::string Arg(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

// The first count arguments are all given (an omitted one counts as missing).
bool HasArgs(ULONG argc, PRXSTRING argv, ULONG count)
{
    if (argc < count || (count > 0 && !argv))
        return false;
    for (ULONG i = 0; i < count; ++i)
        if (!argv[i].strptr)
            return false;
    return true;
}

// The optional time-out argument at index i: -1 when omitted.
long TimeoutArg(ULONG argc, PRXSTRING argv, ULONG i)
{
    // The count is tested first because argv[i] does not exist beyond argc. An argument left out
    // between commas also means waiting without limit.
    if (argc <= i || !RexxArgGiven(argv[i]))
        return HWMCA_INFINITE_WAIT;
    return rxstring_to_long(argv[i]);
}

// The HMC API's view of a connection; points into connection, which must
// outlive it.
HwmcaInitBlock BlockOf(const HmcConnection& connection)
{
    HwmcaInitBlock block{};
    block.ulEventMask = connection.eventMask;
    block.ulReserved = connection.reserved;
    block.lAgentSocket = connection.agentSocket;
    block.ulAgentAddress = connection.agentAddress;
    block.pszTarget = connection.target.c_str();
    block.pszCommunity = connection.community.c_str();
    return block;
}

// The calling script's slot, found (or with assign taken) by its START_TIME;
// -1 when it has none.
int FindSlot(CTrace& trace, bool assign)
{
    std::string startTime;
    // Reads a variable of the calling script, so the script must have START_TIME set when it
    // calls. A failed read gives -1 just like an unknown key, and callers answer both with
    // kNoConnection.
    const unsigned long rc = FetchVariable("START_TIME", startTime);
    if (rc != 0) {
        KVN_LOG(LOG_ERROR, "RexxVariablePool returned: %lu", rc);
        return -1;
    }
    // A string of its own, so that c_str() gives the log a text that ends after the key's nine
    // characters.
    const std::string key(CRxHmcScriptArray::KeyOf(startTime));
    bool assigned = false;
    // A successful Acquire counts a use that keeps the slot from being emptied. Callers therefore
    // hand the index straight to a SlotUse instead of holding a bare number.
    const int index = RxHmcScriptArray().Acquire(startTime, assign, &assigned);
    if (index < 0) {
        if (assign)
            KVN_LOG(LOG_ERROR, "No free REXX script array entry for START_TIME: %s", key.c_str());
        else
            KVN_LOG(LOG_ERROR, "Unable to find matching START_TIME in REXX script array for: %s", key.c_str());
    } else if (assigned) {
        KVN_LOG(LOG_STATE, "Assigning START_TIME: %s to script array index: %d", key.c_str(), index);
    } else {
        KVN_LOG(LOG_STATE, "Found matching START_TIME for script array index: %d", index);
    }
    return index;
}

void LogBlock(CTrace& trace, const HwmcaInitBlock& block)
{
    KVN_LOG(LOG_STATE, "EventMask: %" PRIu32 "  Reserved: %" PRIu32 "  Agent socket: %ld  Agent address: %" PRIx32,
            block.ulEventMask, block.ulReserved, block.lAgentSocket, block.ulAgentAddress);
}

// Writes the number and picks the return code for the interpreter. An HMC error is still a valid
// call whose result the script can test; only a result without a buffer counts as exhausted
// resources.
APIRET Result(PRXSTRING result, long value)
{
    set_return_long(result, value);
    return result && result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

// One command argument as read from the script's stem.
struct CommandArgument {
    // Decides which member below carries the value: text for octet strings, neither for
    // HWMCA_TYPE_NULL, number for every other type.
    uint32_t type = 0;
    std::string text; // octet strings: the text, sent with its terminating zero
    int32_t number = 0;
};

// Reads stem.n.TYPE and stem.n.DATA for n = 1 to stem.0. 0 with the list
// read; a variable-pool code when a read failed; or an HMC command code when
// the list is longer or a datum larger than a command takes.
long ReadCommandArguments(CTrace& trace, const std::string& stem, const std::string& commandId,
                          std::vector<CommandArgument>& arguments)
{
    std::string countText;
    // The stem is used as given and must bring its own dot: "ARGS." leads to ARGS.0, ARGS.1.TYPE
    // and ARGS.1.DATA.
    unsigned long rc = FetchVariable(stem + "0", countText);
    if (rc != 0) {
        KVN_LOG(LOG_ERROR, "RexxVariablePool call failed, rc: %lu", rc);
        return static_cast<long>(rc);
    }
    const long count = rxstring_to_long(countText.size(), countText.data());
    KVN_LOG(LOG_STATE, "Number of HwmcaCommand arguments: %ld", count);
    // 10 is taken and 11 refused before any element is read. A count of zero or less skips the
    // loop and returns 0 with an empty list.
    if (count > kMaxCommandArguments) {
        KVN_LOG(LOG_ERROR, "HwmcaCommand takes at most %ld arguments", kMaxCommandArguments);
        return HWMCA_CMD_INVALID_PARAMETER;
    }
    for (long n = 1; n <= count; ++n) {
        const std::string typeName = stem + std::to_string(n) + ".TYPE";
        const std::string dataName = stem + std::to_string(n) + ".DATA";
        std::string typeText;
        std::string data;
        KVN_LOG(LOG_STATE, ".TYPE varname: %s", typeName.c_str());
        rc = FetchVariable(typeName, typeText);
        // DATA is read only after TYPE succeeded, so rc below holds the first failure of the pair.
        // Both are read for every element, including those of HWMCA_TYPE_NULL.
        if (rc == 0) {
            KVN_LOG(LOG_STATE, ".TYPE vardata: %s", typeText.c_str());
            KVN_LOG(LOG_STATE, ".DATA varname: %s", dataName.c_str());
            rc = FetchVariable(dataName, data);
        }
        if (rc != 0) {
            KVN_LOG(LOG_ERROR, "RexxVariablePool call failed, rc: %lu", rc);
            // Elements read so far stay in the list. RXHWMCACOMMAND returns on any code but 0, so
            // a partial list is not sent.
            return static_cast<long>(rc);
        }
        KVN_LOG(LOG_STATE, ".DATA vardata: %s", data.c_str());
        // The limit applies to the text as read, before its type is looked at, so it also covers
        // digits meant for a number.
        if (data.size() > kMaxCommandDatum) {
            KVN_LOG(LOG_ERROR, "HwmcaCommand argument: %ld is %zu characters long; at most %zu are taken", n,
                    data.size(), kMaxCommandDatum);
            return HWMCA_CMD_INVALID_DATA_LENGTH;
        }
        CommandArgument argument;
        argument.type = static_cast<uint32_t>(rxstring_to_long(typeText.size(), typeText.data()));
        if (argument.type == HWMCA_TYPE_OCTETSTRING) {
            argument.text = data;
            KVN_LOG(LOG_STATE, "HwmcaCommand argument: %ld contains HWMCA_TYPE_OCTETSTRING: %s  length: %zu", n,
                    argument.text.c_str(), argument.text.size() + 1);
            if (n == 1 && commandId == HWMCA_LOAD_COMMAND)
                KVN_LOG(LOG_INFO, "Load Address: %s", argument.text.c_str());
        } else if (argument.type == HWMCA_TYPE_NULL) {
            KVN_LOG(LOG_STATE, "HwmcaCommand argument: %ld contains HWMCA_TYPE_NULL", n);
        } else {
            // Every type other than octet string and null ends here and is sent as a 32-bit number
            // under the type the script gave.
            argument.number = static_cast<int32_t>(rxstring_to_long(data.size(), data.data()));
            KVN_LOG(LOG_STATE, "HwmcaCommand argument: %ld contains HWMCA_TYPE_INTEGER", n);
        }
        arguments.push_back(std::move(argument));
    }
    return 0;
}

// Only writes to the log. A command identifier not in the list is reported as unrecognized and
// still sent by the caller.
void LogCommand(CTrace& trace, const std::string& commandId)
{
    static constexpr struct {
        const char* id;
        const char* text;
    } kCommands[] = {
        {HWMCA_ACTIVATE_COMMAND, "Performing HWMCA_ACTIVATE_COMMAND"},
        {HWMCA_DEACTIVATE_COMMAND, "Performing HWMCA_DEACTIVATE_COMMAND"},
        {HWMCA_SEND_OPSYS_COMMAND, "Performing HWMCA_SEND_OPSYS_COMMAND"},
        {HWMCA_RESETNORMAL_COMMAND, "Performing HWMCA_RESETNORMAL_COMMAND"},
        {HWMCA_START_COMMAND, "Performing HWMCA_START_COMMAND"},
        {HWMCA_STOP_COMMAND, "Performing HWMCA_STOP_COMMAND"},
        {HWMCA_PSWRESTART_COMMAND, "Performing HWMCA_PSWRESTART_COMMAND"},
        {HWMCA_LOAD_COMMAND, "Performing HWMCA_LOAD_COMMAND"},
    };
    for (const auto& command : kCommands) {
        // The whole identifier has to match. The one for activate ends in 4.1 and the one for load
        // in 4.10, so a comparison by prefix would take a load for an activate.
        if (commandId == command.id) {
            KVN_LOG(LOG_INFO, "%s", command.text);
            return;
        }
    }
    KVN_LOG(LOG_INFO, "Unrecognized command being performed: %s", commandId.c_str());
}

} // namespace

RXHMC_EXPORT APIRET APIENTRY RXHWMCALOADFUNCS(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaLoadFuncs");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        for (const char* function : kRxHwmcaFunctions) {
            // The function's name serves as both REXX name and entry point. The library is given
            // without prefix and suffix, in the form Regina turns into the file name.
            const APIRET rc = RexxRegisterFunctionDll(function, KVRXHMC_REXX_LIBRARY, function);
            if (rc != RXFUNC_OK)
                KVN_LOG(LOG_WARNING, "RexxRegisterFunctionDll %s returned: %lu", function, rc);
        }
        // The result is 0 even when a registration was refused; such a refusal shows in the log.
        return Result(result, 0);
    } catch (...) {
        // Regina calls through a C interface, so exceptions are stopped here and the script sees
        // an incorrect call.
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCADEFINEVARS(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaDefineVars");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        unsigned long last = 0;
        for (const kvn::rxhmc::HmcVariable& variable : kvn::rxhmc::HmcVariables()) {
            last = SetVariable(variable.name, variable.value);
            // RXSHV_NEWV says the variable did not exist before, which is the normal case on a
            // first run. Folding it into RXSHV_OK makes first and repeated runs return the same
            // number.
            if (last == RXSHV_NEWV)
                last = RXSHV_OK;
            else if (last != RXSHV_OK)
                KVN_LOG(LOG_ERROR, "Set RexxVariablePool returned: %lu", last);
        }
        // This is the code of the last variable in the table; failures of earlier ones are in the
        // log.
        return Result(result, static_cast<long>(last));
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCAINITIALIZE(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaInitialize");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        if (!HasArgs(argc, argv, 1)) {
            KVN_LOG(LOG_ERROR, "No parameters provided to RxHwmcaInitialize");
            return REXX_INCORRECT_CALL;
        }
        const long timeout = TimeoutArg(argc, argv, 1);
        KVN_LOG(LOG_STATE, "RxHwmcaInitialize timeout value: %ld", timeout);
        CRxHmcScriptArray& table = RxHmcScriptArray();
        // Has to come before FindSlot. A slot already in use during the clearing is emptied at its
        // last Release, so the new connection would be lost when this call ends.
        if (table.InitializeOnce())
            KVN_LOG(LOG_INFO, "RxHmcScriptArray successfully initialized.");

        // With assign set, a script that initializes again under the same START_TIME gets its old
        // slot back, and the new connection replaces the old one there.
        SlotUse slot(table, FindSlot(trace, true));
        if (slot.Index() < 0)
            return Result(result, kNoConnection);
        KVN_LOG(LOG_STATE, "Using RxHmcScriptArray index: %d", slot.Index());

        const std::string stem = Arg(argv[0]);
        HmcConnection connection;
        // The three reads below log a failure and go on with whatever text was left, so the checks
        // and the HMC API decide whether the connection can be made.
        unsigned long rc = FetchVariable(stem + "TARGET", connection.target);
        if (rc != 0)
            KVN_LOG(LOG_ERROR, "TARGET RexxVariablePool call returned: %lu", rc);
        rc = FetchVariable(stem + "COMMUNITY", connection.community);
        if (rc != 0)
            KVN_LOG(LOG_ERROR, "COMMUNITY RexxVariablePool call returned: %lu", rc);
        std::string mask;
        rc = FetchVariable(stem + "EVENTMASK", mask);
        if (rc != 0)
            KVN_LOG(LOG_ERROR, "EVENTMASK RexxVariablePool call returned: %lu", rc);
        connection.eventMask = static_cast<uint32_t>(rxstring_to_long(mask.size(), mask.data()));
        KVN_LOG(LOG_STATE, "Prior to RxHwmcaInitialize call. EventMask: %" PRIx32 "  Reserved: %" PRIu32,
                connection.eventMask, connection.reserved);

        // Texts longer than the connection holds never reach the API.
        int code = HWMCA_DE_NO_ERROR;
        // A text exactly as long as the limit passes. A refused one leaves code at an error, so
        // the branch that frees the slot runs as it does after a failed API call.
        if (connection.target.size() > HWMCA_MAX_TARGET_LEN) {
            KVN_LOG(LOG_ERROR, "TARGET of %zu characters is longer than %u", connection.target.size(),
                    HWMCA_MAX_TARGET_LEN);
            code = HWMCA_DE_INVALID_HOST;
        } else if (connection.community.size() > static_cast<size_t>(HWMCA_MAX_COMMUNITY_LEN)) {
            KVN_LOG(LOG_ERROR, "COMMUNITY of %zu characters is longer than %ld", connection.community.size(),
                    HWMCA_MAX_COMMUNITY_LEN);
            code = HWMCA_DE_INVALID_COMMUNITY;
        } else {
            HwmcaInitBlock block = BlockOf(connection);
            code = HwmcaInitialize(&block, timeout);
            KVN_LOG(LOG_INFO, "HwmcaInitialize returned: %d", code);
            // The API works on the temporary block, so what it filled in is copied back. Without
            // this the stored connection would lack the socket and address later calls need.
            connection.agentSocket = block.lAgentSocket;
            connection.agentAddress = block.ulAgentAddress;
            connection.eventMask = block.ulEventMask;
            connection.reserved = block.ulReserved;
        }
        // A code of 1 or more is a failure; the host and community refusals above must therefore
        // stay positive to reach the Free below.
        if (code < 1) {
            KVN_LOG(LOG_INFO, "HwmcaInitialize was successful.");
            KVN_LOG(LOG_STATE, "EventMask: %" PRIu32 "  Reserved: %" PRIu32 "  Agent socket: %ld  Agent address: %" PRIx32,
                    connection.eventMask, connection.reserved, connection.agentSocket, connection.agentAddress);
            table.SetConnection(slot.Index(), connection);
        } else {
            // Otherwise later calls would find a slot without a working connection. This also
            // gives up an earlier connection the script held in the same slot.
            table.Free(slot.Index());
        }
        return Result(result, code);
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCATERMINATE(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaTerminate");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        // The first argument must be present, but its value is not used: the connection comes from
        // START_TIME. The same holds for get, wait and command.
        if (!HasArgs(argc, argv, 1)) {
            KVN_LOG(LOG_ERROR, "Insufficient parameters provided to RxHwmcaTerminate");
            return REXX_INCORRECT_CALL;
        }
        const long timeout = TimeoutArg(argc, argv, 1);
        KVN_LOG(LOG_STATE, "RxHwmcaTerminate timeout value: %ld", timeout);
        CRxHmcScriptArray& table = RxHmcScriptArray();
        // Without assign, so a script that never initialized gets -1 instead of a fresh slot with
        // nothing to terminate.
        SlotUse slot(table, FindSlot(trace, false));
        if (slot.Index() < 0) {
            KVN_LOG(LOG_ERROR, "Unable to locate script array entry to terminate.");
            return Result(result, kNoConnection);
        }
        // Held in a local object because the block points at its strings, which must last until
        // HwmcaTerminate returns.
        const HmcConnection connection = table.Connection(slot.Index());
        HwmcaInitBlock block = BlockOf(connection);
        const int code = HwmcaTerminate(&block, timeout);
        KVN_LOG(LOG_INFO, "HwmcaTerminate returned: %d", code);
        // Freed whatever the code, so after a failed terminate the script has to initialize again.
        // A second script still using the slot keeps its connection until that use ends.
        table.Free(slot.Index());
        return Result(result, code);
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCAGET(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaGet");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        if (!HasArgs(argc, argv, 3)) {
            KVN_LOG(LOG_ERROR, "Insufficient parameters provided to RxHwmcaGet");
            return REXX_INCORRECT_CALL;
        }
        const long timeout = TimeoutArg(argc, argv, 3);
        KVN_LOG(LOG_STATE, "RxHwmcaGet timeout value: %ld", timeout);
        CRxHmcScriptArray& table = RxHmcScriptArray();
        SlotUse slot(table, FindSlot(trace, false));
        if (slot.Index() < 0)
            return Result(result, kNoConnection);
        const std::string objectId = Arg(argv[1]);
        const std::string outStem = Arg(argv[2]);
        const HmcConnection connection = table.Connection(slot.Index());
        HwmcaInitBlock block = BlockOf(connection);

        // Aligned as a record because ReadAnswer treats the bytes as HwmcaDataType.
        alignas(HwmcaDataType) unsigned char shortBuffer[kShortGetSize] = {};
        unsigned long needed = 0;
        int code = HwmcaGet(&block, objectId.c_str(), shortBuffer, kShortGetSize, &needed, timeout);
        // An answer larger than the first buffer is asked for again below.
        if (needed > kShortGetSize)
            KVN_LOG(LOG_STATE, "HwmcaGet answer needs %lu bytes, rc: %d", needed, code);
        else if (code != HWMCA_DE_NO_ERROR)
            KVN_LOG(LOG_WARNING, "HwmcaGet call failed, rc: %d", code);
        const void* answer = shortBuffer;
        // needed can exceed what was offered, so the smaller of the two is the number of bytes
        // that may be read.
        unsigned long answerSize = std::min(needed, kShortGetSize);
        // Memory from calloc must go back through free, hence the deleter. The owner is declared
        // out here because answer points into the buffer after the block that fills it.
        std::unique_ptr<void, decltype(&std::free)> large(nullptr, &std::free);
        if (needed > kShortGetSize) {
            large.reset(std::calloc(1, needed));
            if (!large) {
                KVN_LOG(LOG_ERROR, "Error allocating %lu bytes for HwmcaGet call", needed);
                return Result(result, code);
            }
            // The next call overwrites needed, so the allocated size is kept apart. If the first
            // call asks for 200 bytes and the answer has since grown to 240, 200 are offered and
            // min(240, 200) = 200 are read.
            const unsigned long size = needed;
            code = HwmcaGet(&block, objectId.c_str(), large.get(), size, &needed, timeout);
            if (code != HWMCA_DE_NO_ERROR)
                KVN_LOG(LOG_WARNING, "HwmcaGet call failed, rc: %d", code);
            answer = large.get();
            answerSize = std::min(needed, size);
        }
        // After an error no output variable is set, so the stem keeps what it held before the
        // call.
        if (code == HWMCA_DE_NO_ERROR) {
            const auto records = kvn::rxhmc::ReadAnswer(trace, answer, answerSize);
            auto set = [](const std::string& variable, std::string_view value) {
                return SetVariable(variable, value);
            };
            // The requested identifier decides the form: a group list stores DATA for octet
            // strings alone and cuts it at the first zero, any other answer keeps full length and
            // numbers.
            if (kvn::rxhmc::IsGroupListId(objectId))
                kvn::rxhmc::ProcessGroupOutput(trace, outStem, records, set);
            else
                kvn::rxhmc::ProcessGetOutput(trace, outStem, records, set);
        }
        return Result(result, code);
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCABUILDATTRIBUTEID(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue,
                                                     PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaBuildAttributeId");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        if (!HasArgs(argc, argv, 3)) {
            KVN_LOG(LOG_ERROR, "Insufficient parameters provided to RxHwmcaBuildAttributeId");
            return REXX_INCORRECT_CALL;
        }
        const std::string variable = Arg(argv[0]);
        const std::string objectId = Arg(argv[1]);
        const std::string suffix = Arg(argv[2]);
        // One more than the longest identifier, so 80 characters still leave room for the
        // terminating zero. No slot is looked up, since building an identifier takes no
        // connection.
        char id[HWMCA_MAX_ID_LEN + 1] = {};
        const int code = HwmcaBuildAttributeId(id, objectId.c_str(), suffix.c_str());
        if (code != HWMCA_DE_NO_ERROR) {
            KVN_LOG(LOG_WARNING, "HwmcaBuildAttributeId call failed, rc: %d", code);
        } else {
            // Sets the last byte again after the call, so the text ends inside the array when it
            // is logged and stored.
            id[HWMCA_MAX_ID_LEN] = '\0';
            KVN_LOG(LOG_STATE, "REXX varname: %s", variable.c_str());
            KVN_LOG(LOG_STATE, "REXX vardata: %s", id);
            const unsigned long rc = SetVariable(variable, id);
            // Both codes mean the variable was set. Another one is logged, while the script still
            // receives the code of the build itself.
            if (rc != RXSHV_OK && rc != RXSHV_NEWV)
                KVN_LOG(LOG_ERROR, "Set RexxVariablePool returned: %lu", rc);
        }
        return Result(result, code);
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCAWAITEVENT(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaWaitEvent");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        if (!HasArgs(argc, argv, 2)) {
            KVN_LOG(LOG_ERROR, "Insufficient parameters provided to RxHwmcaWaitEvent");
            return REXX_INCORRECT_CALL;
        }
        const long timeout = TimeoutArg(argc, argv, 2);
        KVN_LOG(LOG_STATE, "RxHwmcaWaitEvent timeout value: %ld", timeout);
        CRxHmcScriptArray& table = RxHmcScriptArray();
        // The use lasts through the whole wait. If another script with the same key terminates
        // meanwhile, the slot is marked as freed but not emptied or given away.
        SlotUse slot(table, FindSlot(trace, false));
        if (slot.Index() < 0)
            return Result(result, kNoConnection);
        KVN_LOG(LOG_STATE, "Using RxHmcScriptArray index: %d", slot.Index());
        const std::string outStem = Arg(argv[1]);
        // A copy of its own, so the strings the block points at do not change when the table entry
        // is replaced during the wait.
        const HmcConnection connection = table.Connection(slot.Index());
        HwmcaInitBlock block = BlockOf(connection);
        LogBlock(trace, block);

        // Records are aligned in the buffer as in any answer.
        auto buffer = std::make_unique<HwmcaDataType[]>(kEventBufferSize / sizeof(HwmcaDataType) + 1);
        unsigned long needed = 0;
        const int code = HwmcaWaitEvent(&block, buffer.get(), kEventBufferSize, &needed, timeout);
        if (code != HWMCA_DE_NO_ERROR)
            KVN_LOG(LOG_WARNING, "HwmcaWaitEvent call failed, rc: %d", code);
        // An event of more than 5427 bytes is logged and not stored, and unlike RXHWMCAGET there
        // is no second call with a larger buffer. The script still gets the code of the wait.
        if (needed > kEventBufferSize) {
            KVN_LOG(LOG_ERROR, "Event buffer not large enough, number of bytes needed: %lu", needed);
        } else if (code == HWMCA_DE_NO_ERROR) {
            // needed is at most the buffer size in this branch, so it can serve as the length to
            // read.
            const auto records = kvn::rxhmc::ReadAnswer(trace, buffer.get(), needed);
            kvn::rxhmc::ProcessGetOutput(trace, outStem, records,
                                         [](const std::string& variable, std::string_view value) {
                                             return SetVariable(variable, value);
                                         });
        }
        return Result(result, code);
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}

RXHMC_EXPORT APIRET APIENTRY RXHWMCACOMMAND(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaCommand");
        ReportMemoryRegisteredFunction(trace, RexxCall{name, argc, argv, queue, result});
        // The fourth argument has to be there but may be left empty. A call with ", ," before the
        // time-out gives five arguments with a null fourth, which means no command arguments.
        if (!HasArgs(argc, argv, 3) || argc < 4) {
            KVN_LOG(LOG_ERROR, "Insufficient parameters provided to RxHwmcaCommand");
            return REXX_INCORRECT_CALL;
        }
        const long timeout = TimeoutArg(argc, argv, 4);
        const std::string objectId = Arg(argv[1]);
        const std::string commandId = Arg(argv[2]);

        std::vector<CommandArgument> arguments;
        if (RexxArgGiven(argv[3])) {
            // Read before the slot is looked up, so a bad list ends the call without touching the
            // connection table. The script receives the variable-pool or command code as the
            // result.
            const long rc = ReadCommandArguments(trace, Arg(argv[3]), commandId, arguments);
            if (rc != 0)
                return Result(result, rc);
        } else {
            KVN_LOG(LOG_STATE, "No arguments are being passed to HwmcaCommand.");
        }

        CRxHmcScriptArray& table = RxHmcScriptArray();
        SlotUse slot(table, FindSlot(trace, false));
        if (slot.Index() < 0)
            return Result(result, kNoConnection);

        // The chain, in the stem's order.
        std::vector<HwmcaDataType> chain(arguments.size());
        for (size_t i = 0; i < arguments.size(); ++i) {
            // A reference, not a copy: pData below points into this element, which must keep its
            // place until HwmcaCommand returns.
            CommandArgument& argument = arguments[i];
            HwmcaDataType& entry = chain[i];
            entry.ulType = argument.type;
            if (argument.type == HWMCA_TYPE_OCTETSTRING) {
                // The terminating zero is sent and counted, so "0A1" goes out with length 4.
                entry.ulLength = static_cast<uint32_t>(argument.text.size() + 1);
                entry.pData = argument.text.data();
            } else if (argument.type == HWMCA_TYPE_NULL) {
                entry.ulLength = 0;
                entry.pData = nullptr;
            } else {
                entry.ulLength = sizeof argument.number;
                entry.pData = &argument.number;
            }
            // The chain has its full size before the loop and does not grow, so the address of the
            // next entry stays valid. The last entry gets a null link, which ends the chain.
            entry.pNext = i + 1 < arguments.size() ? &chain[i + 1] : nullptr;
        }
        // An empty chain is logged separately because size() - 1 would wrap round to a huge index.
        if (chain.empty())
            KVN_LOG(LOG_STATE, "Setting pHwmcaDataType to NULL.");
        else
            KVN_LOG(LOG_STATE, "Setting pNext to NULL in aHwmcaDataType entry: %zu", chain.size() - 1);
        LogCommand(trace, commandId);

        const HmcConnection connection = table.Connection(slot.Index());
        HwmcaInitBlock block = BlockOf(connection);
        // Without arguments the API gets a null pointer in place of a chain. The chain, the texts
        // behind it and the connection are all locals that outlast the call.
        const int code = HwmcaCommand(&block, objectId.c_str(), commandId.c_str(),
                                      chain.empty() ? nullptr : chain.data(), timeout);
        if (code == HWMCA_CMD_NO_ERROR)
            KVN_LOG(LOG_INFO, "HwmcaCommand request was successful.");
        else
            KVN_LOG(LOG_WARNING, "HwmcaCommand call failed, rc: %d", code);
        // Passed on unchanged, whether the command succeeded or not. The slot is kept in either
        // case, so the script can send further commands.
        return Result(result, code);
    } catch (...) {
        return REXX_INCORRECT_CALL;
    }
}
