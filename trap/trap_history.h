#pragma once
// CTrapHistory: the keys of the messages a message trap has already
// reported, newest first, at most as many as the trap's window has rows. It
// belongs to the trap handler and outlives its trap, so that a later trap of
// the same requestor and history id takes over the keys already seen.
// Used under the handler's trap-list lock.
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

class CTrap;

class CTrapHistory {
public:
    CTrapHistory(int32_t requestorId, int32_t historyId, int32_t type, int32_t depth);
    ~CTrapHistory();
    CTrapHistory(const CTrapHistory&) = delete;
    CTrapHistory& operator=(const CTrapHistory&) = delete;

    // True when the key is known; else it is added at the head (the oldest
    // key goes once the depth is exceeded) and false is returned.
    bool OpenKey(std::u16string_view key);
    // Forgets every key.
    void Flush();
    // The keys, newest first.
    const std::list<std::u16string>& Keys() const { return m_listKeys; }

    int32_t m_nTrapRequestorID;
    int32_t m_nTrapHistoryID;
    int32_t m_fType;
    CTrap* m_pTrap = nullptr; // the trap bound to it now, or null
    int32_t m_nMaxHistoryDepth;
    int32_t m_nFoundKeys = 0;

private:
    std::list<std::u16string> m_listKeys;
};
