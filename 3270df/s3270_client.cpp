/*
 * Runs s3270 as a child process on two pipes and pairs its answers with actions purely by order.
 * Send writes a line and raises the pending count; Reply collects lines from ReadLine up to "ok"
 * or "error" and lowers it, and Drain repeats that until the count is zero. Start has to succeed
 * before actions can be exchanged. The cursor and CPU time parsers are static and work without a
 * running child.
 */
#include "3270df/s3270_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

CS3270Client::~CS3270Client()
{
    if (m_in >= 0) {
        // Quit has to be written while the input pipe is still open.
        Send("Quit()");
        close(m_in);
    }
    if (m_pid > 0) {
        // Quit and the closed input end it; a bounded wait, then a kill.
        for (int i = 0; i < 100 && m_pid > 0; ++i) {
            // Setting m_pid to -1 once the child is reaped ends the loop and keeps the kill below
            // from using a pid that is no longer ours. The loop waits about one second, 100 times
            // 10 ms.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                m_pid = -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    if (m_out >= 0)
        close(m_out);
}

bool CS3270Client::Start(int waitMs)
{
    m_waitMs = waitMs;
    int in[2];
    int out[2];
    // The close-on-exec flag drops the original pipe ends in the child, while the dup2 copies on 0
    // and 1 survive. Otherwise s3270 would hold the write end of its own input and would not see
    // it close.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        setenv("LANG", "C.UTF-8", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        execlp("s3270", "s3270", "-model", "3278-2", "-codepage", "cp037", static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit avoids running the parent's exit handlers and
        // flushing its copied stdio buffers in the child.
        _exit(127);
    }
    // The parent must drop the child's ends, or reading m_out would not report end of file when
    // the child dies.
    close(in[0]);
    close(out[1]);
    if (m_pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    m_in = in[1];
    m_out = out[0];
    // A first action proves it runs.
    Send("Query(ConnectionState)");
    // fork succeeds even when s3270 is not installed. The child then exits, its output closes, and
    // this read fails, which makes Start return false.
    return Reply(nullptr, nullptr);
}

void CS3270Client::Send(const std::string& action)
{
    if (m_in < 0)
        return;
    std::string line = action + "\n";
    size_t done = 0;
    // write may take part of the line, so the loop goes on from where it stopped. A line that
    // fails midway is not counted as pending, and Drain will not wait for it.
    while (done < line.size()) {
        ssize_t n = write(m_in, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
    ++m_pending;
}

bool CS3270Client::Reply(std::vector<std::string>* data, std::string* status)
{
    std::vector<std::string> lines;
    for (;;) {
        std::string line;
        if (!ReadLine(&line))
            return false;
        if (line == "ok" || line == "error") {
            // An "error" answer is still an answer and lowers the count; a timeout leaves it as it
            // was. Drain relies on this difference.
            --m_pending;
            if (data) {
                data->clear();
                // The last line before "ok" or "error" is the status, so the loop stops one short
                // of it. The lines "data: a", "data: b" and a status give a and b.
                for (size_t i = 0; i + 1 < lines.size(); ++i)
                    data->push_back(lines[i].rfind("data: ", 0) == 0 ? lines[i].substr(6) : lines[i]);
            }
            if (status)
                *status = lines.empty() ? "" : lines.back();
            if (line == "error" && status && lines.size() >= 2)
                *status = lines[lines.size() - 2] + " / " + *status;
            return line == "ok";
        }
        lines.push_back(line);
    }
}

void CS3270Client::Drain(std::vector<std::string>* errors)
{
    while (m_pending > 0) {
        std::string status;
        // An unchanged count after a failed Reply means silence or a closed pipe rather than an
        // error answer, and waiting on would cost another full timeout per action.
        const int before = m_pending;
        if (!Reply(nullptr, &status)) {
            errors->push_back(status.empty() ? "no answer from s3270" : status);
            if (m_pending == before)
                return; // nothing came: stop waiting
        }
    }
}

bool CS3270Client::CursorOf(const std::string& status, int* row, int* col)
{
    // keyboard, formatting, protection, connection, mode, model, rows,
    // columns, cursor row, cursor column, window, time
    std::istringstream in(status);
    std::vector<std::string> f;
    for (std::string w; in >> w;)
        f.push_back(w);
    // Ten words are needed to reach the cursor column at index 9. With fewer, row and col are left
    // unset.
    if (f.size() < 10)
        return false;
    *row = std::atoi(f[8].c_str());
    *col = std::atoi(f[9].c_str());
    return true;
}

bool CS3270Client::ReadLine(std::string* line)
{
    // One deadline covers the whole line, however many reads it takes. The buffer is searched
    // before the clock is checked, and bytes after the newline stay in m_buf for the next call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_waitMs);
    for (;;) {
        size_t nl = m_buf.find('\n');
        if (nl != std::string::npos) {
            *line = m_buf.substr(0, nl);
            m_buf.erase(0, nl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (m_out < 0 || left <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char b[4096];
        ssize_t n = read(m_out, b, sizeof b);
        if (n <= 0)
            return false;
        m_buf.append(b, static_cast<size_t>(n));
    }
}

double CS3270Client::ProcessCpuSeconds(pid_t pid)
{
    if (pid <= 0)
        return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the program's name (in parentheses, which it may itself hold):
    // state, then fields 4 to 13, then user time and system time in ticks.
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name + 1));
    std::string skip;
    // Skips eleven words, fields 3 to 13, so the next two read are the user and system times.
    for (int i = 3; i <= 13 && fields >> skip; ++i) {
    }
    long long user = -1;
    long long system = -1;
    if (!(fields >> user >> system) || user < 0 || system < 0)
        return -1;
    // Ticks become seconds: 250 ticks at 100 a second give 2.5.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
