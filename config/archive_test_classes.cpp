/*
 * Gives a few small classes their stored form, a registry that lists them, and a hand-built byte
 * image of one stored CToyRoot. Each Serialize holds both directions, and the loading branch has
 * to take the fields in the order the storing branch put them, because plain values in the stream
 * carry no tag to tell them apart. ToyImage spells out the same order for a root and its children,
 * so a change to CToyRoot::Serialize or CToyChild::Serialize has to be followed there.
 */
#include "config/archive_test_classes.h"

KVN_IMPLEMENT_DYNAMIC(CToyBase, CObject)
KVN_IMPLEMENT_SERIAL(CToyChild, CToyBase, 1)
KVN_IMPLEMENT_SERIAL(CToyRoot, CToyBase, VERSIONABLE_SCHEMA | 1)
KVN_IMPLEMENT_SERIAL(CToyItem, CObject, VERSIONABLE_SCHEMA | 1)
KVN_IMPLEMENT_SERIAL(CToyLists, CObject, VERSIONABLE_SCHEMA | 2)

void CToyChild::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nValue;
        ar.WriteFlag(m_bFlag);
    } else {
        ar >> m_nValue;
        m_bFlag = ar.ReadFlag();
    }
}

void CToyRoot::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strName;
        ar.WriteObject(m_pFirst.get());
        // An empty slot is stored too, which keeps the three reads below in step; in ToyImage a
        // null child takes the two bytes 00 00.
        ar.WriteObject(m_pMissing.get());
        ar.WriteObject(m_pSecond.get());
    } else {
        ar >> m_nVersion >> m_strName;
        // Asking for the base class lets a slot take either a CToyChild or another CToyRoot.
        m_pFirst = ar.ReadObject<CToyBase>();
        m_pMissing = ar.ReadObject<CToyBase>();
        m_pSecond = ar.ReadObject<CToyBase>();
    }
}

void CToyItem::Serialize(CArchive& ar)
{
    if (ar.IsStoring())
        ar << m_nVersion << m_strText;
    else
        ar >> m_nVersion >> m_strText;
}

void CToyLists::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar.WriteStrings(m_texts);
        ar.WriteDWordArray(m_values);
        ar.WriteDWordMap(m_map);
        ar.WriteValueArray(m_items);
        ar.WriteObjectArray(m_children);
        ar.WriteTime(m_tWhen);
        ar.Write(m_record);
    } else {
        m_texts = ar.ReadStrings();
        m_values = ar.ReadDWordArray();
        m_map = ar.ReadDWordMap();
        m_items = ar.ReadValueArray<CToyItem>();
        m_children = ar.ReadObjectArray<CToyChild>();
        m_tWhen = ar.ReadTime();
        // The reader takes a fixed 8 bytes whatever was stored, so m_record has to hold 8 bytes at
        // storing time; a new object starts with none.
        m_record = ar.Read(8);
    }
}

const CClassRegistry& ToyRegistry()
{
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // between calls.
    static const CClassRegistry registry{RuntimeClassOf<CToyBase>(), RuntimeClassOf<CToyChild>(),
                                         RuntimeClassOf<CToyRoot>(), RuntimeClassOf<CToyItem>(),
                                         RuntimeClassOf<CToyLists>()};
    return registry;
}

std::string ToyLongName()
{
    std::string name;
    // The letters run A to Z and start over; the last one, i = 299, gives 299 % 26 = 13, an N.
    for (int i = 0; i < 300; ++i)
        name.push_back(static_cast<char>('A' + i % 26));
    return name;
}

// Index map: 1 class CToyRoot, 2 the root, 3 class CToyChild, 4 the first
// child, 5 the second child.
std::vector<uint8_t> ToyImage()
{
    std::vector<uint8_t> image;
    // The finished image is 356 bytes long, so the buffer does not grow while it is filled.
    image.reserve(400);
    auto add = [&image](std::initializer_list<uint8_t> bytes) { image.insert(image.end(), bytes); };
    auto text = [&image](std::string_view s) { image.insert(image.end(), s.begin(), s.end()); };
    add({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}); // new class, schema 1, name of 8 bytes
    text("CToyRoot");
    add({0x01, 0x00, 0x00, 0x00});             // version 1
    // 0xFF announces a 16-bit length, low byte first: 0x012C is 300.
    add({0xFF, 0x2C, 0x01});                   // text of 300 bytes
    text(ToyLongName());
    add({0xFF, 0xFF, 0x01, 0x00, 0x09, 0x00}); // new class, schema 1, name of 9 bytes
    text("CToyChild");
    // A flag fills four bytes, like the value before it.
    add({0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}); // value 7, flag set
    add({0x00, 0x00});                         // null child
    // The two bytes read as 0x8003: the high bit marks a class reference and the rest is index 3.
    // The null child before it used up no index.
    add({0x03, 0x80});                         // class index 3 again
    add({0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // value 42, flag clear
    return image;
}
