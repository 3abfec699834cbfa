#pragma once
// Test helper: the base services' captured trace log with a mark, so a test
// can look at what was written since the mark.
#include "basui/test_support.h"

#include <cstddef>
#include <string>

namespace config_test {

class LogCapture : public kvn_test::LogCapture {
public:
    bool Contains(const std::string& text) { return Has(text); }
    // Forgets what was written so far.
    void Clear() { m_offset = Text().size(); }
    std::string Recent() { return Text().substr(m_offset); }
    bool RecentContains(const std::string& text) { return Recent().find(text) != std::string::npos; }

private:
    size_t m_offset = 0;
};

} // namespace config_test
