/*
 * Loads shared libraries through the system loader and works out the file names and folders they
 * are found under. A SharedLibrary owns at most one loader handle: Open replaces it, Symbol looks
 * names up in it, and Close or destruction gives it back, after which addresses got from Symbol
 * must not be used. Failures leave their text in m_error. The free functions turn a Windows
 * library name into the file to load here and find the folder of the program or of a loaded
 * module.
 */
#include "platform/shared_library.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <utility>

namespace kvn {

namespace {

std::string LastLoaderError()
{
    // dlerror hands out its text once and then forgets it, so this is called once per failure;
    // null means there was nothing to report.
    const char* text = dlerror();
    return text ? text : "unknown error";
}

} // namespace

SharedLibrary::~SharedLibrary()
{
    Close();
}

// The source is left with a null handle, so its destructor closes nothing and the library is
// unloaded once.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error)),
      m_errorCode(other.m_errorCode)
{
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept
{
    // Without this test, self-assignment would close the library and then keep nothing.
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_error = std::move(other.m_error);
        m_errorCode = other.m_errorCode;
    }
    return *this;
}

bool SharedLibrary::Open(const std::string& path)
{
    // The old library goes first, so a failed Open leaves no library loaded rather than the
    // previous one.
    Close();
    dlerror();
    errno = 0;
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols out of the lookups of libraries loaded later.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        // errno is copied before any further call can change it. The loader need not set it, hence
        // the -1 below when it is still 0.
        const int error = errno;
        m_error = LastLoaderError();
        // The loader names a missing file (the library's or one it links)
        // with the text of ENOENT.
        if (m_error.find(std::strerror(ENOENT)) != std::string::npos)
            m_errorCode = kModuleNotFound;
        else
            m_errorCode = error ? error : -1;
        return false;
    }
    m_errorCode = 0;
    m_error.clear();
    return true;
}

void* SharedLibrary::Symbol(const char* name)
{
    if (!m_handle) {
        m_error = "library not loaded";
        return nullptr;
    }
    // Clears an older message so that a failure below reports its own. A symbol whose address is
    // null counts as a failure too.
    dlerror();
    void* address = dlsym(m_handle, name);
    if (!address) {
        m_error = LastLoaderError();
        return nullptr;
    }
    return address;
}

void SharedLibrary::Close()
{
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

} // namespace kvn

std::string kvn::LibraryFileName(std::string_view name)
{
    struct Entry {
        std::string_view original;
        std::string_view file;
    };
    static constexpr Entry kLibraries[] = {
        {"KvRexxZO.DLL", "libkvrexxzo.so"},
        {"KvRexxOO.DLL", "libkvrexxzo.so"},
        {"kvrxhmc.dll", "libkvrxhmc.so"},
        {"KvModem.DLL", "libkvmodem.so"},
        {"TAPI32.DLL", "libkvtelsim.so"},
        {"Hwmcawin.dll", "libhwmcawin.so"},
        {"KvAlarm.dll", "libkvalarm.so"},
        {"KvVoice.dll", "libkvvoice.so"},
        {"TextTalk.dll", "libkvttssim.so"},
    };
    for (const Entry& entry : kLibraries) {
        // Sizes are compared first because string views need not end in a null, and so that a mere
        // prefix does not match. Case is ignored: "kvvoice.DLL" gives "libkvvoice.so".
        if (entry.original.size() == name.size() &&
            ::strncasecmp(entry.original.data(), name.data(), name.size()) == 0)
            return std::string(entry.file);
    }
    // A name not in the table passes through unchanged.
    return std::string(name);
}

std::string kvn::ProgramFolder()
{
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    const std::string exe(buf, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    // "/opt/app/run" gives "/opt/app", while "/run" gives "/" rather than an empty string.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : exe.substr(0, slash);
}

std::string kvn::ModuleFolder(const void* address)
{
    // dladdr finds the loaded file that contains the address; an address in no loaded file falls
    // back to the program's folder.
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname)
        return ProgramFolder();
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}
