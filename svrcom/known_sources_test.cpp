// The sources an operator is expected from: learned by id at logon,
// configured from the users' restrictions, forgotten by id, and at most
// kMaxLearned learned ones, the least recently used going first.
#include "svrcom/known_sources.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(KnownSources, ASourceIsKnownForTheIdsThatLoggedOnFromItOrThatNameIt)
{
    CKnownSources known;
    known.NoteLogon("ip 10.0.0.1", "ADMINISTRATOR");
    known.NoteLogon("ip 10.0.0.1", "OPER1");
    known.NoteLogon("uid 1000", "OPER2");
    known.SetConfigured({{"ip 10.0.0.9", {"OPER1"}}});
    struct Case {
        const char* source;
        const char* id;
        bool known;
        bool knownForId;
    };
    const Case cases[] = {
        {"ip 10.0.0.1", "ADMINISTRATOR", true, true}, {"ip 10.0.0.1", "OPER2", true, false},
        {"uid 1000", "OPER2", true, true},            {"uid 1001", "OPER2", false, false},
        {"ip 10.0.0.9", "OPER1", true, true},         {"ip 10.0.0.9", "ADMINISTRATOR", true, false},
        {"ip 10.0.0.2", "ADMINISTRATOR", false, false}, {"", "OPER1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.id);
        EXPECT_EQ(known.IsKnown(c.source), c.known);
        EXPECT_EQ(known.IsKnownFor(c.source, c.id), c.knownForId);
    }
    // A new configuration replaces the last one whole.
    known.SetConfigured({});
    EXPECT_FALSE(known.IsKnown("ip 10.0.0.9"));
}

// A removed or disabled id takes away what was known only through it.
TEST(KnownSources, ForgettingAnIdKeepsSourcesKnownThroughOthers)
{
    CKnownSources known;
    known.NoteLogon("ip 10.0.0.1", "GONE");
    known.NoteLogon("ip 10.0.0.1", "OPER1");
    known.NoteLogon("ip 10.0.0.2", "GONE");
    EXPECT_EQ(known.LearnedIds(), (std::set<std::string>{"GONE", "OPER1"}));
    known.ForgetId("GONE");
    EXPECT_TRUE(known.IsKnownFor("ip 10.0.0.1", "OPER1"));
    EXPECT_FALSE(known.IsKnownFor("ip 10.0.0.1", "GONE"));
    EXPECT_FALSE(known.IsKnown("ip 10.0.0.2"));
    EXPECT_EQ(known.LearnedCount(), 1u);
}

// Beyond its bound the source used least recently goes: one asked about at
// accept counts as used.
TEST(KnownSources, AtMostTheBoundAreLearnedAndTheLeastRecentlyUsedGoes)
{
    CKnownSources known(3);
    known.NoteLogon("ip 1", "A");
    known.NoteLogon("ip 2", "A");
    known.NoteLogon("ip 3", "A");
    EXPECT_TRUE(known.IsKnown("ip 1")); // used: "ip 2" is now the oldest
    known.NoteLogon("ip 4", "A");
    EXPECT_EQ(known.LearnedCount(), 3u);
    EXPECT_FALSE(known.IsKnown("ip 2"));
    for (const char* kept : {"ip 1", "ip 3", "ip 4"})
        EXPECT_TRUE(known.IsKnown(kept)) << kept;
    EXPECT_EQ(CKnownSources::kMaxLearned, 4096u);
}

} // namespace
