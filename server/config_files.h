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
    USER_PSW_WRONG_OLD = 2,   // the old password given is not the stored one
    USER_PSW_NOT_SAVED = 3,   // the file was not written: the old password is back
};

// Replaces the password of the user (with oldPassword: only when it equals
// the stored one, case-sensitive) and writes the user file at path, as one
// step: a failed write puts the old password back, so no password is active
// that the file does not hold. The caller holds the user file's lock.
int UpdateAndSaveUserPsw(CUserCfg& config, const std::string& userId, const std::string* oldPassword,
                         const std::string& newPassword, const std::string& path);
