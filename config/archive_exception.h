#pragma once
// CArchiveException: the error of an archive read or write. Its cause codes
// are those the configuration files' messages show as "reason code".
#include <stdexcept>
#include <string>

class CArchiveException : public std::runtime_error {
public:
    enum Cause : int {
        none = 0,
        generic = 1,
        readOnly = 2,   // a write to a loading archive
        endOfFile = 3,  // the image ends inside a value, or a count exceeds what is left
        writeOnly = 4,  // a read from a storing archive
        badIndex = 5,   // a tag that names no class or object read so far
        badClass = 6,   // an unknown, uncreatable or unexpected class
        badSchema = 7,  // a schema or version the class does not accept
    };

    CArchiveException(Cause cause, std::string fileName, const std::string& detail);

    Cause m_cause;
    std::string m_strFileName;
};

// Raises the archive error.
[[noreturn]] void ThrowArchiveException(CArchiveException::Cause cause, const std::string& fileName,
                                        const std::string& detail);
