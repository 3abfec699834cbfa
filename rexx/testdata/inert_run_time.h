#pragma once
// A script run time for function tests that answers every call a test does
// not care about as a quiet script would: nothing to say, nothing typed, no
// other script. A test derives from it and overrides the calls it checks.
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_script_request.h"

#include <string>
#include <utility>

class InertRunTime : public IRexxRunTime {
public:
    InertRunTime(std::string name, std::string owner) : m_name(std::move(name)), m_owner(std::move(owner)) {}

    int GetScriptNumber() const override { return 1; }
    std::string GetScriptName() const override { return m_name; }
    std::string GetOwner() const override { return m_owner; }
    bool IsShutdownPending() const override { return false; }
    CScriptRequest& GetScriptRequest() override { return request; }
    bool PostAcpMessageToRexx(uint32_t, uintptr_t, intptr_t) override { return true; }
    bool KvnSay(const char*) override { return true; }
    bool KvnApiSay(const char*) override { return true; }
    bool KvnPull(char*, size_t) override { return false; }
    int KvnKbHit() override { return 0; }
    int KvnCls() override { return 0; }
    bool KvnSuspend(long) override { return true; }
    int KvnAnsi(char) override { return 0; }
    bool StartProgram(const std::string&, const std::string&) override { return false; }
    int StopProgram(int) override { return 1; }
    bool FindScriptFacts(int, RexxScriptFacts&) const override { return false; }

    CScriptRequest request;

private:
    std::string m_name;
    std::string m_owner;
};
