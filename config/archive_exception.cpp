/*
 * Builds one message text from a cause, file name and detail, and throws it.
 */
#include "config/archive_exception.h"

namespace {

// Cause 3, file "toy.dat" and no detail give "archive error 3 in toy.dat".
std::string Describe(CArchiveException::Cause cause, const std::string& fileName, const std::string& detail)
{
    std::string text = "archive error " + std::to_string(static_cast<int>(cause));
    if (!fileName.empty())
        text += " in " + fileName;
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

} // namespace

// The base class is initialised before the members, so Describe reads fileName before it is moved
// from.
CArchiveException::CArchiveException(Cause cause, std::string fileName, const std::string& detail)
    : std::runtime_error(Describe(cause, fileName, detail)), m_cause(cause), m_strFileName(std::move(fileName))
{
}

void ThrowArchiveException(CArchiveException::Cause cause, const std::string& fileName, const std::string& detail)
{
    throw CArchiveException(cause, fileName, detail);
}
