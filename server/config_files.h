#pragma once
// The server's side of its two configuration files: loading kvuser.dat and
// kvserver.dat (plain or scrambled) while holding the file's lock, with the
// log lines and operator alerts that name why a load failed; saving the user
// configuration; changing one user's password in memory.
//
// An alert goes to the installed alert handler only when the server has a
// display and does not run as the service; otherwise its text is logged, so
// an unattended start never waits for an operator.
#include <memory>
#include <string>
#include <vector>

class CSysCfg;
class CUserCfg;

// Shows one alert text and returns when the operator has answered it.
using ConfigAlertHandler = void (*)(const std::string& text);

namespace kvn {

// The program with a main window installs its message box; null removes it.
void SetConfigAlertHandler(ConfigAlertHandler handler);
// Set by the service start: alerts are logged only.
void SetRunningAsService(bool service);
// True when an alert would be shown rather than logged.
bool CanShowConfigAlert();
// Shows or logs one alert text.
void RaiseConfigAlert(const std::string& text);

// The reason code of an open or lock failure (errno value): 2 file not
// found, 3 folder not found, 5 access denied (a lock held elsewhere
// included), 6 bad handle, otherwise the errno value itself.
int ConfigFileReasonCode(int error, const std::string& path);

// What the last failed load of kvuser.dat or kvserver.dat found: the file's
// path and the reason in words, for a start that cannot go on to say; empty
// once a load succeeded.
std::string LastConfigLoadFailure();

// The temporary copies a configuration save that did not end leaves beside
// kvuser.dat and kvserver.dat in folder: "<file>.kvnsave-XXXXXX" (XXXXXX:
// six letters and digits), and the fixed names earlier builds' saves made,
// "<file>.new" and "<file>.new.XXXXXX" (XXXXXX not a word). A start that
// holds the single-instance lock removes them, one log line each, and
// returns the names removed in the order found. Earlier builds also left
// "<file>.XXXXXX", a name an operator gives a copy of their own too
// ("kvuser.dat.251217"): those, and "<file>.new.<a six-letter word>", are
// kept and named in one log line.
std::vector<std::string> RemoveStrayConfigCopies(const std::string& folder);
// Whether name is one of the copies removed.
bool IsStrayConfigCopyName(const std::string& name);
// Whether name is "<file>.XXXXXX" or "<file>.new.<word>": kept, and named.
bool IsEarlierBuildsCopyName(const std::string& name);

} // namespace kvn

// Reads the file at path; the root read becomes the process-wide one when
// none is registered. Null on failure (logged and alerted).
std::unique_ptr<CUserCfg> LoadUserConfig(const std::string& path);
std::unique_ptr<CSysCfg> LoadSysConfig(const std::string& path);

// Writes the user configuration, scrambled, over the file at path: 0
// written, 1 failure (the old file stays whole).
int SaveUserConfig(const CUserCfg& config, const std::string& path);

// Replaces the password of the user with that id (ignoring case); false when
// there is none. The file is not written.
bool UpdateUserPsw(CUserCfg& config, const std::string& userId, const std::string& newPassword);

// Results of UpdateAndSaveUserPsw.
enum : int {
    USER_PSW_SAVED = 0,
    USER_PSW_NO_USER = 1,
    USER_PSW_WRONG_OLD = 2,        // the old password given is not the stored one
    USER_PSW_NOT_SAVED = 3,        // the file was not written: nothing changed
    USER_PSW_NOT_IN_FILE = 4,      // the user is no longer in the file on disk: nothing changed
    USER_PSW_FILE_UNREADABLE = 5,  // the file on disk could not be read: nothing changed
};

// Changes the password of one user (with oldPassword: only when it equals
// the stored one, case-sensitive). The user's record is changed in the file
// as it stands on disk, under the file's lock, and written back (temporary
// file, then rename): whatever else the file holds now (an administrator's
// returned edit not yet reloaded) stays. Only once the file is written does
// the in-memory record take the new password too, so no password is active
// that the file does not hold. The caller holds the user file's lock of the
// user manager.
int UpdateAndSaveUserPsw(CUserCfg& config, const std::string& userId, const std::string* oldPassword,
                         const std::string& newPassword, const std::string& path);
