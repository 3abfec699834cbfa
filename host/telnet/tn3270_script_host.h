#pragma once
// A scripted TN3270E host for the tests (RFC 2355 server side) on a loopback
// port: it asks for TN3270E, takes the device-type request and answers it
// with the type and a CONNECT name or with a reject reason, answers the
// function request (agreeing, or with a counter-request), then sends its
// first screen (after a BIND when BIND-IMAGE was agreed) and records everything the client sends afterwards. More
// records are sent by the test.
#include "platform/tcp_socket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tn3270test {

inline constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order

// Text in EBCDIC (letters, digits, blank).
inline std::string Ebcdic(const std::string& text)
{
    std::string out;
    for (char c : text) {
        unsigned char e = 0x40;
        if (c >= 'A' && c <= 'I')
            e = static_cast<unsigned char>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R')
            e = static_cast<unsigned char>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z')
            e = static_cast<unsigned char>(0xE2 + (c - 'S'));
        else if (c >= '0' && c <= '9')
            e = static_cast<unsigned char>(0xF0 + (c - '0'));
        out += static_cast<char>(e);
    }
    return out;
}

class ScriptedTn3270Host {
public:
    enum class Functions { Agree, EmptyRequest, CounterBindImage, RepeatCounter };
    struct Options {
        int port = 0;             // 0: a free one
        int rejectReason = -1;    // reject the device type with this reason
        std::string connectName = "LU01";
        Functions functions = Functions::Agree;
        std::string screenText = "KVN SCRIPTED HOST";
    };

    explicit ScriptedTn3270Host(Options options) : m_options(std::move(options))
    {
        m_listening = m_listener.Listen(kLoopback, m_options.port, 4) == 0;
        if (m_listening)
            m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedTn3270Host()
    {
        m_listener.Cancel(false);
        {
            std::lock_guard lock(m_m);
            m_stopping = true;
            if (m_peer)
                m_peer->Cancel(true);
        }
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Listening() const { return m_listening; }
    int Port() const { return m_listener.LocalPort(); }

    // Sends bytes to the connected client.
    void Send(const std::string& bytes)
    {
        std::lock_guard lock(m_m);
        if (m_peer)
            SendAll(*m_peer, bytes);
    }
    // Waits (bounded) until pred holds over this object's lock.
    template <class Pred>
    bool WaitUntil(Pred pred, int ms = 10000)
    {
        std::unique_lock lock(m_m);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    bool WaitNegotiated() { return WaitUntil([&] { return m_negotiated; }); }
    bool WaitReceived(const std::string& part)
    {
        return WaitUntil([&] { return m_received.find(part) != std::string::npos; });
    }
    std::string Received()
    {
        std::lock_guard lock(m_m);
        return m_received;
    }
    std::string RequestedType()
    {
        std::lock_guard lock(m_m);
        return m_requestedType;
    }
    std::string AskedFunctions()
    {
        std::lock_guard lock(m_m);
        return m_askedFunctions;
    }
    int FunctionRequests()
    {
        std::lock_guard lock(m_m);
        return m_functionRequests;
    }
    std::string AgreedFunctions()
    {
        std::lock_guard lock(m_m);
        return m_agreedFunctions;
    }

    // The first screen: an Erase/Write of the text and an input field.
    static std::string FirstScreen(const std::string& text)
    {
        return std::string("\x00\x00\x00\x00\x00\xF5\xC3\x11\x40\x40", 10) + Ebcdic(text) + "\x1D\x40" + "\xFF\xEF";
    }

private:
    static void SendAll(kvn::TcpSocket& s, const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const kvn::IoResult r = s.Send(bytes.data() + sent, bytes.size() - sent);
            if (r.error != 0 || r.bytes == 0)
                return;
            sent += r.bytes;
        }
    }
    // Reads more into the input; false at the end of the connection.
    bool ReadMore()
    {
        char buffer[4096];
        const kvn::IoResult r = m_peer->Receive(buffer, sizeof buffer);
        if (r.error != 0 || r.bytes == 0)
            return false;
        m_input.append(buffer, r.bytes);
        return true;
    }
    // The next sub-negotiation (IAC SB ... IAC SE), skipping plain telnet
    // commands before it; empty at the end of the connection.
    std::string NextSubnegotiation()
    {
        for (;;) {
            while (m_input.size() >= 3 && m_input[0] == '\xFF' && m_input[1] != '\xFA') {
                m_input.erase(0, 3);
            }
            const size_t end = m_input.find("\xFF\xF0");
            if (m_input.size() >= 2 && m_input[0] == '\xFF' && m_input[1] == '\xFA' && end != std::string::npos) {
                std::string sub = m_input.substr(0, end + 2);
                m_input.erase(0, end + 2);
                return sub;
            }
            if (!ReadMore())
                return {};
        }
    }
    std::string NextCommand()
    {
        while (m_input.size() < 3)
            if (!ReadMore())
                return {};
        std::string command = m_input.substr(0, 3);
        m_input.erase(0, 3);
        return command;
    }
    void Run()
    {
        std::unique_ptr<kvn::TcpSocket> peer;
        uint32_t address = 0;
        if (m_listener.Accept(&peer, &address) != 0)
            return;
        {
            std::lock_guard lock(m_m);
            if (m_stopping)
                return;
            m_peer = std::move(peer);
        }
        Negotiate();
        // Everything after the negotiation is recorded.
        {
            std::lock_guard lock(m_m);
            m_received += m_input;
            m_cv.notify_all();
        }
        char buffer[4096];
        for (;;) {
            const kvn::IoResult r = m_peer->Receive(buffer, sizeof buffer);
            if (r.error != 0 || r.bytes == 0)
                break;
            std::lock_guard lock(m_m);
            m_received.append(buffer, r.bytes);
            m_cv.notify_all();
        }
    }
    void Negotiate()
    {
        Send("\xFF\xFD\x28");
        if (NextCommand() != "\xFF\xFB\x28")
            return;
        Send(std::string("\xFF\xFA\x28\x08\x02\xFF\xF0", 7));
        const std::string request = NextSubnegotiation();
        if (request.size() < 7 || request.compare(0, 5, "\xFF\xFA\x28\x02\x07") != 0)
            return;
        const size_t typeEnd = request.find_first_of(std::string("\x01\xFF", 2), 5);
        {
            std::lock_guard lock(m_m);
            m_requestedType = request.substr(5, typeEnd - 5);
        }
        if (m_options.rejectReason >= 0) {
            Send(std::string("\xFF\xFA\x28\x02\x06\x05", 6) + static_cast<char>(m_options.rejectReason) + "\xFF\xF0");
            return;
        }
        Send(std::string("\xFF\xFA\x28\x02\x04", 5) + m_requestedType + "\x01" + m_options.connectName + "\xFF\xF0");
        const std::string functions = NextSubnegotiation();
        if (functions.size() < 7 || functions.compare(0, 5, "\xFF\xFA\x28\x03\x07") != 0)
            return;
        const std::string asked = functions.substr(5, functions.size() - 7);
        {
            std::lock_guard lock(m_m);
            m_askedFunctions = asked;
        }
        std::string agreed = asked;
        if (m_options.functions == Functions::RepeatCounter) {
            // Every request gets the same counter-request, for as long as
            // the client asks.
            for (std::string next = functions; next.size() >= 7 && next.compare(0, 5, "\xFF\xFA\x28\x03\x07") == 0;
                 next = NextSubnegotiation()) {
                {
                    std::lock_guard lock(m_m);
                    ++m_functionRequests;
                    m_cv.notify_all();
                }
                Send(std::string("\xFF\xFA\x28\x03\x07\x02\x04\xFF\xF0", 9));
            }
            return;
        }
        switch (m_options.functions) {
        case Functions::Agree: Send(std::string("\xFF\xFA\x28\x03\x04", 5) + asked + "\xFF\xF0"); break;
        case Functions::RepeatCounter: break;
        case Functions::EmptyRequest:
        case Functions::CounterBindImage: {
            const std::string counter =
                m_options.functions == Functions::EmptyRequest ? std::string() : std::string(1, '\x00');
            Send(std::string("\xFF\xFA\x28\x03\x07", 5) + counter + "\xFF\xF0");
            const std::string is = NextSubnegotiation();
            if (is.size() < 7 || is.compare(0, 5, "\xFF\xFA\x28\x03\x04") != 0)
                return;
            agreed = is.substr(5, is.size() - 7);
            break;
        }
        }
        {
            std::lock_guard lock(m_m);
            m_agreedFunctions = agreed;
            m_negotiated = true;
            m_cv.notify_all();
        }
        // With BIND-IMAGE agreed the screen follows a BIND.
        if (agreed.find('\x00') != std::string::npos)
            Send(std::string("\x03\x00\x00\x00\x00\x31", 6) + std::string(25, '\x00') + "\xFF\xEF");
        Send(FirstScreen(m_options.screenText));
    }

    Options m_options;
    kvn::TcpSocket m_listener;
    bool m_listening = false;
    std::thread m_thread;
    std::unique_ptr<kvn::TcpSocket> m_peer;
    std::string m_input; // the host thread's
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_stopping = false;
    bool m_negotiated = false;
    std::string m_received;
    std::string m_requestedType;
    std::string m_askedFunctions;
    std::string m_agreedFunctions;
    int m_functionRequests = 0;
};

} // namespace tn3270test
