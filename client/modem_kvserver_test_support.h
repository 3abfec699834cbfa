#pragma once
// A kvserver the client tests dial over the simulated telephony: its own
// base tree with a modem client line ("Server Modem", number 100), a user
// called back on the client modem's line (number 200) and one whose number
// rings nowhere, started and stopped by the test. The test process shares
// the telephony lines with the server through KVN_TELSIM_DIR, so the
// client's modem ("Client Modem") dials from the same simulated exchange.
#include "config/client_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace climodemtest {

namespace fs = std::filesystem;

// The simulated telephony both processes share: the server answers on its
// modem's line, the client dials from its own.
inline constexpr const char* kLines = "line 100 0x1 0x10 0x8 Server Modem\n"
                                      "line 200 0x1 0x10 0x8 Client Modem\n";
inline constexpr const char* kServerModem = "Server Modem";
inline constexpr const char* kClientModem = "Client Modem";
inline constexpr const char* kServerNumber = "100";
inline constexpr const char* kClientNumber = "200";

// A user the server calls back on the client modem's line, and one whose
// number rings nowhere.
inline constexpr const char* kDialBackUser = "CALLER";
inline constexpr const char* kNowhereUser = "NOWHERE";
inline constexpr const char* kNowhereNumber = "300";

// Adds the users called back (with password) to the server's users; empty
// when done, the reason otherwise.
inline std::string AddDialBackUsers(const fs::path& config, const std::string& password)
{
    const std::string path = (config / kvn::kUserConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
    if (!users)
        return "user configuration not readable: " + loaded.detail;
    for (const auto& [id, number] : {std::pair{kDialBackUser, kClientNumber}, std::pair{kNowhereUser, kNowhereNumber}}) {
        CUserInfo user;
        user.m_strUserId = id;
        user.m_strPassword = password;
        user.m_strLastName = id;
        user.m_bCallbackRequired = true;
        user.m_strCallbackPhone = number;
        if (!users->AddUser(user))
            return std::string("dial-back user not added: ") + id;
    }
    if (!kvn::SaveUserConfigFile(path, *users).ok())
        return "user configuration not written";
    return {};
}

// Adds a modem client line on the server's modem to its configuration.
inline std::string AddServerModem(const fs::path& config)
{
    const std::string path = (config / kvn::kServerConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(path);
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system)
        return "server configuration not readable: " + loaded.detail;
    CClientModemCfg modem;
    modem.m_strModemName = kServerModem;
    modem.m_nComPort = 3;
    if (!system->m_pConfiguredClients->AddModem(modem))
        return "modem line not added";
    if (!kvn::SaveServerConfigFile(path, *system).ok())
        return "server configuration not written";
    return {};
}

// The simulated telephony's folder of a server's base folder.
inline fs::path TelsimDir(const fs::path& base)
{
    return base / "telsim";
}

// What a modem server needs in base before it starts: the starter
// configuration on the ports given (the administrator and the dial-back
// users share password) with the modem client line, and the telephony's
// lines, which this process's telephony then uses too. Empty when done, the
// reason otherwise.
inline std::string WriteModemServerFiles(const fs::path& base, const std::string& password, int collectorPort,
                                         int clientPort)
{
    fs::create_directories(base / "config");
    fs::create_directories(TelsimDir(base));
    std::ofstream(TelsimDir(base) / "lines.txt") << kLines;
    ::setenv("KVN_TELSIM_DIR", TelsimDir(base).c_str(), 1);
    std::string error;
    if (!kvn::WriteStarterConfiguration((base / "config").string(), password, static_cast<uint32_t>(collectorPort),
                                        error, static_cast<uint32_t>(clientPort)))
        return error;
    error = AddServerModem(base / "config");
    if (error.empty())
        error = AddDialBackUsers(base / "config", password);
    return error;
}

// There once the modem line of the server in base answers.
inline fs::path ServerLineFileOf(const fs::path& base)
{
    return TelsimDir(base) / (std::string(kServerNumber) + ".line");
}

// The server process and its tree. Start once per suite, Stop at its end.
class ModemKvserver {
public:
    // Builds the tree at base (the plug-ins the server and the telephony
    // need copied from pluginDir), points this process's telephony at its
    // lines and starts kvserver with the starter configuration (the
    // administrator and the dial-back users share password). Empty when the
    // server runs, the reason otherwise.
    std::string Start(const fs::path& base, const fs::path& kvserver, const fs::path& pluginDir,
                      const std::string& password)
    {
        m_base = base;
        fs::remove_all(m_base);
        const fs::path program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", kvserver);
        std::ofstream(m_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        for (const char* plugin : {"libkvvt.so", "libkvglass.so", "libkvmodem.so", "libkvtelsim.so"})
            fs::copy_file(pluginDir / plugin, m_base / "bin" / plugin);
        const int collector = mctest::FreePort();
        m_nClientPort = mctest::FreePort();
        while (m_nClientPort == collector)
            m_nClientPort = mctest::FreePort();
        const std::string error = WriteModemServerFiles(m_base, password, collector, m_nClientPort);
        if (!error.empty())
            return error;
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back("KVN_TELSIM_DIR=" + TelsimDir().string());
        m_pid = kvntest::StartProgram(program, m_base / "bin", env, m_base / "stdout", true);
        if (!kvntest::WaitForFileText(LogFile(), "*****  KORVANE Server Initialization Successful  *****",
                                      std::chrono::seconds(90)))
            return "the server did not start:\n" + Log();
        return {};
    }

    // Stops the server (killed when it does not end in time) and removes
    // the tree unless KVN_KEEP_TEST_TREE is set.
    void Stop()
    {
        if (m_pid > 0) {
            kvntest::StopProgram(m_pid, std::chrono::seconds(60));
            kvntest::KillProgram(m_pid);
        }
        ::unsetenv("KVN_TELSIM_DIR");
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    fs::path TelsimDir() const { return climodemtest::TelsimDir(m_base); }
    // There once the server's modem line answers.
    fs::path ServerLineFile() const { return ServerLineFileOf(m_base); }
    fs::path LogFile() const { return m_base / "logs" / "kvserver.log"; }
    std::string Log() const { return kvntest::ReadWholeFile(LogFile()); }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const
    {
        return kvntest::WaitForFileText(LogFile(), text, limit);
    }
    const fs::path& Base() const { return m_base; }
    int ClientPort() const { return m_nClientPort; }

private:
    fs::path m_base;
    int m_nClientPort = 0;
    pid_t m_pid = -1;
};

} // namespace climodemtest
