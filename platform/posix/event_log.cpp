/*
 * Turns an event's id and strings into one line of text and sends it to a log file and, unless
 * switched off, to syslog. Programs register message texts per source, and RegisterEventSource
 * works out the log path and the store's owner from the key store. ReportEvent then formats
 * through FormatEventText and opens, locks, writes and closes the file for each event, so an
 * EventSource holds no open descriptor.
 */
#include "platform/event_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kvn::scm {
namespace {

// Guards the map returned by Texts; callers take it before calling Texts.
std::mutex g_lock;
std::map<std::string, std::map<uint32_t, std::string>>& Texts()
{
    // Built on first use, so sources may register during static initialization.
    static std::map<std::string, std::map<uint32_t, std::string>> texts;
    return texts;
}

const char* TypeName(uint16_t type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    default: return "other";
    }
}

// One line: line ends and other control characters become blanks.
std::string OneLine(std::string text)
{
    for (char& c : text) {
        // The cast keeps bytes from 0x80 up, such as UTF-8 text, from counting as negative and
        // being blanked.
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    // Runs after the replacement, so a trailing line end vanishes too: "a\nb\r\n" becomes "a b".
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

EventSource::EventSource(std::string source, std::string logPath, int64_t ownerUid)
    : m_strSource(std::move(source))
    , m_strLogPath(std::move(logPath))
    , m_nOwnerUid(ownerUid)
{
}

void RegisterEventMessages(const std::string& source, std::map<uint32_t, std::string> texts)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Replaces the source's whole table; texts of an earlier registration are not merged.
    Texts()[source] = std::move(texts);
}

std::string FormatEventText(const std::string& source, uint32_t eventId, const std::vector<std::string>& strings)
{
    std::string text;
    {
        // The text is copied out, so the formatting below runs without the lock.
        std::lock_guard<std::mutex> g(g_lock);
        const auto s = Texts().find(source);
        if (s != Texts().end()) {
            const auto t = s->second.find(eventId);
            if (t != s->second.end())
                text = t->second;
        }
    }
    // An unknown source or id still gives a usable line: id 42 with strings a and b becomes "Event
    // 0x0000002A a b".
    if (text.empty()) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", eventId);
        text = std::string("Event ") + id;
        for (const std::string& str : strings)
            text += " " + str;
        return OneLine(text);
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only %1 to %3 are placeholders; other percent signs are copied as they stand. Inserted
        // strings are not scanned again, so a "%1" inside one stays literal.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '3') {
            const size_t n = static_cast<size_t>(text[i + 1] - '1');
            // A placeholder without a string is dropped: "%1 stopped: %2" with only "x" gives "x
            // stopped:".
            if (n < strings.size())
                out += strings[n];
            ++i;
        } else {
            out += text[i];
        }
    }
    return OneLine(out);
}

std::unique_ptr<EventSource> RegisterEventSource(const std::string& source)
{
    return RegisterEventSource(source, KeyStore::Instance());
}

std::unique_ptr<EventSource> RegisterEventSource(const std::string& source, const KeyStore& store)
{
    fs::path root = fs::path(store.RootFolder(KeyRoot::Machine)).lexically_normal();
    // A trailing slash leaves an empty file name and would make parent_path stop one level short.
    // Both "/a/keys" and "/a/keys/" lead to "/a/logs/events.log".
    if (!root.has_filename())
        root = root.parent_path();
    struct stat st;
    // -1 stands for an unknown owner and turns off the handover in ReportEvent.
    const int64_t owner = ::stat(store.RootFolder(KeyRoot::Machine).c_str(), &st) == 0 ? st.st_uid : -1;
    return std::make_unique<EventSource>(source, (root.parent_path() / "logs" / "events.log").string(), owner);
}

bool ReportEvent(const EventSource& source, uint16_t type, uint16_t, uint32_t eventId,
                 const std::vector<std::string>& strings)
{
    const std::string text = FormatEventText(source.Source(), eventId, strings);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char head[64];
    std::snprintf(head, sizeof head, " %s 0x%08X ", TypeName(type), eventId);
    const std::string line = std::string(stamp) + " " + OneLine(source.Source()) + head + text + "\n";

    bool written = false;
    // Tried without O_CREAT first, so the process that really creates the file is known and only a
    // new file changes owner.
    int fd = ::open(source.LogPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(source.LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Made by root: the store owner's, who runs the services and must
        // go on appending to it.
        if (fd >= 0 && ::geteuid() == 0 && source.OwnerUid() > 0) {
            const uid_t owner = static_cast<uid_t>(source.OwnerUid());
            // The owner's login group if the account is known, else the group with the same
            // number.
            const passwd* pw = ::getpwuid(owner);
            (void)!::fchown(fd, owner, pw ? pw->pw_gid : static_cast<gid_t>(owner));
        }
        // Another process created the file in between, so it is opened as an existing one.
        if (fd < 0 && errno == EEXIST)
            fd = ::open(source.LogPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        // The whole line goes out in one write under the lock, so lines of different processes do
        // not mix.
        written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    // Syslog is on unless the variable is exactly "0".
    const char* toSyslog = std::getenv("KVN_EVENTLOG_SYSLOG");
    if (!toSyslog || std::string(toSyslog) != "0") {
        ::openlog(source.Source().c_str(), LOG_PID, LOG_DAEMON);
        ::syslog(type == EVENTLOG_ERROR_TYPE ? LOG_ERR : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO, "%s",
                 text.c_str());
        ::closelog();
        // syslog returns no result, so the event counts as reported once handed over; false is
        // possible only with syslog off.
        written = true;
    }
    return written;
}

void DeregisterEventSource(std::unique_ptr<EventSource> source)
{
    source.reset();
}

} // namespace kvn::scm
