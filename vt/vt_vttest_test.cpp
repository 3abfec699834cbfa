// Runs vttest's cursor-movement and screen-feature screens on a
// pseudo-terminal through the VT emulator, which answers vttest's queries
// through its device-write callback, and compares every screen vttest asks
// to be checked with libvterm fed the same bytes. The differences this
// emulator keeps on purpose are listed below by name; any other difference,
// or a listed one that no longer shows, fails.
#include "vt/vt.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 24;
constexpr int kCols = 80;
// Limits each wait for output, not the whole run: the poll in WaitForPrompt starts afresh after
// every read.
constexpr int kReadTimeoutMs = 5000;
const char* const kVttest = "/usr/bin/vttest";
const char kMenuPrompt[] = "Enter choice number";
const char kHoldPrompt[] = "Push <RETURN>";

struct PtySession : CEmulBase {
    PtySession()
    {
        m_nSessionKind = EMUL_KIND_TELNET;
        // A VT100: vttest then asks nothing this emulator does not answer.
        m_nProtocolSessionType = 0;
        // 2000 cells are 25 rows of 80, one row more than the kRows that Ours compares. Each
        // starts with a space in its low byte, the part Ours reads.
        m_arrCells.assign(2000, (2u << 16) | ' ');
    }
    ~PtySession() override { delete m_pEmul2; }
    // Static so that it fits the m_pfnDeviceWrite function pointer. The downcast holds only
    // because the emulator is created on a PtySession. A write may take just part of the bytes,
    // hence the loop; on an error the rest is dropped without a report.
    static void Write(CEmulBase* s, const uint8_t* bytes, int length)
    {
        int fd = static_cast<PtySession*>(s)->master;
        while (length > 0) {
            ssize_t n = ::write(fd, bytes, static_cast<size_t>(length));
            if (n <= 0)
                return;
            bytes += n;
            length -= static_cast<int>(n);
        }
    }
    int master = -1;
};

class VttestRun {
public:
    bool Start()
    {
        struct winsize ws = {};
        ws.ws_row = kRows;
        ws.ws_col = kCols;
        // The child gets the slave side as its controlling terminal and standard streams, already
        // sized 24 by 80 to match both emulators.
        m_pid = forkpty(&m_session.master, nullptr, nullptr, &ws);
        if (m_pid < 0)
            return false;
        // The child must never return into the test runner. If execl fails, _exit leaves without
        // running the exit handlers or flushing the stdio buffers copied from the parent, which
        // then sees its reads end without a prompt.
        if (m_pid == 0) {
            setenv("TERM", "vt100", 1);
            execl(kVttest, "vttest", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (CVt::Create(&m_session) != 0)
            return false;
        m_session.m_pEmul2->m_pfnDeviceWrite = &PtySession::Write;
        m_ref = vterm_new(kRows, kCols);
        // With UTF-8 off, bytes from 0x80 up are taken as single 8-bit codes rather than as parts
        // of multibyte sequences.
        vterm_set_utf8(m_ref, 0);
        m_screen = vterm_obtain_screen(m_ref);
        vterm_screen_reset(m_screen, 1);
        return true;
    }
    // Copes with a Start that stopped halfway, since each handle is checked first. waitpid reaps
    // the killed child so no zombie stays behind. m_screen belongs to m_ref and is not freed
    // separately; m_session, with its emulator, goes after this body.
    ~VttestRun()
    {
        if (m_session.master >= 0)
            close(m_session.master);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_ref)
            vterm_free(m_ref);
    }

    // Feeds vttest's output to both emulators until it waits at one of the
    // prompts; returns the prompt seen, or "" when vttest went quiet or ended.
    std::string WaitForPrompt()
    {
        // Starts empty on every call, so the prompt already answered cannot match a second time.
        std::string window;
        for (;;) {
            pollfd p = {m_session.master, POLLIN, 0};
            if (poll(&p, 1, kReadTimeoutMs) <= 0) {
                m_strLastWindow = window;
                return "";
            }
            uint8_t buf[4096];
            ssize_t n = read(m_session.master, buf, sizeof buf);
            // On Linux, reading the master fails once the child has closed the slave side, so a
            // negative result also means that vttest ended.
            if (n <= 0)
                return "";
            for (ssize_t i = 0; i < n; ++i) {
                m_session.m_nProcessChar = buf[i];
                m_session.m_pEmul2->Process();
            }
            std::string forRef = WithoutDeviceControlStrings(buf, static_cast<size_t>(n));
            vterm_input_write(m_ref, forRef.data(), forRef.size());
            window.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            // Keeping a tail across reads lets a prompt split between two of them still match,
            // while the search stays short.
            if (window.size() > 256)
                window.erase(0, window.size() - 256);
            for (const char* prompt : {kHoldPrompt, kMenuPrompt}) {
                size_t at = window.rfind(prompt);
                // A prompt counts only when nothing but spaces, digits and range punctuation
                // follows it, as in "Enter choice number (0 - 12): ". Any other byte after it, an
                // escape included, means output is still arriving, so the loop reads on.
                if (at != std::string::npos && window.find_first_not_of(" ():-0123456789", at + std::strlen(prompt)) ==
                                                   std::string::npos)
                    return prompt;
            }
        }
    }

    void Send(const std::string& text) { PtySession::Write(&m_session, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())); }

    std::vector<std::string> Ours() const
    {
        std::vector<std::string> rows;
        for (int r = 0; r < kRows; ++r) {
            std::string row;
            for (int c = 0; c < kCols; ++c) {
                // Cells lie row by row: row 2, column 5 is cell 2 * 80 + 5 = 165. The mask drops
                // everything above the character byte, so attributes are not compared.
                unsigned ch = m_session.m_arrCells[static_cast<size_t>(r * kCols + c)] & 0xFF;
                row += ch == 0 ? ' ' : ch >= 0x80 ? '?' : static_cast<char>(ch);
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<std::string> Reference() const
    {
        std::vector<std::string> rows;
        for (int r = 0; r < kRows; ++r) {
            std::string row;
            for (int c = 0; c < kCols; ++c) {
                VTermScreenCell cell = {};
                vterm_screen_get_cell(m_screen, VTermPos{r, c}, &cell);
                uint32_t ch = cell.chars[0];
                // Must map characters just as Ours does. Empty cells equal spaces, and everything
                // from 0x80 up becomes '?', so such characters are compared by position but not by
                // shape.
                row += ch == 0 ? ' ' : ch >= 0x80 ? '?' : static_cast<char>(ch);
            }
            rows.push_back(row);
        }
        return rows;
    }

private:
    // libvterm 0.1.4 crashes answering vttest's DECRQSS query; device-control
    // strings change nothing on the screen, so the reference does without them.
    std::string WithoutDeviceControlStrings(const uint8_t* bytes, size_t length)
    {
        std::string out;
        for (size_t i = 0; i < length; ++i) {
            char ch = static_cast<char>(bytes[i]);
            if (m_bEscape) {
                m_bEscape = false;
                // Inside a string only ESC followed by a backslash ends it; with any other byte
                // both are dropped and the string goes on.
                if (m_bInDcs) {
                    m_bInDcs = ch != '\\';
                    continue;
                }
                if (ch == 'P') {
                    m_bInDcs = true;
                    continue;
                }
                // Gives back the ESC held earlier, then lets the current byte take the normal
                // path. For ESC ESC the first is written and the second is held in turn.
                out += '\x1b';
            }
            if (ch == '\x1b') {
                m_bEscape = true;
                continue;
            }
            if (!m_bInDcs)
                out += ch;
        }
        return out;
    }

public:
    std::string m_strLastWindow;

private:
    // Both flags outlive a call, because a read may end in the middle of a sequence.
    bool m_bEscape = false;
    bool m_bInDcs = false;
    PtySession m_session;
    pid_t m_pid = -1;
    VTerm* m_ref = nullptr;
    VTermScreen* m_screen = nullptr;
};

std::string Dump(const std::vector<std::string>& rows)
{
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r)
        out += (r < 10 ? " " : "") + std::to_string(r) + "|" + rows[r] + "|\n";
    return out;
}

struct Screen {
    std::string menu;
    int index;
    std::vector<int> rows; // rows that differ
};

// Runs one vttest menu item and returns the screens that differ.
std::vector<Screen> RunMenu(const std::string& item, std::string* log)
{
    std::vector<Screen> differing;
    VttestRun run;
    if (!run.Start()) {
        ADD_FAILURE() << "cannot start vttest on a pseudo-terminal";
        return differing;
    }
    // A non-fatal check, as gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(run.WaitForPrompt(), kMenuPrompt);
    run.Send(item + "\r");
    for (int index = 0;; ++index) {
        std::string prompt = run.WaitForPrompt();
        // The menu prompt coming back is the normal end of an item; an empty string, from silence
        // or exit, fails the expectation.
        if (prompt != kHoldPrompt) {
            EXPECT_EQ(prompt, kMenuPrompt) << "vttest stopped on screen " << index << " after "
                                           << ::testing::PrintToString(run.m_strLastWindow);
            break;
        }
        auto ours = run.Ours();
        auto ref = run.Reference();
        Screen s{item, index, {}};
        for (int r = 0; r < kRows; ++r)
            if (ours[static_cast<size_t>(r)] != ref[static_cast<size_t>(r)])
                s.rows.push_back(r);
        // Prints every screen, matching or not; KVN_VTTEST_DUMP in the test prints only the
        // differing ones, from both emulators.
        if (std::getenv("KVN_VTTEST_DUMP_ALL"))
            std::fprintf(stderr, "menu %s screen %d\n%s", item.c_str(), index, Dump(ours).c_str());
        if (!s.rows.empty()) {
            differing.push_back(s);
            *log += "menu " + item + " screen " + std::to_string(index) + "\nkvvt:\n" + Dump(ours) +
                    "libvterm:\n" + Dump(ref);
        }
        run.Send("\r");
    }
    run.Send("0\r");
    return differing;
}

// The differences kept on purpose, by vttest menu item and screen (counted
// from 0 in the order vttest shows them), with the rows they touch.
struct KeptDifference {
    const char* menu;
    int screen;
    // Compared whole with Screen::rows, so these must be in ascending order and complete, counted
    // from 0.
    std::vector<int> rows;
    const char* name;
};

// Both ends are included: Rows(8, 15) yields eight rows.
std::vector<int> Rows(int first, int last)
{
    std::vector<int> rows;
    for (int r = first; r <= last; ++r)
        rows.push_back(r);
    return rows;
}

const std::vector<KeptDifference>& Kept()
{
    static const std::vector<KeptDifference> kept = {
        {"1", 0, Rows(8, 15), "DECALN is not supported: no frame of E's"},
        {"1", 1, {8, 9, 10, 14, 15, 21},
         "DECALN is not supported; modes are ignored: the DECCOLM 132-column pass runs on 80 columns"},
        {"1", 2, Rows(2, 21),
         "modes are ignored: DECCOLM does not clear the screen, DECOM does not move the origin"},
        {"1", 3, Rows(2, 21),
         "modes are ignored: DECCOLM does not clear the screen, DECOM does not move the origin"},
        {"2", 0, {3}, "modes are ignored: resetting DECAWM does not stop the wrap"},
        {"2", 10, {0, 22}, "modes are ignored: DECOM does not move the origin"},
    };
    return kept;
}

TEST(Vttest, CursorMovementAndScreenFeatures)
{
    if (access(kVttest, X_OK) != 0)
        GTEST_SKIP() << "vttest is not installed";
    std::string log;
    std::vector<Screen> all;
    // Each item runs in a new VttestRun, so modes or text left by the first cannot affect the
    // second.
    for (const char* item : {"1", "2"}) {
        auto d = RunMenu(item, &log);
        all.insert(all.end(), d.begin(), d.end());
    }
    if (std::getenv("KVN_VTTEST_DUMP"))
        std::fprintf(stderr, "%s", log.c_str());
    // Holds indexes into Kept(), which returns the same vector on every call.
    std::set<size_t> seen;
    for (const auto& s : all) {
        std::string rows;
        for (int r : s.rows)
            rows += std::to_string(r) + " ";
        bool kept = false;
        for (size_t k = 0; k < Kept().size(); ++k) {
            const auto& d = Kept()[k];
            // The rows must match exactly. If menu 1 screen 0 differed only in rows 8 to 14, the
            // test would fail twice: here as an unlisted difference, and below as a kept one that
            // no longer shows.
            if (s.menu == d.menu && s.index == d.screen && s.rows == d.rows) {
                kept = true;
                seen.insert(k);
            }
        }
        EXPECT_TRUE(kept) << "menu " << s.menu << " screen " << s.index << " differs in rows " << rows;
    }
    for (size_t k = 0; k < Kept().size(); ++k)
        EXPECT_TRUE(seen.count(k)) << "kept difference no longer shows: " << Kept()[k].name;
}

} // namespace
