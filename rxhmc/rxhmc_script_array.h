#pragma once
// CRxHmcScriptArray: the package's connection table, one slot per calling
// script, keyed by the first nine characters of the script's START_TIME.
// Shared by every script of the process; one lock guards it, and no call of
// the HMC API is made under it: a caller takes a use of its slot, copies the
// connection out, calls the API with the copy and stores what changed.
//
// A slot in use (a call inside the API) is never cleared or given to another
// key: freeing it marks it, and the last use ends it. A freed slot is found
// by no later lookup.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kvn::rxhmc {

// One HMC connection as its slot keeps it.
struct HmcConnection {
    uint32_t eventMask = 0;
    uint32_t reserved = 0;
    long agentSocket = 0;
    uint32_t agentAddress = 0;
    std::string target;
    std::string community;
};

class CRxHmcScriptArray {
public:
    static constexpr int kSlots = 100;
    static constexpr size_t kKeyLength = 9;

    // The key of a START_TIME value: its first nine characters.
    static std::string_view KeyOf(std::string_view startTime) { return startTime.substr(0, kKeyLength); }

    // Clears the table unless it was cleared since construction or the last
    // ResetInitialized; true when this call cleared it. Slots in use are
    // freed when their last use ends.
    bool InitializeOnce();
    bool Initialized() const;
    // The next InitializeOnce clears the table again.
    void ResetInitialized();

    // A use of the slot of this START_TIME: the slot whose key matches, or
    // with assign the first free slot, which takes the key. -1 when there is
    // none (or the key is empty); assigned tells which case it was.
    int Acquire(std::string_view startTime, bool assign, bool* assigned = nullptr);
    // Ends a use.
    void Release(int index);
    // Frees the slot (the caller holds a use): no lookup finds it any more,
    // and it becomes free when its last use ends.
    void Free(int index);

    HmcConnection Connection(int index) const;
    void SetConnection(int index, const HmcConnection& connection);

    // The key a slot holds ("" when free), for tests.
    std::string Key(int index) const;

private:
    struct Slot {
        char key[kKeyLength + 1] = {}; // empty: free
        int uses = 0;
        bool freeing = false;          // freed while in use
        HmcConnection connection;
    };
    void ClearLocked(Slot& slot);

    mutable std::mutex m_lock;
    bool m_initialized = false;
    Slot m_slots[kSlots];
};

// A use of a slot, ended when it goes out of scope.
class SlotUse {
public:
    SlotUse(CRxHmcScriptArray& table, int index) : m_table(table), m_index(index) {}
    ~SlotUse()
    {
        if (m_index >= 0)
            m_table.Release(m_index);
    }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    int Index() const { return m_index; }

private:
    CRxHmcScriptArray& m_table;
    int m_index;
};

// The process's table.
CRxHmcScriptArray& RxHmcScriptArray();

} // namespace kvn::rxhmc
