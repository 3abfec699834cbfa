#pragma once
// A connection before logon as the port's loop fills it for the users
// component's logon service, its outcomes kept for the test to read.
#include "device/device_tcpip.h"
#include "basui/comm_handler.h"
#include "svrcom/prelogon/prelogon_service.h"
#include "svrcom/svrcom_test_support.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace usertest {

// A connection before logon as the loop would fill it; its outcomes kept.
class TestClient : public PreLogonClient {
public:
    TestClient(const std::string& source, int type = KV_CLIENT_TYPE_TCPIP)
    {
        static uint64_t serial = 0;
        id = ++serial;
        clientType = type;
        sourceKey = "ip " + source;
        logSource = sourceKey;
        location = source;
        ipv4Text = source;
        if (type != KV_CLIENT_TYPE_LOCAL)
            ipv4 = CDeviceTcpip::ConvertIpAddress(source);
        wake = [this] {
            std::lock_guard guard(m_lock);
            ++m_wakes;
        };
        done = [this](PreLogonOutcome outcome) {
            std::lock_guard guard(m_lock);
            m_outcomes.push_back(std::move(outcome));
            m_changed.notify_all();
        };
    }
    CCommHandler& Facade() override { return m_facade; }

    // The first outcome, once it came (false after the wait limit).
    bool WaitOutcome()
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, svrcomtest::kWaitLimit, [&] { return !m_outcomes.empty(); });
    }
    PreLogonOutcome& Outcome() { return m_outcomes.front(); }
    int Wakes()
    {
        std::lock_guard guard(m_lock);
        return m_wakes;
    }
    size_t OutcomeCount()
    {
        std::lock_guard guard(m_lock);
        return m_outcomes.size();
    }

private:
    CCommHandler m_facade;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PreLogonOutcome> m_outcomes;
    int m_wakes = 0;
};

} // namespace usertest
