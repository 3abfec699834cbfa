#pragma once
// Small storable classes for the archive tests and the fuzz target: a root
// with a text and three child slots, a child base and a child class, and a
// class that holds every collection form.
#include "config/archive.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CToyBase : public CObject {
    KVN_DECLARE_DYNAMIC(CToyBase)
};

// Fixed schema 1 (not versionable): another stored schema is refused.
class CToyChild : public CToyBase {
    KVN_DECLARE_SERIAL(CToyChild)
public:
    void Serialize(CArchive& ar) override;

    uint32_t m_nValue = 0;
    bool m_bFlag = false;
};

// A root may hold further roots as children.
class CToyRoot : public CToyBase {
    KVN_DECLARE_SERIAL(CToyRoot)
public:
    void Serialize(CArchive& ar) override;

    uint32_t m_nVersion = 1;
    std::string m_strName;
    std::unique_ptr<CToyBase> m_pFirst;
    std::unique_ptr<CToyBase> m_pMissing;
    std::unique_ptr<CToyBase> m_pSecond;
};

// A value element: version word and a text.
class CToyItem : public CObject {
    KVN_DECLARE_SERIAL(CToyItem)
public:
    void Serialize(CArchive& ar) override;

    uint32_t m_nVersion = 1;
    std::string m_strText;
};

class CToyLists : public CObject {
    KVN_DECLARE_SERIAL(CToyLists)
public:
    void Serialize(CArchive& ar) override;

    std::vector<std::string> m_texts;
    std::vector<uint32_t> m_values;
    std::map<uint32_t, uint32_t> m_map;
    std::vector<CToyItem> m_items;
    std::vector<std::unique_ptr<CToyChild>> m_children;
    int64_t m_tWhen = 0;
    std::vector<uint8_t> m_record; // 8 raw bytes
};

// A registry of the toy classes.
const CClassRegistry& ToyRegistry();

// The plain image of a CToyRoot, assembled byte by byte: the 300-byte name,
// a first CToyChild, a null child and a second CToyChild whose class is
// referred to by its index.
std::vector<uint8_t> ToyImage();
std::string ToyLongName();
