// A function package with the HMC package's four entries.
extern "C" {
__attribute__((visibility("default"))) int RxHwmcaSetLog(void*) { return 1; }
__attribute__((visibility("default"))) int RxHwmcaSetProfile(void*) { return 1; }
__attribute__((visibility("default"))) int RxHwmcaGetVersion() { return 2; }
__attribute__((visibility("default"))) int RxHwmcaDeregisterFunctions() { return 1; }
}
