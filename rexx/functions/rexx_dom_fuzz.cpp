// Feeds arbitrary listener replies to the reply reader, as a receipt and as
// a notification report; the sanitizers watch the parser and the walk.
#include "rexx/functions/rexx_dom.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    {
        CRexxDom dom;
        std::string id;
        if (dom.ParseId(reply, id) == 0 && (id.size() < 2 || id.front() != '"' || id.back() != '"'))
            __builtin_trap();
    }
    {
        CRexxDom dom;
        const int rc = dom.ParseQuery(reply);
        if (rc == 0 && dom.RecordCount() >= CRexxDom::kMaxRecords)
            __builtin_trap();
    }
    return 0;
}
