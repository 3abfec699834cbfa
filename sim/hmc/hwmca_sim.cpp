// The simulated HMC API library (libhwmcawin.so). The console it talks to is
// the scenario file named by KVN_HMC_SCENARIO (hmc_scenario.h), read again
// whenever its text changes; every call it receives is written to the record
// file beside it (the scenario's name with ".record" added). Without a
// scenario the console cannot be reached: every call that needs it answers
// its time-out code at once.
#include "sim/hmc/hmc_scenario.h"
#include "sim/hmc/hwmca_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

// Plays an HMC API out of scripted answers. Each exported call takes the lock of the one SimState,
// runs Refresh to bring the scenario up to date, settles a return code, and hands Record a line
// before it lets the lock go. HwmcaInitialize issues the socket number that the other connection
// calls must present, and HwmcaTerminate withdraws it. Get and wait share Deliver, which turns a
// scripted answer into caller memory. Timeouts are only written down; no call sleeps.
#define HWMCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kvn::hmcsim::Answer;
using kvn::hmcsim::EscapeBytes;
using kvn::hmcsim::Scenario;

// The longest argument chain a command takes.
constexpr int kMaxCommandArguments = 64;

// One instance serves the whole process, so the event position and the open sockets are common to
// every connection. Fields other than the lock may be touched only while it is held.
struct SimState {
    std::mutex lock;
    std::string path;       // the scenario file last read
    std::string text;       // its text
    bool loaded = false;    // a scenario was read and parsed
    Scenario scenario;
    // Index of the next event to hand out. Only a newly read scenario rewinds it; connecting again
    // does not.
    size_t nextEvent = 0;
    long nextSocket = 0;    // the agent socket of the next connection
    std::set<long> open;    // the agent sockets of open connections
};

SimState& State()
{
    // Built on first use, which the language makes thread-safe, and kept until the process ends.
    static SimState state;
    return state;
}

// Reads the scenario again when the file or its text changed; the record
// file's path, empty without KVN_HMC_SCENARIO. Under the state's lock.
std::string Refresh(SimState& state)
{
    const char* env = std::getenv("KVN_HMC_SCENARIO");
    // An unset and an empty variable count the same. Clearing loaded makes the next call that
    // finds a file parse it even if its text is unchanged.
    if (!env || !*env) {
        state.loaded = false;
        state.path.clear();
        return std::string();
    }
    const std::string path = env;
    const std::string recordPath = path + ".record";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        state.loaded = false;
        state.path = path;
        return recordPath;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without this early return every call would restart the events and drop the open sockets. A
    // text that failed to parse leaves loaded false, so it is parsed again, and its error appended
    // again, on each call.
    if (state.loaded && path == state.path && text == state.text)
        return recordPath;
    state.path = path;
    state.text = std::move(text);
    state.nextEvent = 0;
    std::string error;
    state.loaded = kvn::hmcsim::ParseScenario(state.text, state.scenario, error);
    state.nextSocket = state.scenario.agentSocket;
    // A new script means a new console: blocks connected under the old text now get
    // HWMCA_DE_REQUEST_SEND_ERROR until they initialize again.
    state.open.clear();
    if (!state.loaded) {
        // The test that wrote it sees why in the record.
        if (FILE* f = std::fopen(recordPath.c_str(), "a")) {
            std::fprintf(f, "scenario error: %s\n", error.c_str());
            std::fclose(f);
        }
    }
    return recordPath;
}

// Opens, appends and closes for each entry, so a reader sees it as soon as the call has returned.
// An empty path, or a file that will not open, drops the entry without changing the call's result.
void Record(const std::string& recordPath, const std::string& line)
{
    if (recordPath.empty())
        return;
    if (FILE* f = std::fopen(recordPath.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Keeps a null pointer apart from an empty string in the record and never passes null to
// EscapeBytes.
std::string Text(const char* s)
{
    return s ? EscapeBytes(s) : std::string("(null)");
}

// Hands an answer over: its size always, its records when they fit.
int Deliver(const Answer& answer, void* buffer, unsigned long size, unsigned long* needed)
{
    // A scripted failure carries no data, so the needed size is 0 and the buffer stays untouched.
    if (answer.rc != HWMCA_DE_NO_ERROR) {
        *needed = 0;
        return answer.rc;
    }
    const size_t total = kvn::hmcsim::AnswerSize(answer);
    *needed = total;
    // The needed size is already set here, so the caller can come back with enough room: an answer
    // of 500 bytes against a 13-byte buffer reports 500 and writes nothing.
    if (total > size)
        return HWMCA_DE_INVALID_BUF_SIZE;
    // Only the answer's own size is cleared, not the whole buffer. Bytes of a declared size that
    // the records do not fill therefore read as zero.
    std::memset(buffer, 0, total);
    kvn::hmcsim::LayOut(answer.records, static_cast<unsigned char*>(buffer));
    return HWMCA_DE_NO_ERROR;
}

// The common checks of a call on a connection; HWMCA_DE_NO_ERROR to go on.
int CheckConnection(const SimState& state, const HwmcaInitBlock* init)
{
    if (!init)
        return HWMCA_DE_INVALID_INIT_PTR;
    // Tested before the socket, so a console that cannot be reached gives a time-out even for a
    // block that never connected.
    if (!state.loaded)
        return HWMCA_DE_TIMEOUT;
    if (!state.open.count(init->lAgentSocket))
        return HWMCA_DE_REQUEST_SEND_ERROR;
    return HWMCA_DE_NO_ERROR;
}

} // namespace

HWMCA_EXPORT int HwmcaInitialize(HwmcaInitBlock* pInit, long lTimeout)
{
    SimState& state = State();
    std::lock_guard lock(state.lock);
    const std::string recordPath = Refresh(state);
    int rc = HWMCA_DE_NO_ERROR;
    constexpr uint32_t kOptions = HWMCA_SNMP_VERSION_2 | HWMCA_FORCE_CLIENT_PATH | HWMCA_DIRECT_INITIALIZE;
    // The caller's own mistakes are reported first, reachable console or not; the scripted code
    // counts only when the block passes. The order also protects the later tests, which read
    // through pointers checked earlier. An empty community is accepted, an empty target is not.
    if (!pInit)
        rc = HWMCA_DE_INVALID_INIT_PTR;
    else if (!pInit->pszTarget || !*pInit->pszTarget)
        rc = HWMCA_DE_INVALID_TARGET;
    else if (std::strlen(pInit->pszTarget) > HWMCA_MAX_TARGET_LEN)
        rc = HWMCA_DE_INVALID_HOST;
    else if (!pInit->pszCommunity || std::strlen(pInit->pszCommunity) > HWMCA_MAX_COMMUNITY_LEN)
        rc = HWMCA_DE_INVALID_COMMUNITY;
    else if (pInit->ulEventMask & ~static_cast<uint32_t>(HWMCA_EVENT_ALL_EVENTS | kOptions))
        rc = HWMCA_DE_INVALID_EVENT_MASK;
    else if (!state.loaded)
        rc = HWMCA_DE_TIMEOUT;
    else
        rc = state.scenario.initializeRc;
    if (rc == HWMCA_DE_NO_ERROR) {
        // Only a successful call uses up a number: with a scripted socket of 7 the first
        // connection gets 7 and the next one 8. The block is left as it was on failure.
        pInit->lAgentSocket = state.nextSocket++;
        pInit->ulAgentAddress = state.scenario.agentAddress;
        state.open.insert(pInit->lAgentSocket);
    }
    std::ostringstream line;
    line << "initialize";
    if (pInit) {
        // The community is the console's password: only its length is kept.
        line << " target=" << Text(pInit->pszTarget) << " community-length="
             << (pInit->pszCommunity ? std::strlen(pInit->pszCommunity) : 0) << " eventmask=" << pInit->ulEventMask;
    }
    line << " timeout=" << lTimeout << " rc=" << rc;
    if (rc == HWMCA_DE_NO_ERROR)
        line << " socket=" << pInit->lAgentSocket;
    Record(recordPath, line.str());
    return rc;
}

HWMCA_EXPORT int HwmcaTerminate(HwmcaInitBlock* pInit, long lTimeout)
{
    SimState& state = State();
    std::lock_guard lock(state.lock);
    const std::string recordPath = Refresh(state);
    int rc = CheckConnection(state, pInit);
    // A scripted refusal leaves the socket in the open set, so the connection stays usable and can
    // be terminated again.
    if (rc == HWMCA_DE_NO_ERROR)
        rc = state.scenario.terminateRc;
    if (rc == HWMCA_DE_NO_ERROR)
        state.open.erase(pInit->lAgentSocket);
    std::ostringstream line;
    line << "terminate socket=" << (pInit ? pInit->lAgentSocket : -1) << " timeout=" << lTimeout << " rc=" << rc;
    Record(recordPath, line.str());
    return rc;
}

HWMCA_EXPORT int HwmcaGet(HwmcaInitBlock* pInit, const char* pszObjectId, void* pBuffer, unsigned long ulBufferSize,
                          unsigned long* pulNeeded, long lTimeout)
{
    SimState& state = State();
    std::lock_guard lock(state.lock);
    const std::string recordPath = Refresh(state);
    int rc = CheckConnection(state, pInit);
    unsigned long needed = 0;
    // The empty branch keeps the code CheckConnection gave and skips the argument tests.
    if (rc != HWMCA_DE_NO_ERROR) {
    } else if (!pszObjectId) {
        rc = HWMCA_DE_INVALID_ID_PTR;
    } else if (!pulNeeded) {
        // A null buffer is accepted when its size is 0, which lets a caller ask for the needed
        // size alone.
        rc = HWMCA_DE_INVALID_PARAMETER;
    } else if (!pBuffer && ulBufferSize > 0) {
        rc = HWMCA_DE_INVALID_BUF_PTR;
    } else {
        auto it = state.scenario.gets.find(pszObjectId);
        if (it == state.scenario.gets.end())
            rc = HWMCA_DE_NO_SUCH_OBJECT;
        else
            rc = Deliver(it->second, pBuffer, ulBufferSize, &needed);
    }
    // Written on failures too, so the caller never reads a stale size from an earlier call.
    if (pulNeeded)
        *pulNeeded = needed;
    std::ostringstream line;
    line << "get " << Text(pszObjectId) << " buffer=" << ulBufferSize << " timeout=" << lTimeout << " rc=" << rc
         << " needed=" << needed;
    Record(recordPath, line.str());
    return rc;
}

// Joins the two parts with a dot. It takes no connection, and without a loaded scenario it still
// works; a loaded one can force an error through buildRc. The output buffer must hold
// HWMCA_MAX_ID_LEN bytes, since its size is not passed in.
HWMCA_EXPORT int HwmcaBuildAttributeId(char* pszAttributeId, const char* pszObjectId, const char* pszSuffix)
{
    SimState& state = State();
    std::lock_guard lock(state.lock);
    const std::string recordPath = Refresh(state);
    int rc = HWMCA_DE_NO_ERROR;
    std::string id;
    if (!pszAttributeId)
        rc = HWMCA_DE_INVALID_BUF_PTR;
    else if (!pszObjectId || !pszSuffix)
        rc = HWMCA_DE_INVALID_ID_PTR;
    else if (state.loaded && state.scenario.buildRc != HWMCA_DE_NO_ERROR)
        rc = state.scenario.buildRc;
    else {
        id = std::string(pszObjectId) + "." + pszSuffix;
        // The limit includes the terminating zero, so the longest id has HWMCA_MAX_ID_LEN - 1
        // characters. A longer one leaves the output untouched.
        if (id.size() >= static_cast<size_t>(HWMCA_MAX_ID_LEN))
            rc = HWMCA_DE_INVALID_BUF_SIZE;
        else
            std::memcpy(pszAttributeId, id.c_str(), id.size() + 1);
    }
    Record(recordPath, "build " + Text(pszObjectId) + " " + Text(pszSuffix) + " rc=" + std::to_string(rc));
    return rc;
}

HWMCA_EXPORT int HwmcaWaitEvent(HwmcaInitBlock* pInit, void* pBuffer, unsigned long ulBufferSize,
                                unsigned long* pulNeeded, long lTimeout)
{
    SimState& state = State();
    std::lock_guard lock(state.lock);
    const std::string recordPath = Refresh(state);
    int rc = CheckConnection(state, pInit);
    unsigned long needed = 0;
    if (rc != HWMCA_DE_NO_ERROR) {
    } else if (!pulNeeded) {
        rc = HWMCA_DE_INVALID_PARAMETER;
    } else if (!pBuffer && ulBufferSize > 0) {
        rc = HWMCA_DE_INVALID_BUF_PTR;
    } else if (state.nextEvent >= state.scenario.events.size()) {
        // Nothing more happens on this console: the wait runs out.
        rc = HWMCA_DE_TIMEOUT;
    } else {
        // An event too large for the buffer is lost, as it would be on the wire.
        rc = Deliver(state.scenario.events[state.nextEvent++], pBuffer, ulBufferSize, &needed);
    }
    if (pulNeeded)
        *pulNeeded = needed;
    std::ostringstream line;
    line << "wait buffer=" << ulBufferSize << " timeout=" << lTimeout << " rc=" << rc << " needed=" << needed;
    Record(recordPath, line.str());
    return rc;
}

HWMCA_EXPORT int HwmcaCommand(HwmcaInitBlock* pInit, const char* pszObjectId, const char* pszCommandId,
                              HwmcaDataType* pArguments, long lTimeout)
{
    SimState& state = State();
    std::lock_guard lock(state.lock);
    const std::string recordPath = Refresh(state);
    int rc = HWMCA_CMD_NO_ERROR;
    // Repeats the tests of CheckConnection because commands answer with their own HWMCA_CMD_
    // codes.
    if (!pInit)
        rc = HWMCA_CMD_INVALID_INIT_PTR;
    else if (!pszObjectId || !pszCommandId)
        rc = HWMCA_CMD_INVALID_ID_PTR;
    else if (!state.loaded)
        rc = HWMCA_CMD_TIMEOUT;
    else if (!state.open.count(pInit->lAgentSocket))
        rc = HWMCA_CMD_REQUEST_SEND_ERROR;

    // The chain as it arrived.
    std::ostringstream args;
    int count = 0;
    // Keeps the first error: a later fault in the chain, or the scripted code, cannot replace it.
    auto fail = [&rc](int code) {
        if (rc == HWMCA_CMD_NO_ERROR)
            rc = code;
    };
    // Walked even when the call has already failed, so the record shows what was passed.
    for (const HwmcaDataType* arg = pArguments; arg; arg = arg->pNext) {
        // Also ends a chain that loops back on itself. The 65th argument stops the walk, and the
        // record then says args=65 above 64 argument lines.
        if (++count > kMaxCommandArguments) {
            fail(HWMCA_CMD_INVALID_PARAMETER);
            break;
        }
        std::string data;
        if (arg->ulLength > 0 && !arg->pData) {
            fail(HWMCA_CMD_INVALID_DATA_PTR);
        } else if (arg->ulType == HWMCA_TYPE_OCTETSTRING || arg->ulType == HWMCA_TYPE_OBJECTID) {
            data = EscapeBytes(std::string_view(static_cast<const char*>(arg->pData), arg->ulLength));
        } else if (arg->ulType == HWMCA_TYPE_NULL) {
        } else if (arg->ulLength != sizeof(int32_t)) {
            fail(HWMCA_CMD_INVALID_DATA_LENGTH);
        } else {
            int32_t value = 0;
            // Copied rather than read through a cast, because the caller's data need not be
            // aligned for an int32_t.
            std::memcpy(&value, arg->pData, sizeof value);
            data = std::to_string(value);
        }
        args << "arg " << count << " type=" << arg->ulType << " length=" << arg->ulLength << " data=" << data
             << "\n";
    }
    fail(state.scenario.commandRc);
    std::ostringstream line;
    line << "command " << Text(pszObjectId) << " " << Text(pszCommandId) << " args=" << count
         << " timeout=" << lTimeout << " rc=" << rc << "\n"
         << args.str();
    std::string text = line.str();
    // The text always ends in a newline, from the heading or the last argument, and Record adds
    // its own; keeping both would leave a blank line.
    text.pop_back();
    Record(recordPath, text);
    return rc;
}
