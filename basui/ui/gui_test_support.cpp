#include "basui/ui/app_instance.h"
#include "platform/process_threads.h"

namespace {

// At exit Qt's shared worker pool asks its threads to end and returns once
// each has said so; the threads' last clean-up, which frees Qt's data for
// the thread, must be over before the sanitizer looks for leaks. This object
// is built before the pool and so ends after it.
struct QtWorkersEndedAtExit {
    ~QtWorkersEndedAtExit() { kvn::WaitNoThreadNamed(kvn::kQtPooledThreadName, std::chrono::seconds(5)); }
} g_qtWorkersEndedAtExit;

} // namespace

// Leak reports the sanitizer is to skip in widget tests: the font library
// keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}
