#pragma once
// CCompiledKeyboardMap: the run-time form of one keyboard map for one host
// session: a table from the key cell a keystroke arrives with to the cell it
// becomes. Made when a client selects a session and owned by that client's
// connection. Only its name, flag and description are ever stored.
#include "config/archive_object.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CCompiledKeyboardMap : public CObject {
    KVN_DECLARE_SERIAL(CCompiledKeyboardMap)
public:
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kBuckets = 197;

    CCompiledKeyboardMap() = default;
    virtual ~CCompiledKeyboardMap() = default;
    CCompiledKeyboardMap(const CCompiledKeyboardMap&) = delete;
    CCompiledKeyboardMap& operator=(const CCompiledKeyboardMap&) = delete;

    // Version, name, flag, description; the session handle and the key
    // table are not stored.
    void Serialize(CArchive& ar) override;

    // Copies name, flag and description; not the handle, not the key table.
    virtual CCompiledKeyboardMap& Copy(const CCompiledKeyboardMap& other);
    CCompiledKeyboardMap& Assign(const CCompiledKeyboardMap& other) { return Copy(other); }

    // The key table. SetKey replaces the cell of a key already present.
    void SetKey(uint32_t fromKey, uint32_t toKey);
    bool LookupKey(uint32_t fromKey, uint32_t& toKey) const;
    size_t GetKeyCount() const;
    static size_t BucketOf(uint32_t key) { return (key >> 4) % kBuckets; }

    uint32_t m_nVersion = kVersion;
    std::string m_strName;
    std::string m_strDescription;
    uint32_t m_hSession = 0; // the host session the map was compiled for
    bool m_bFlag = true;     // stored and copied, read by nobody

private:
    std::array<std::vector<std::pair<uint32_t, uint32_t>>, kBuckets> m_keyTable;
};
