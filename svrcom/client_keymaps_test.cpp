// Per-connection keyboard maps as one table of scenarios.
#include "svrcom/svrcom_test_support.h"

#include "config/keyboard_maps.h"

#include <gtest/gtest.h>

using namespace svrcomtest;

namespace {

struct MapSpec {
    const char* name;
    // In the table 0 marks client-level maps, which list no sessions, and -1 marks maps tied to
    // the sessions they name.
    int32_t scope;
    std::vector<std::string> sessions;
    std::vector<std::pair<uint32_t, uint32_t>> keys;
};

// One step of a scenario: bind or detach a session, or send a key.
struct Step {
    enum Kind { Bind, Detach, Key } kind;
    int hSession;
    const char* sessionName; // Bind
    uint32_t key;            // Key
    bool sent;               // Key: MapKey's answer
    // Compared only when sent is true; for a dropped key the table just holds 0.
    uint32_t expected;       // Key: the key sent
};

} // namespace

TEST(KeyboardMaps, PerConnectionMapsAsOneTable)
{
    struct Case {
        const char* name;
        bool anyMaps;
        std::vector<MapSpec> set;
        std::vector<Step> steps;
        // A null pointer means the case makes no demand on the log.
        const char* logged;
    };
    // The alternating case switches session on each key, so a cache that ignored hSession would
    // answer 0x100 where 0x200 is due. The detach case maps 0x41 for session 1 first, which puts
    // that map in the cache; after the detach the same key has to come back as 0x41.
    const std::vector<Case> cases = {
        {"no maps: keys pass unchanged", false, {},
         {{Step::Bind, 1, "HOST1", 0, false, 0}, {Step::Key, 1, nullptr, 0x41, true, 0x41}}, "No keyboard map found"},
        {"client-level map before a session-level one wins", true,
         {{"CLIENT", 0, {}, {{0x41, 0x61}}}, {"SESSION", -1, {"HOST1"}, {{0x41, 0x62}}}},
         {{Step::Bind, 1, "HOST1", 0, false, 0}, {Step::Key, 1, nullptr, 0x41, true, 0x61}}, nullptr},
        {"a key mapped to the left control modifier is dropped", true,
         {{"CTRL", 0, {}, {{0x41, 0xE102}, {0x42, 0x00010043}}}},
         {{Step::Bind, 1, "HOST1", 0, false, 0},
          {Step::Key, 1, nullptr, 0x41, false, 0},
          {Step::Key, 1, nullptr, 0x42, true, 0x00010043}},
         "Input keystroke mapped to LEFT_CONTROL_MODIFIER_KEY. Skipping."},
        {"two sessions alternate, each with its own map", true,
         {{"ONE", -1, {"HOST1"}, {{0x41, 0x100}}}, {"TWO", -1, {"HOST2"}, {{0x41, 0x200}}}},
         {{Step::Bind, 1, "HOST1", 0, false, 0},
          {Step::Bind, 2, "HOST2", 0, false, 0},
          {Step::Key, 1, nullptr, 0x41, true, 0x100},
          {Step::Key, 2, nullptr, 0x41, true, 0x200},
          {Step::Key, 1, nullptr, 0x41, true, 0x100},
          {Step::Key, 2, nullptr, 0x41, true, 0x200}},
         nullptr},
        {"detaching the cached session", true,
         {{"ONE", -1, {"HOST1"}, {{0x41, 0x100}}}, {"TWO", -1, {"HOST2"}, {{0x41, 0x200}}}},
         {{Step::Bind, 1, "HOST1", 0, false, 0},
          {Step::Bind, 2, "HOST2", 0, false, 0},
          {Step::Key, 1, nullptr, 0x41, true, 0x100},
          {Step::Detach, 1, nullptr, 0, false, 0},
          {Step::Key, 2, nullptr, 0x41, true, 0x200},
          {Step::Key, 1, nullptr, 0x41, true, 0x41}},
         nullptr},
        {"a session no map serves", true, {{"ONE", -1, {"HOST1"}, {{0x41, 0x100}}}},
         {{Step::Bind, 2, "HOST2", 0, false, 0}, {Step::Key, 2, nullptr, 0x41, true, 0x41}},
         "Session- or client-level keyboard mapping not deifned for session: HOST2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up before the steps, since the last case expects a line that is logged during the
        // bind.
        LogCapture log;
        // Declared outside the if so that the set outlives the steps. It is not passed to the
        // handler, which asks CConfiguredKeyboardMaps::GetActive() when it binds.
        std::unique_ptr<CConfiguredKeyboardMaps> maps;
        if (c.anyMaps) {
            maps = std::make_unique<CConfiguredKeyboardMaps>();
            for (const MapSpec& spec : c.set)
                maps->AddKeyboardMap(*MakeKeyboardMap(spec.name, spec.scope, spec.sessions, spec.keys));
        }
        CClientCommHandler handler;
        int stepNo = 0;
        for (const Step& s : c.steps) {
            // A failure names the case and the step, counted from 0.
            SCOPED_TRACE(stepNo++);
            switch (s.kind) {
            case Step::Bind:
                // The result is left unchecked because some cases bind a session that gets no map;
                // the keys that follow show the effect.
                handler.AddKeyboardMapping(s.hSession, s.sessionName);
                break;
            case Step::Detach:
                EXPECT_TRUE(handler.RemoveKeyboardMapping(s.hSession));
                break;
            case Step::Key: {
                // MapKey writes to its argument and the table is const, so each step sends a copy.
                uint32_t key = s.key;
                EXPECT_EQ(handler.MapKey(s.hSession, key), s.sent);
                if (s.sent) {
                    EXPECT_EQ(key, s.expected);
                }
                break;
            }
            }
        }
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
    }
}
