#pragma once
// CS3270Client: s3270, a real 3270 client, run on pipes for tests and the
// benchmark. Actions go one a line to its standard input; each answers with
// data lines, a status line and "ok" or "error". Every read is bounded, and
// the program is ended when the object goes.
#include <string>
#include <sys/types.h>
#include <vector>

class CS3270Client {
public:
    CS3270Client() = default;
    ~CS3270Client();
    CS3270Client(const CS3270Client&) = delete;
    CS3270Client& operator=(const CS3270Client&) = delete;

    // Starts s3270 as a model 2 (24 x 80) on code page 037. False when it
    // cannot be started (not installed: scripts/install-deps brings it).
    bool Start(int waitMs);
    // Sends one action; its answer is taken later by Reply or Drain.
    void Send(const std::string& action);
    // The answer to the oldest action not yet answered: its data lines (the
    // "data: " prefix removed) and its status line. False on "error" or when
    // nothing came within the wait.
    bool Reply(std::vector<std::string>* data, std::string* status);
    // Takes the answers to every action sent; the status or the last data
    // line of each failed one goes to errors.
    void Drain(std::vector<std::string>* errors);
    int Pending() const { return m_pending; }

    // The cursor (row, column) of a status line; false when it has no such
    // fields.
    static bool CursorOf(const std::string& status, int* row, int* col);

    // The CPU time (user and system) s3270 has used so far, in seconds; -1
    // when it cannot be read.
    double CpuSeconds() const { return ProcessCpuSeconds(m_pid); }
    // The same for any process of this machine (its /proc entry).
    static double ProcessCpuSeconds(pid_t pid);

private:
    bool ReadLine(std::string* line);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_pending = 0;
    int m_waitMs = 10000;
    std::string m_buf;
};
