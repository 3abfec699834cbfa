/*
 * Archives a keyboard map's name, flag and description, and keeps its keys as from/to pairs in
 * buckets. SetKey and LookupKey pick the bucket through the same BucketOf, so a pair is found
 * where it was put.
 */
#include "config/compiled_keyboard_map.h"

#include "config/archive.h"

KVN_IMPLEMENT_SERIAL(CCompiledKeyboardMap, CObject, VERSIONABLE_SCHEMA | CCompiledKeyboardMap::kVersion)

void CCompiledKeyboardMap::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strName;
        ar.WriteFlag(m_bFlag);
        ar << m_strDescription;
    } else {
        ar >> m_nVersion >> m_strName;
        m_bFlag = ar.ReadFlag();
        ar >> m_strDescription;
        // The stored number is read only to move past it: a map stored with version 7 is held, and
        // stored again, as 1.
        m_nVersion = kVersion;
    }
}

CCompiledKeyboardMap& CCompiledKeyboardMap::Copy(const CCompiledKeyboardMap& other)
{
    m_strName = other.m_strName;
    m_bFlag = other.m_bFlag;
    m_strDescription = other.m_strDescription;
    return *this;
}

void CCompiledKeyboardMap::SetKey(uint32_t fromKey, uint32_t toKey)
{
    auto& bucket = m_keyTable[BucketOf(fromKey)];
    for (auto& entry : bucket) {
        // Keys 0x120 and 0x12F both shift to 18 and share bucket 18, so the whole key is compared.
        if (entry.first == fromKey) {
            entry.second = toKey;
            return;
        }
    }
    bucket.emplace_back(fromKey, toKey);
}

bool CCompiledKeyboardMap::LookupKey(uint32_t fromKey, uint32_t& toKey) const
{
    for (const auto& entry : m_keyTable[BucketOf(fromKey)]) {
        if (entry.first == fromKey) {
            toKey = entry.second;
            return true;
        }
    }
    // On a miss toKey keeps the caller's value.
    return false;
}

size_t CCompiledKeyboardMap::GetKeyCount() const
{
    size_t n = 0;
    for (const auto& bucket : m_keyTable)
        n += bucket.size();
    return n;
}
