// A bridge that lacks StartRexxProgram: the manager must refuse it.
extern "C" {
// With C linkage the exported symbol is the bare function name, so void* can stand in for the
// handler and log types without changing what a lookup by name finds.
__attribute__((visibility("default"))) int KvRegisterRexxFunction(const char*, void*) { return 0; }
__attribute__((visibility("default"))) int KvDeregisterRexxFunction(const char*, void*) { return 0; }
__attribute__((visibility("default"))) int StartRexxInterpreter(void*) { return 1; }
__attribute__((visibility("default"))) int StopRexxInterpreter() { return 1; }
__attribute__((visibility("default"))) void HaltRexxProgram(long) {}
__attribute__((visibility("default"))) void SetTraceRexxProgram(long) {}
__attribute__((visibility("default"))) void ResetTraceRexxProgram(long) {}
__attribute__((visibility("default"))) int RexxzoSetLog(void*) { return 0; }
__attribute__((visibility("default"))) int RexxzoSetProfile(void*) { return 0; }
// Equal to REXXZO_VERSION, so the number gives no cause for refusal and the absent entry does.
__attribute__((visibility("default"))) int RexxzoGetVersion() { return 2; }
}
