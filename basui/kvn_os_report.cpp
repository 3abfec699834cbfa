// Memory reports, address dumps and the crash report of CKvnOs.
#include "basui/kvn_os.h"

#include "log/trace.h"
#include "platform/crash_context.h"
#include "platform/thread_id.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Reads one figure ("MemTotal:  123 kB") of /proc/meminfo-style text, bytes.
long long MemInfoBytes(const std::string& text, const char* key)
{
    // The newline in front ties the key to the start of a line, so it cannot match inside a longer
    // name. The text gets one too, because its first line has none before it. A missing key or
    // number gives -1, which callers must tell apart from a real 0.
    const std::string k = std::string("\n") + key + ":";
    const std::string padded = "\n" + text;
    size_t pos = padded.find(k);
    if (pos == std::string::npos)
        return -1;
    long long kb = 0;
    if (std::sscanf(padded.c_str() + pos + k.size(), "%lld", &kb) != 1)
        return -1;
    return kb * 1024;
}

std::string ReadProcFile(const char* path)
{
    FILE* f = std::fopen(path, "re");
    if (!f)
        return {};
    std::string text;
    char buf[1024];
    size_t n;
    // Files under /proc have no usable length, so reading continues until nothing more comes. A
    // file that cannot be opened and an empty one both give an empty string.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Copies what can be read of [address, address + n) into out; readable[i]
// tells which bytes came. Reading through the kernel never faults.
void ReadOwnMemory(uintptr_t address, uint8_t* out, bool* readable, size_t n)
{
    struct iovec local = {out, n};
    struct iovec remote = {reinterpret_cast<void*>(address), n};
    // One call for the whole block covers the usual case. If the range touches an unmapped page,
    // the kernel returns an error or a smaller count, and the block is then read again byte by
    // byte to learn exactly which bytes exist.
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n)) {
        for (size_t i = 0; i < n; ++i)
            readable[i] = true;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        struct iovec l1 = {out + i, 1};
        struct iovec r1 = {reinterpret_cast<void*>(address + i), 1};
        readable[i] = ::process_vm_readv(::getpid(), &l1, 1, &r1, 1, 0) == 1;
    }
}

void WriteMemoryBlock(CTrace& trace, const char* title, long long total, long long free)
{
    const long long used = total - free;
    // Multiplying before dividing keeps the fraction: total 1000 and free 250 give 750 * 100 /
    // 1000 = 75 percent used and 25 free. The test avoids a division by zero and turns a missing
    // total of -1 into 0 percent used.
    const int usedPercent = total > 0 ? static_cast<int>(used * 100 / total) : 0;
    KVN_LOG(LOG_ERROR, "%s ......................................", title);
    KVN_LOG(LOG_ERROR, "%s total size .............. %12lld", title, total);
    KVN_LOG(LOG_ERROR, "%s free .................... %12lld", title, free);
    KVN_LOG(LOG_ERROR, "%s used .................... %12lld", title, used);
    KVN_LOG(LOG_ERROR, "%s percent free ............ %11d%%", title, 100 - usedPercent);
    KVN_LOG(LOG_ERROR, "%s percent used ............ %11d%%", title, usedPercent);
}

// The crash report goes straight to the log file's descriptor, looked up when
// the crash happens (the log may have rolled over since start): nothing in a
// signal handler may allocate or take the log's lock.
char g_crashBuffer[8192];

// The calling thread's caption and name line: plain arrays with no dynamic
// initialisation, in the initial-exec model, so the handler reads them
// without a call into the dynamic loader.
constexpr size_t kCrashTitleMax = 64;
// Both sizes include the terminating zero, so a caption keeps at most 63 characters and a name at
// most 127.
constexpr size_t kCrashNameMax = 128;
__attribute__((tls_model("initial-exec"))) thread_local char t_crashTitle[kCrashTitleMax];
__attribute__((tls_model("initial-exec"))) thread_local char t_crashName[kCrashNameMax];

// Text that is too long is cut, and the result is terminated in each case, as the loop stops one
// short of cap. A null source gives an empty string, which the handler takes as "not set". cap
// must be at least 1.
void CopyCrashText(char* to, size_t cap, const char* from)
{
    size_t n = 0;
    while (from && from[n] && n + 1 < cap) {
        to[n] = from[n];
        ++n;
    }
    to[n] = 0;
}

int CrashReportFd()
{
    CLogFile* log = s_pLogFile;
    std::FILE* file = log ? log->m_pFile : nullptr;
    // Without an open log the report goes to descriptor 2, the standard error output. Using the
    // descriptor directly bypasses the stream's buffer and lock.
    return file ? ::fileno(file) : 2;
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (access violation)";
    case SIGBUS: return "SIGBUS (misaligned or missing page)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "Label Not Listed";
    }
}

// Builds the report in a static buffer, which keeps it off the small signal stack, then sends it
// with plain write calls. Each append takes the current length and returns the new one, so the
// calls must stay chained through n. The signal is blocked while its own handler runs, so the one
// raised at the end takes effect on return, with the default action.
void CrashHandler(int sig, siginfo_t* info, void* uc)
{
    size_t n = 0;
    const size_t cap = sizeof g_crashBuffer;
    n = kvn::AppendText(g_crashBuffer, n, cap, "\r\n***************  ");
    n = kvn::AppendText(g_crashBuffer, n, cap, t_crashTitle[0] ? t_crashTitle : "Crash report");
    n = kvn::AppendText(g_crashBuffer, n, cap, "  ***************\r\n");
    if (t_crashName[0]) {
        n = kvn::AppendText(g_crashBuffer, n, cap, "Thread name ........................... ");
        n = kvn::AppendText(g_crashBuffer, n, cap, t_crashName);
        n = kvn::AppendText(g_crashBuffer, n, cap, "\r\n");
    }
    n = kvn::AppendText(g_crashBuffer, n, cap, "Signal label .......................... ");
    n = kvn::AppendText(g_crashBuffer, n, cap, SignalName(sig));
    n = kvn::AppendText(g_crashBuffer, n, cap, "\r\n");
    n = kvn::AppendHexLine(g_crashBuffer, n, cap, "Signal number", static_cast<unsigned long long>(sig));
    // si_code is a signed int and is negative for signals sent by a process or thread. The
    // conversion extends the sign, so -6 becomes 0xfffffffffffffffa.
    n = kvn::AppendHexLine(g_crashBuffer, n, cap, "Signal code", static_cast<unsigned long long>(info ? info->si_code : 0));
    n = kvn::AppendHexLine(g_crashBuffer, n, cap, "Fault address",
                           reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr));
    n = kvn::AppendHexLine(g_crashBuffer, n, cap, "Thread id", kvn::CurrentThreadId());
    n = kvn::FormatCrashRegisters(uc, g_crashBuffer, n, cap);
    const int fd = CrashReportFd();
    size_t done = 0;
    // write may accept only part of the text, so the loop continues from where it stopped. An
    // error or a zero result ends it, since waiting for a broken descriptor would keep the process
    // from ending.
    while (done < n) {
        ssize_t w = ::write(fd, g_crashBuffer + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    ::fsync(fd);
    // The handler was reset on entry; the signal ends the process as usual.
    ::raise(sig);
}

} // namespace

bool CKvnOs::ReportGlobalMemoryStatus(const char* caption)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::ReportGlobalMemoryStatus");
    const std::string meminfo = ReadProcFile("/proc/meminfo");
    if (meminfo.empty()) {
        KVN_LOG(LOG_ERROR, "Failed to read the memory status. nLastError: %d", errno);
        return false;
    }
    if (caption)
        KVN_LOG(LOG_ERROR, "**********  %s  **********", caption);
    else
        KVN_LOG(LOG_ERROR, "**********  Global Memory Status  **********");
    const long long physTotal = MemInfoBytes(meminfo, "MemTotal");
    const long long physFree = MemInfoBytes(meminfo, "MemAvailable");
    // Available memory is used as the free figure because it includes cache the kernel can give
    // back. If the kernel does not report it, 0 is shown as free.
    WriteMemoryBlock(trace, "Physical memory", physTotal, physFree < 0 ? 0 : physFree);

    // The process's address space: its limit (or the user-mode span of the
    // machine) against what is mapped now.
    const std::string status = ReadProcFile("/proc/self/status");
    long long vmSize = MemInfoBytes(status, "VmSize");
    struct rlimit rl;
    // 1 << 47 is 128 TiB, used when the process has no address space limit. A limit set through
    // RLIMIT_AS replaces it, so the percentages then show how close the process is to failing
    // allocations.
    long long vmTotal = 1LL << 47;
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        vmTotal = static_cast<long long>(rl.rlim_cur);
    WriteMemoryBlock(trace, "Virtual memory", vmTotal, vmTotal - (vmSize < 0 ? 0 : vmSize));

    const long long commitLimit = MemInfoBytes(meminfo, "CommitLimit");
    const long long committed = MemInfoBytes(meminfo, "Committed_AS");
    // The kernel may promise more than the commit limit when overcommit is allowed. With a limit
    // of 1000 and 1200 committed, free becomes -200 and the used share 120 percent.
    WriteMemoryBlock(trace, "Page file memory", commitLimit, commitLimit - committed);
    return true;
}

std::string CKvnOs::FormatMemoryLine(uint32_t threadId, const char* objectName, char marker,
                                     uintptr_t address, uint32_t size)
{
    // The thread id itself is not part of the text; only its number of digits counts. Id 42 gets
    // three blanks and id 4200 one, so markers line up when the id is printed in front.
    const char* pad = threadId < 100 ? "   " : threadId < 1000 ? "  " : threadId < 10000 ? " " : "";
    std::string line = std::string(pad) + marker + ": ";
    std::string name = objectName && *objectName ? objectName : "Not Provided";
    if (name.size() > 40)
        name.resize(40);
    std::string field(39, '.');
    field += ' ';
    // The name is laid over a field of 39 dots and a blank: "Heap" leaves 34 dots after its own
    // blank. A name of 39 characters fills the field exactly, and one of 40, the longest kept,
    // makes the line one column wider.
    const std::string overlay = name + ' ';
    if (overlay.size() >= field.size())
        field = overlay;
    else
        field.replace(0, overlay.size(), overlay);
    line += field;
    char tail[96];
    // The last address is inclusive: 0x1000 with size 16 ends at 0x100f. Size 0 shows the start
    // twice, as subtracting 1 would point before the object.
    const uintptr_t last = size ? address + size - 1 : address;
    std::snprintf(tail, sizeof tail, "0x%08lx  0x%08lx  %8u", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(last), size);
    return line + tail;
}

int CKvnOs::ReportMemory(const char* objectName, char marker, uintptr_t address, uint32_t size)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::ReportMemory");
    // The level is tested first so that no strings are built when the line would not be logged.
    if (trace.Enabled(LOG_STATE)) {
        const std::string line = FormatMemoryLine(kvn::CurrentThreadId(), objectName, marker, address, size);
        KVN_LOG(LOG_STATE, "%s", line.c_str());
    }
    return 0;
}

bool CKvnOs::DumpAddressRange(const char* caption, uintptr_t address, uint32_t before, uint32_t after)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::DumpAddressRange");
    KVN_LOG(LOG_ERROR, "%s", caption ? caption : "");
    if (!trace.Enabled(LOG_ERROR))
        return true;
    // If address is smaller than before, the subtraction would wrap round to a huge value, so the
    // dump starts at 0 instead.
    const uintptr_t first = address >= before ? address - before : 0;
    // The end is inclusive, so before and after of 0 still dump one byte. Address 0x1008 with 8 on
    // both sides covers 0x1000 to 0x1010: one full line and a second with a single byte. Lines
    // start at the first address, not at a multiple of 16.
    const uintptr_t last = address + after;
    for (uintptr_t line = first; line <= last && line >= first; line += 16) {
        uint8_t bytes[16] = {};
        bool readable[16] = {};
        const size_t count = static_cast<size_t>(last - line + 1 < 16 ? last - line + 1 : 16);
        ReadOwnMemory(line, bytes, readable, count);
        char text[160];
        int n = std::snprintf(text, sizeof text, "0x%08lx ... ", static_cast<unsigned long>(line));
        // All 16 columns are filled even on a short last line, with blanks where no byte was asked
        // for, so the character column stays aligned. A 64-bit line needs 79 characters, well
        // within the buffer.
        for (size_t i = 0; i < 16; ++i) {
            if (i < count && readable[i])
                n += std::snprintf(text + n, sizeof text - n, "%02x", bytes[i]);
            else if (i < count)
                n += std::snprintf(text + n, sizeof text - n, "..");
            else
                n += std::snprintf(text + n, sizeof text - n, "  ");
            if (i % 4 == 3)
                n += std::snprintf(text + n, sizeof text - n, "  ");
        }
        // Only printable ASCII is copied; control bytes, bytes above 0x7E and unreadable ones
        // become a dot, so the log stays plain text.
        for (size_t i = 0; i < count; ++i)
            text[n++] = readable[i] && bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
        text[n] = 0;
        KVN_LOG(LOG_ERROR, "%s", text);
        // Leaving here, before the step of 16, keeps the line address from wrapping at the top of
        // the address space. At a distance of 15 the line was full and the dump is done; at 16 one
        // more byte is left for another line.
        if (last - line < 16)
            break;
    }
    return true;
}

bool CKvnOs::InstallCrashReport()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::InstallCrashReport");
    // A signal stack belongs to one thread, so this one serves only the thread that calls the
    // method; others get theirs through CKvnCrashScope. It is static because it must stay valid
    // after the return. Without it a stack overflow would leave the handler no room to run.
    static char altStack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = CrashHandler;
    // SA_SIGINFO passes the fault address and registers, SA_ONSTACK selects the thread's signal
    // stack, and SA_RESETHAND restores the default action on entry. The last one is vital: the
    // final raise, or a fault inside the handler, then ends the process instead of entering the
    // handler again.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    // Handlers apply to the whole process. A failure for one signal does not stop the others from
    // being installed; it only makes the result false.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            KVN_LOG(LOG_ERROR, "Failed to install the crash report for signal %d. nLastError: %d", sig, errno);
            ok = false;
        }
    }
    return ok;
}

// Affects only the calling thread, so it has to run on the thread that the caption describes.
void CKvnOs::SetThreadCrashTitle(const char* title, const char* name)
{
    CopyCrashText(t_crashTitle, kCrashTitleMax, title);
    CopyCrashText(t_crashName, kCrashNameMax, name);
}

CKvnCrashScope::CKvnCrashScope(const char* title, const char* name)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnCrashScope::CKvnCrashScope");
    // The caption is set before the stack is prepared, so it is in place even if no memory can be
    // had or the kernel refuses the stack. In those cases the thread keeps its previous signal
    // stack.
    CKvnOs::SetThreadCrashTitle(title, name);
    m_pStack = std::malloc(kStackSize);
    if (!m_pStack) {
        KVN_LOG(LOG_ERROR, "No memory for the thread's signal stack. The crash report may be lost");
        return;
    }
    stack_t ss = {};
    ss.ss_sp = m_pStack;
    ss.ss_size = kStackSize;
    stack_t old = {};
    if (::sigaltstack(&ss, &old) != 0) {
        KVN_LOG(LOG_ERROR, "Failed to set the thread's signal stack. nLastError: %d", errno);
        std::free(m_pStack);
        m_pStack = nullptr;
        return;
    }
    m_bInstalled = true;
    // SS_DISABLE in the old flags means the thread had no signal stack. The destructor then has to
    // switch the feature off rather than put an address back.
    m_bHadStack = (old.ss_flags & SS_DISABLE) == 0;
    m_pOldStack = old.ss_sp;
    m_nOldSize = old.ss_size;
    // SS_ONSTACK only reports that the thread was running on that stack at the moment of the call.
    // It is masked out so that the remaining flags can be handed back as settings.
    m_nOldFlags = old.ss_flags & ~SS_ONSTACK;
}

CKvnCrashScope::~CKvnCrashScope()
{
    // The old setting goes back before the memory is freed; in the reverse order a signal in
    // between would run its handler on released memory. If the constructor failed, there is
    // nothing to restore, and free accepts the null pointer.
    if (m_bInstalled) {
        stack_t ss = {};
        if (m_bHadStack) {
            ss.ss_sp = m_pOldStack;
            ss.ss_size = m_nOldSize;
            ss.ss_flags = m_nOldFlags;
        } else {
            ss.ss_flags = SS_DISABLE;
        }
        ::sigaltstack(&ss, nullptr);
    }
    std::free(m_pStack);
    CKvnOs::SetThreadCrashTitle(nullptr, nullptr);
}
