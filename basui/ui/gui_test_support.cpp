// Leak reports the sanitizer is to skip in widget tests: the font library
// keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}
