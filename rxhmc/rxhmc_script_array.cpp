/*
 * Keeps a fixed table of slots that tie a script's start time to its HMC connection, with one
 * mutex over all of it. Acquire finds or assigns a slot and counts a use, which the caller must
 * give back with Release. Release alone keeps the key and connection for the next Acquire; Free is
 * what empties a slot, at once or when its last use ends.
 */
#include "rxhmc/rxhmc_script_array.h"

#include <cstring>

namespace kvn::rxhmc {

// The caller must hold m_lock, and the slot's use count must be zero, as it is not reset here.
void CRxHmcScriptArray::ClearLocked(Slot& slot)
{
    slot.key[0] = '\0';
    slot.freeing = false;
    slot.connection = HmcConnection();
}

bool CRxHmcScriptArray::InitializeOnce()
{
    std::lock_guard lock(m_lock);
    if (m_initialized)
        return false;
    for (Slot& slot : m_slots) {
        // A slot still in use keeps its connection for its holders and is cleared by the last
        // Release.
        if (slot.uses == 0)
            ClearLocked(slot);
        else if (slot.key[0])
            slot.freeing = true;
    }
    m_initialized = true;
    return true;
}

bool CRxHmcScriptArray::Initialized() const
{
    std::lock_guard lock(m_lock);
    return m_initialized;
}

void CRxHmcScriptArray::ResetInitialized()
{
    std::lock_guard lock(m_lock);
    m_initialized = false;
}

int CRxHmcScriptArray::Acquire(std::string_view startTime, bool assign, bool* assigned)
{
    if (assigned)
        *assigned = false;
    const std::string_view key = KeyOf(startTime);
    // The stored key is compared as a zero-terminated string, so one with a zero inside would
    // never match again.
    if (key.empty() || key.find('\0') != std::string_view::npos)
        return -1;
    // One lock spans search and assignment, so two threads with the same start time cannot take
    // two slots.
    std::lock_guard lock(m_lock);
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = m_slots[i];
        // A slot being freed is passed over, so its start time can get a fresh one meanwhile.
        if (!slot.freeing && slot.key[0] && key == slot.key) {
            ++slot.uses;
            return i;
        }
    }
    if (!assign)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = m_slots[i];
        if (!slot.key[0] && slot.uses == 0) {
            std::memcpy(slot.key, key.data(), key.size());
            slot.key[key.size()] = '\0';
            slot.uses = 1;
            if (assigned)
                *assigned = true;
            return i;
        }
    }
    return -1;
}

void CRxHmcScriptArray::Release(int index)
{
    if (index < 0 || index >= kSlots)
        return;
    std::lock_guard lock(m_lock);
    Slot& slot = m_slots[index];
    // After two Acquires and a Free, the first Release leaves one use and the second clears the
    // slot. A surplus Release does nothing.
    if (slot.uses > 0 && --slot.uses == 0 && slot.freeing)
        ClearLocked(slot);
}

void CRxHmcScriptArray::Free(int index)
{
    if (index < 0 || index >= kSlots)
        return;
    std::lock_guard lock(m_lock);
    Slot& slot = m_slots[index];
    if (slot.uses == 0)
        ClearLocked(slot);
    else
        slot.freeing = true;
}

HmcConnection CRxHmcScriptArray::Connection(int index) const
{
    if (index < 0 || index >= kSlots)
        return HmcConnection();
    std::lock_guard lock(m_lock);
    return m_slots[index].connection;
}

void CRxHmcScriptArray::SetConnection(int index, const HmcConnection& connection)
{
    if (index < 0 || index >= kSlots)
        return;
    std::lock_guard lock(m_lock);
    m_slots[index].connection = connection;
}

std::string CRxHmcScriptArray::Key(int index) const
{
    if (index < 0 || index >= kSlots)
        return std::string();
    std::lock_guard lock(m_lock);
    return m_slots[index].key;
}

CRxHmcScriptArray& RxHmcScriptArray()
{
    static CRxHmcScriptArray table;
    return table;
}

} // namespace kvn::rxhmc
