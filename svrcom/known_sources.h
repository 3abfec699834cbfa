#pragma once
// CKnownSources: the sources (svrcom/client_source.h: "ip 10.1.2.3" for a
// client address, "uid 1000" for a pipe account) from which an operator is
// to be expected, each with the user ids it is known for:
//
// - learned: a logon of the id succeeded from the source since the server
//   started (nothing is kept across a restart). At most kMaxLearned sources
//   are remembered; beyond them the one used least recently goes.
// - configured: an address in a user's TCP/IP restrictions. The owner
//   gives them whole (SetConfigured) when the user configuration loads; host
//   names are resolved then by the caller, never here.
//
// Connections from a known source keep their room before logon (the
// communications manager's bounds at accept and its gate), and the tries of
// an id from a source known for it are not paced with the id's other tries.
//
// Thread-safe: the listeners ask at accept, the users' logons note and
// ask, the configuration's load replaces and forgets. No clock: recency is
// the order of use.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class CKnownSources {
public:
    static constexpr size_t kMaxLearned = 4096;

    explicit CKnownSources(size_t maxLearned = kMaxLearned);
    CKnownSources(const CKnownSources&) = delete;
    CKnownSources& operator=(const CKnownSources&) = delete;

    // A logon of userId (upper case) succeeded from source: the source is
    // known for it, and the most recently used.
    void NoteLogon(const std::string& source, const std::string& userId);
    // The configured sources and their ids, in place of the last ones.
    void SetConfigured(std::map<std::string, std::set<std::string>> configured);
    // Learned sources lose userId; a source known through no other id is
    // forgotten (a user removed or disabled, or its group removed).
    void ForgetId(const std::string& userId);
    // The ids learned sources are known for (to find those to forget).
    std::set<std::string> LearnedIds() const;

    // Known for any id. A learned source asked about counts as used.
    bool IsKnown(const std::string& source);
    // Known for that id (upper case).
    bool IsKnownFor(const std::string& source, const std::string& userId);

    size_t LearnedCount() const;

private:
    struct Learned {
        std::set<std::string> ids;
        std::list<std::string>::iterator use; // in m_recency
    };
    // Under m_lock: the learned entry of source made the most recent, or
    // null.
    Learned* Touch(const std::string& source);

    const size_t m_nMaxLearned;
    mutable std::mutex m_lock; // everything below
    std::unordered_map<std::string, Learned> m_learned;
    std::list<std::string> m_recency; // most recently used first
    std::map<std::string, std::set<std::string>> m_configured;
};

// The known sources of the server's communications manager while one runs
// (null otherwise): the users' logons reach them through this.
std::shared_ptr<CKnownSources> ServerKnownSources();
void SetServerKnownSources(std::shared_ptr<CKnownSources> sources);
