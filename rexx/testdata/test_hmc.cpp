// A function package with the HMC package's four entries, of the package's
// own types.
class CLogFile;
class CKvnProfile;

extern "C" {
__attribute__((visibility("default"))) CLogFile* RxHwmcaSetLog(CLogFile* log) { return log; }
__attribute__((visibility("default"))) CKvnProfile* RxHwmcaSetProfile(CKvnProfile* profile) { return profile; }
__attribute__((visibility("default"))) int RxHwmcaGetVersion() { return 2; }
__attribute__((visibility("default"))) int RxHwmcaDeregisterFunctions() { return 1; }
}
