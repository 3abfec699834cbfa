#pragma once
// SharedLibrary: a library loaded by file name at run time. Every symbol is
// bound when the library loads and none of its symbols is offered to later
// loads. The library stays mapped until Close() or destruction.
#include <string>
#include <string_view>

namespace kvn {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;

    // Loads the file; false with Error() set when it cannot be loaded.
    bool Open(const std::string& path);
    // The address of an exported symbol, or null with Error() set.
    void* Symbol(const char* name);
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }
    // The loader's text for the last failure.
    const std::string& Error() const { return m_error; }
    // The system error of the last failed Open: kModuleNotFound when the file
    // or a library it needs is absent, else the errno the loader left (-1
    // when there is none). 0 after a successful Open.
    static constexpr int kModuleNotFound = 126;
    int ErrorCode() const { return m_errorCode; }

private:
    void* m_handle = nullptr;
    std::string m_error;
    int m_errorCode = 0;
};

// The file name under which a library the system names by its original
// name is installed here ("KvRexxZO.DLL" -> "libkvrexxzo.so"). Names are
// compared ignoring case; a name the table does not hold is returned as
// given. Every loader that takes a configured or built-in library name
// goes through this one table.
std::string LibraryFileName(std::string_view name);

// The folder of the running program (where the libraries it loads by
// name are installed beside it); "." when it cannot be found.
std::string ProgramFolder();

// The folder of the program or library that holds the address (a library
// finds what it loads by name beside itself); ProgramFolder() when unknown.
std::string ModuleFolder(const void* address);

} // namespace kvn
