#pragma once
// PAM for tests without touching the system's files: a folder of service
// files of the test's own (pam_start_confdir), pam_matrix's password file
// ("user:password:service" lines) and the test module's record of what it
// was asked. Targets that include this link kvn_pam_test_support, which
// names the two modules' paths.
#include "platform/system_accounts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvn_pamtest {

inline std::string TestModule()
{
    return KVN_PAM_TEST_MODULE;
}

inline std::string MatrixModule()
{
    return KVN_PAM_MATRIX;
}

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder with service files, a password file and a record file; removed
// at the end.
class PamFolder {
public:
    PamFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvn-pam-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()))
            m_path = name.data();
        std::filesystem::create_directories(m_path + "/pam.d");
    }
    ~PamFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    PamFolder(const PamFolder&) = delete;
    PamFolder& operator=(const PamFolder&) = delete;

    std::string ConfDir() const { return m_path + "/pam.d"; }
    std::string PassDb() const { return m_path + "/passdb"; }
    std::string RecordFile() const { return m_path + "/record"; }
    std::string Record() const { return ReadAll(RecordFile()); }
    std::string Passwords() const { return ReadAll(PassDb()); }

    void WriteService(const std::string& service, const std::string& text) const
    {
        std::ofstream(ConfDir() + "/" + service) << text;
    }
    // user -> password, all allowed on the service.
    void WritePasswords(const std::map<std::string, std::string>& users, const std::string& service) const
    {
        std::ofstream out(PassDb());
        for (const auto& [user, password] : users)
            out << user << ':' << password << ':' << service << '\n';
    }
    // The test module first (its listed users fail with their code, the
    // others pass on), pam_matrix after it, for all three module types.
    // extra goes onto the test module's lines.
    void WriteStack(const std::string& service, const std::string& extra = {}) const
    {
        const std::string ours = TestModule() + " log=" + RecordFile() + (extra.empty() ? "" : " " + extra);
        const std::string matrix = MatrixModule() + " passdb=" + PassDb();
        WriteService(service, "auth requisite " + ours + "\nauth required " + matrix + "\naccount requisite " + ours +
                                  "\naccount required " + matrix + "\npassword requisite " + ours +
                                  "\npassword required " + matrix + "\n");
    }

private:
    std::string m_path;
};

// An account table the test fills; Unreadable answers every look-up when
// set.
class TableOfAccounts : public kvn::IAccountTable {
public:
    std::vector<std::string> names;
    bool unreadable = false;

    kvn::AccountLookup Find(const std::string& name) override
    {
        if (unreadable)
            return kvn::AccountLookup::Unreadable;
        for (const std::string& n : names)
            if (n == name)
                return kvn::AccountLookup::Found;
        return kvn::AccountLookup::NotFound;
    }
    bool Enumerate(const std::function<bool(const std::string&)>& visit) override
    {
        if (unreadable)
            return false;
        for (const std::string& n : names)
            if (!visit(n))
                break;
        return true;
    }
};

} // namespace kvn_pamtest
