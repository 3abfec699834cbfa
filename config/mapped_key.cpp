/*
 * Holds one key remapping and converts it to and from two binary forms, an archive object and a
 * fixed 48-byte record. Both readers pass the label through SetLabel, so its length and NUL rules
 * also hold for loaded data. Readers and writers must keep the same field order.
 */
#include "config/mapped_key.h"

#include "config/archive.h"
#include "platform/bytes.h"

#include <algorithm>

KVN_IMPLEMENT_SERIAL(CMappedKey, CObject, VERSIONABLE_SCHEMA | CMappedKey::kVersion)

CMappedKey::CMappedKey(uint32_t fromKey, uint32_t toKey, std::string_view label)
    : m_dwFromKey(fromKey), m_dwToKey(toKey)
{
    SetLabel(label);
}

void CMappedKey::SetLabel(std::string_view label)
{
    // The text ends at a NUL as a C string would.
    label = label.substr(0, label.find('\0'));
    // A 40-character label is cut to 31, which leaves the 32-byte field room for a closing NUL.
    m_strLabel.assign(label.substr(0, kLabelMax));
}

void CMappedKey::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_dwFromKey << m_dwToKey;
        kvn::ByteWriter label;
        label.fixedText(m_strLabel, kLabelSize);
        ar.Write(label.data());
    } else {
        ar >> m_nVersion >> m_dwFromKey >> m_dwToKey;
        const std::vector<uint8_t> bytes = ar.Read(kLabelSize);
        kvn::ByteReader in(bytes);
        SetLabel(in.fixedText(kLabelSize));
        // The next save therefore writes the current version, whatever was loaded.
        m_nVersion = kVersion;
    }
}

CMappedKey& CMappedKey::Copy(const CMappedKey& other)
{
    m_dwFromKey = other.m_dwFromKey;
    m_dwToKey = other.m_dwToKey;
    m_strLabel = other.m_strLabel;
    return *this;
}

std::array<uint8_t, CMappedKey::kRecordSize> CMappedKey::ToRecord() const
{
    kvn::ByteWriter out;
    out.u32le(0); // reserved
    out.u32le(m_nVersion);
    out.u32le(m_dwFromKey);
    out.u32le(m_dwToKey);
    out.fixedText(m_strLabel, kLabelSize);
    // The fields fill the record exactly: four words of 4 bytes and the 32-byte label make 48. A
    // further field needs a larger kRecordSize, or the copy below overruns the array.
    std::array<uint8_t, kRecordSize> record{};
    std::copy(out.data().begin(), out.data().end(), record.begin());
    return record;
}

CMappedKey CMappedKey::FromRecord(std::span<const uint8_t, kRecordSize> record)
{
    kvn::ByteReader in(record);
    CMappedKey key;
    in.skip(4); // reserved
    key.m_nVersion = in.u32le();
    key.m_dwFromKey = in.u32le();
    key.m_dwToKey = in.u32le();
    key.SetLabel(in.fixedText(kLabelSize));
    return key;
}
