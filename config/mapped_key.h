#pragma once
// CMappedKey: one remapped key of a keyboard map: the key cell a keystroke
// arrives with, the cell it is turned into, and a label naming both keys.
// A cell holds the 16-bit ACP key code in its low half and the modifier word
// (1 ALT, 2 CTRL, 4 SHIFT) in its high half.
#include "config/archive_object.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class CMappedKey : public CObject {
    KVN_DECLARE_SERIAL(CMappedKey)
public:
    static constexpr uint32_t kVersion = 1;
    // Bytes of the label field; the text is at most one less, NUL-padded.
    static constexpr size_t kLabelSize = 32;
    static constexpr size_t kLabelMax = kLabelSize - 1;
    // Bytes of the record a keyboard map stores per key.
    static constexpr size_t kRecordSize = 48;

    CMappedKey() = default;
    CMappedKey(uint32_t fromKey, uint32_t toKey, std::string_view label);
    virtual ~CMappedKey() = default;
    CMappedKey(const CMappedKey&) = default;
    CMappedKey& operator=(const CMappedKey&) = default;

    // As an object of its own: version, from key, to key, 32-byte label.
    void Serialize(CArchive& ar) override;

    // Copies the two cells and the label, not the version.
    virtual CMappedKey& Copy(const CMappedKey& other);
    CMappedKey& Assign(const CMappedKey& other) { return Copy(other); }

    // The record inside a stored keyboard map: 4 reserved bytes (written as
    // 0, ignored when read), version, from key, to key, label.
    std::array<uint8_t, kRecordSize> ToRecord() const;
    // A key read from a record keeps the record's version word.
    static CMappedKey FromRecord(std::span<const uint8_t, kRecordSize> record);

    // The label cut to kLabelMax characters.
    void SetLabel(std::string_view label);
    const std::string& GetLabel() const { return m_strLabel; }

    uint32_t m_nVersion = kVersion;
    uint32_t m_dwFromKey = 0;
    uint32_t m_dwToKey = 0;

private:
    std::string m_strLabel; // never longer than kLabelMax, no NUL inside
};
