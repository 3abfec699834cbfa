/*
 * Pins the archive's byte format from both sides: byte images written by hand are read, and stored
 * objects are compared with exact bytes, so a change made alike to writer and reader still fails.
 * WriteRoot and ReadRoot each pass one object through a new archive, whose indexes start at 1
 * again. CauseOfReading turns a failed read into its cause code, which lets damaged images be
 * listed in a table with the cause each must give. The remaining tests cover collections, large
 * indexes, refused calls and the class registry.
 */
#include "config/archive.h"
#include "config/archive_test_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

void Append(Bytes& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// Records the schema its record was stored with.
class CToyProbe : public CObject {
    KVN_DECLARE_SERIAL(CToyProbe)
public:
    // No bytes are written or read here, so a record of this class is its class reference alone.
    // The schema has to be fetched during this call, as it is gone once Serialize is over.
    void Serialize(CArchive& ar) override
    {
        if (ar.IsLoading())
            m_nSchema = ar.GetObjectSchema();
    }
    uint32_t m_nSchema = 0;
};
// The versionable flag lets a record with a schema other than 3 load; without it a stored 7 would
// raise badSchema.
KVN_IMPLEMENT_SERIAL(CToyProbe, CObject, VERSIONABLE_SCHEMA | 3)

// Created by its runtime class, never stored.
class CToyMap : public CObject {
    KVN_DECLARE_DYNCREATE(CToyMap)
};
KVN_IMPLEMENT_DYNCREATE(CToyMap, CObject)

std::unique_ptr<CToyRoot> ReadRoot(const Bytes& image)
{
    CArchive ar(image, ToyRegistry(), "toy.dat");
    auto root = ar.ReadObject<CToyRoot>();
    // A reader that stops early would still return a plausible root, so leftover bytes count as a
    // failure too.
    EXPECT_EQ(ar.BytesLeft(), 0u);
    return root;
}

// The archive is new on each call, so the root's class takes index 1 and the root itself index 2,
// whatever was stored before.
Bytes WriteRoot(const CObject& root)
{
    CArchive ar;
    ar.WriteObject(&root);
    return ar.TakeImage();
}

// Returns none when the read succeeds. Bytes left over after the object are not noticed, and an
// exception of another type passes through and fails the test.
CArchiveException::Cause CauseOfReading(const Bytes& image, const CRuntimeClass* expected)
{
    try {
        CArchive ar(image, ToyRegistry(), "toy.dat");
        ar.ReadObject(expected);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return CArchiveException::none;
}

TEST(Archive, HandAssembledImageReadsAndWritesBackByteForByte)
{
    const Bytes image = ToyImage();
    auto root = ReadRoot(image);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->m_nVersion, 1u);
    EXPECT_EQ(root->m_strName, ToyLongName());
    auto* first = dynamic_cast<CToyChild*>(root->m_pFirst.get());
    auto* second = dynamic_cast<CToyChild*>(root->m_pSecond.get());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->m_nValue, 7u);
    EXPECT_TRUE(first->m_bFlag);
    EXPECT_EQ(root->m_pMissing, nullptr);
    EXPECT_EQ(second->m_nValue, 42u);
    EXPECT_FALSE(second->m_bFlag);

    // Storing what was just read must give the input again, which also proves that the reader lost
    // no field.
    EXPECT_EQ(WriteRoot(*root), image);
}

// The lengths sit on both sides of each change of form. 254 is the last to fit the single byte;
// 0xFFFD is the last for the WORD, because 0xFFFE there marks wide text and 0xFFFF announces a
// DWORD.
TEST(Archive, TextLengthForms)
{
    struct Case {
        size_t length;
        Bytes prefix;
    } cases[] = {
        {0, {0x00}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {0xFFFD, {0xFF, 0xFD, 0xFF}},
        {0xFFFE, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {0x10000, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, '\xE9'); // 8-bit text kept as it is
        CArchive out;
        out << text;
        const Bytes image = out.TakeImage();
        // Has to stop the test on a mismatch: the next check takes prefix.size() bytes from the
        // image and would run past the end of a shorter one.
        ASSERT_EQ(image.size(), c.prefix.size() + c.length);
        EXPECT_EQ(Bytes(image.begin(), image.begin() + c.prefix.size()), c.prefix);
        CArchive in(image, ToyRegistry());
        EXPECT_EQ(in.ReadString(), text);
    }
}

// 0xFFFE is the last count stored as a WORD. 0xFFFF is itself the sign that a DWORD follows, so
// that count already takes six bytes.
TEST(Archive, CountForms)
{
    struct Case {
        uint32_t count;
        Bytes bytes;
    } cases[] = {
        {0, {0x00, 0x00}},
        {0xFFFE, {0xFE, 0xFF}},
        {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {0x12345, {0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        CArchive out;
        out.WriteCount(c.count);
        Bytes image = out.TakeImage();
        EXPECT_EQ(image, c.bytes);
        // Without this padding ReadCount would raise endOfFile for each count but 0, since no
        // bytes would be left for the elements.
        image.resize(image.size() + c.count); // room for one byte per element
        CArchive in(image, ToyRegistry());
        EXPECT_EQ(in.ReadCount(1), c.count);
    }
}

TEST(Archive, CollectionsRoundTrip)
{
    CToyLists lists;
    // Covers an empty text and one of 300 bytes, which is too long for the one-byte length.
    lists.m_texts = {"one", "", std::string(300, 'x')};
    lists.m_values = {1, 0xFFFFFFFF, 3};
    // Listed with the larger key first; std::map sorts them, so key 23 is stored before 1090.
    lists.m_map = {{1090, 2}, {23, 1}};
    lists.m_items.resize(2);
    lists.m_items[1].m_strText = "second";
    lists.m_children.push_back(std::make_unique<CToyChild>());
    lists.m_children.push_back(std::make_unique<CToyChild>());
    lists.m_children[1]->m_nValue = 9;
    lists.m_tWhen = 0xF0000000; // after 2038: read back unsigned
    lists.m_record = {1, 2, 3, 4, 5, 6, 7, 8};

    const Bytes image = WriteRoot(lists);
    CArchive in(image, ToyRegistry());
    auto back = in.ReadObject<CToyLists>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->m_texts, lists.m_texts);
    EXPECT_EQ(back->m_values, lists.m_values);
    EXPECT_EQ(back->m_map, lists.m_map);
    ASSERT_EQ(back->m_items.size(), 2u);
    EXPECT_EQ(back->m_items[1].m_strText, "second");
    ASSERT_EQ(back->m_children.size(), 2u);
    EXPECT_EQ(back->m_children[1]->m_nValue, 9u);
    EXPECT_EQ(back->m_tWhen, 0xF0000000);
    EXPECT_EQ(back->m_record, lists.m_record);
    // Storing the loaded copy must give the same bytes, which also covers fields not compared one
    // by one above.
    EXPECT_EQ(WriteRoot(*back), image);

    // Value elements take no index: the first child's class is index 3
    // (1 class CToyLists, 2 the object), its objects 4 and 5 (tag 0x8003).
    const Bytes childClass = {0xFF, 0xFF, 0x01, 0x00, 0x09, 0x00};
    auto at = std::search(image.begin(), image.end(), childClass.begin(), childClass.end());
    ASSERT_NE(at, image.end());
    // From the start of the class record: 6 bytes of header, 9 of the name CToyChild and 8 of the
    // first child's value and flag. The next byte opens the second child's tag, low byte first.
    const size_t second = static_cast<size_t>(at - image.begin()) + 6 + 9 + 8;
    EXPECT_EQ(image[second], 0x03);
    EXPECT_EQ(image[second + 1], 0x80);
}

TEST(Archive, MapReadsAnyOrderLaterPairWins)
{
    // Three pairs: 9 to 1, 2 to 5, then 9 to 2. The last one replaces the first, so two entries
    // remain.
    const Bytes image = {0x03, 0x00, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0};
    CArchive in(image, ToyRegistry());
    EXPECT_EQ(in.ReadDWordMap(), (std::map<uint32_t, uint32_t>{{2, 5}, {9, 2}}));
}

TEST(Archive, FlagReadsAnyNonZeroAsSet)
{
    // The first flag is 256: its lowest byte is zero, so a reader that looked at that byte alone
    // would call it unset.
    const Bytes image = {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0};
    CArchive in(image, ToyRegistry());
    EXPECT_TRUE(in.ReadFlag());
    EXPECT_FALSE(in.ReadFlag());
}

TEST(Archive, SameObjectTwiceIsWrittenAsItsIndex)
{
    CToyChild child;
    CArchive out;
    out.WriteObject(&child);
    out.WriteObject(&child);
    const Bytes image = out.TakeImage();
    // class 1, object 2, then the object's index.
    EXPECT_EQ(Bytes(image.end() - 2, image.end()), (Bytes{0x02, 0x00}));
}

// Past 0x7FFE entries, references take 0x7FFF and a DWORD.
TEST(Archive, BigIndexForms)
{
    // 1 class CToyLists, 2 the lists, 3 class CToyChild, 4 .. 0x8001 the
    // children; 0x8002 class CToyRoot, 0x8003 tail, 0x8004 tail's child.
    CToyLists lists;
    for (int i = 0; i < 0x7FFE; ++i)
        lists.m_children.push_back(std::make_unique<CToyChild>());
    // The record gets eight bytes here, as in the other tests that store these lists.
    lists.m_record.resize(8);
    CToyRoot tail;
    tail.m_pFirst = std::make_unique<CToyChild>();
    CToyRoot again;

    CArchive out;
    out.WriteObject(&lists);
    out.WriteObject(&tail);
    // The class of this root has index 0x8002, too big for a WORD reference. It is stored as
    // 0x7FFF and then 0x80000000|0x8002, which is 02 80 00 80 in byte order.
    out.WriteObject(&again);
    out.WriteObject(lists.m_children[0].get());
    // An object reference carries no high bit, so index 0x8003 follows 0x7FFF as plain 03 80 00
    // 00.
    out.WriteObject(&tail);
    const Bytes image = out.TakeImage();
    const Bytes end = {0xFF, 0x7F, 0x02, 0x80, 0x00, 0x80,             // class 0x8002 again
                       0x01, 0x00, 0x00, 0x00, 0x00,                   // version, empty text
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             // three null children
                       0x04, 0x00,                                     // the first child: index 4
                       0xFF, 0x7F, 0x03, 0x80, 0x00, 0x00};            // tail: index 0x8003
    ASSERT_GT(image.size(), end.size());
    EXPECT_EQ(Bytes(image.end() - end.size(), image.end()), end);

    // A reader follows the big class form.
    CArchive in(image, ToyRegistry());
    // The three reads must keep the order of writing: the last root's class reference can be
    // resolved only after the tail has entered that class.
    EXPECT_EQ(in.ReadObject<CToyLists>()->m_children.size(), 0x7FFEu);
    EXPECT_TRUE(in.ReadObject<CToyRoot>());
    EXPECT_TRUE(in.ReadObject<CToyRoot>());
    // What remains are the two references to objects already read, 2 and 6 bytes long. They are
    // left unread because ReadObject refuses such references with badIndex.
    EXPECT_EQ(in.BytesLeft(), 8u);
}

TEST(Archive, ExpectedClassAcceptsDerivedClasses)
{
    CToyChild child;
    child.m_nValue = 5;
    const Bytes image = WriteRoot(child);
    EXPECT_EQ(CauseOfReading(image, RuntimeClassOf<CToyBase>()), CArchiveException::none);
    EXPECT_EQ(CauseOfReading(image, RuntimeClassOf<CObject>()), CArchiveException::none);
    // With a null expected class, a class of the registry is accepted whatever its base.
    EXPECT_EQ(CauseOfReading(image, nullptr), CArchiveException::none);
    EXPECT_EQ(CauseOfReading(image, RuntimeClassOf<CToyRoot>()), CArchiveException::badClass);
}

TEST(Archive, DamagedImagesGiveTheirCause)
{
    auto with = [](std::initializer_list<uint8_t> head, std::string_view name, std::initializer_list<uint8_t> tail) {
        Bytes b;
        Append(b, head);
        Append(b, name);
        Append(b, tail);
        return b;
    };
    Bytes truncated = ToyImage();
    truncated.resize(truncated.size() - 3);
    Bytes shortText = ToyImage();
    // Cuts the image two bytes into the root's text: 6 bytes of class header, 8 of class name and
    // 4 of version come first.
    shortText.resize(20);
    Bytes deep;
    // Each root's first child is another root: class index 1 again.
    deep = with({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}, "CToyRoot", {0x01, 0x00, 0x00, 0x00, 0x00});
    // Each pass adds one more root as the first child of the previous one: class tag 0x8001,
    // version 1 and an empty text. The data ends after the 101st, so the expected cause, generic
    // instead of endOfFile, shows that the depth is refused before the bytes run out.
    for (int i = 0; i < 100; ++i)
        Append(deep, {0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00});
    // In a hand-made root record the class takes index 1 and the root index 2. A child tag of 1
    // therefore names a class, and a tag of 2 an object still being read; both give badIndex. The
    // name length 0x40 is 64, the first one past the limit.
    struct Case {
        const char* name;
        Bytes image;
        CArchiveException::Cause cause;
    } cases[] = {
        {"empty image", {}, CArchiveException::endOfFile},
        {"truncated body", truncated, CArchiveException::endOfFile},
        {"text longer than the image", shortText, CArchiveException::endOfFile},
        {"class name cut short", with({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}, "CToy", {}), CArchiveException::endOfFile},
        {"unknown class", with({0xFF, 0xFF, 0x01, 0x00, 0x07, 0x00}, "CSysCfg", {}), CArchiveException::badClass},
        {"class not storable", with({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}, "CToyBase", {}), CArchiveException::badClass},
        {"class name of 64 bytes", with({0xFF, 0xFF, 0x01, 0x00, 0x40, 0x00}, std::string(64, 'C'), {}),
         CArchiveException::badClass},
        {"unexpected class", with({0xFF, 0xFF, 0x01, 0x00, 0x09, 0x00}, "CToyChild", {0, 0, 0, 0, 0, 0, 0, 0}),
         CArchiveException::badClass},
        {"fixed schema differs", with({0xFF, 0xFF, 0x02, 0x00, 0x09, 0x00}, "CToyChild", {0, 0, 0, 0, 0, 0, 0, 0}),
         CArchiveException::badSchema},
        {"class index 0", {0x00, 0x80}, CArchiveException::badIndex},
        {"class index not read yet", {0x05, 0x80}, CArchiveException::badIndex},
        {"big class index not read yet", {0xFF, 0x7F, 0x09, 0x00, 0x00, 0x80}, CArchiveException::badIndex},
        {"object index not read yet", {0x05, 0x00}, CArchiveException::badIndex},
        {"object index naming the class",
         with({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}, "CToyRoot", {0x01, 0, 0, 0, 0x00, 0x01, 0x00, 0, 0, 0, 0}),
         CArchiveException::badIndex},
        {"reference to the object being read",
         with({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}, "CToyRoot", {0x01, 0, 0, 0, 0x00, 0x02, 0x00, 0, 0, 0, 0}),
         CArchiveException::badIndex},
        {"wide text", with({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00}, "CToyRoot", {0x01, 0, 0, 0, 0xFF, 0xFE, 0xFF, 0x01}),
         CArchiveException::generic},
        {"objects nested 100 deep", deep, CArchiveException::generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // CToyRoot is expected for each row, the CToyChild rows included. The one with schema 2
        // therefore gives badSchema only while the schema is checked before the expected class.
        EXPECT_EQ(CauseOfReading(c.image, RuntimeClassOf<CToyRoot>()), c.cause);
    }
}

// The counts ask for more than is left: 0xFFFFFFFF texts with one byte remaining, three values (12
// bytes) with 8, two pairs (16 bytes) with 8, and a text of 0x7FFFFFFF bytes with none.
TEST(Archive, HugeCountsAreRefusedBeforeAllocating)
{
    struct Case {
        const char* name;
        Bytes image;
    } cases[] = {
        {"texts", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"values", {0x03, 0x00, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"map", {0x02, 0x00, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"text", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CArchive in(c.image, ToyRegistry());
        try {
            // The row's name picks the reader, so a new row needs a branch here or it is read as a
            // single text.
            if (std::string_view(c.name) == "texts")
                in.ReadStrings();
            else if (std::string_view(c.name) == "values")
                in.ReadDWordArray();
            else if (std::string_view(c.name) == "map")
                in.ReadDWordMap();
            else
                in.ReadString();
            ADD_FAILURE() << "no error";
        } catch (const CArchiveException& e) {
            EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
        }
    }
}

TEST(Archive, WrongDirectionIsRefused)
{
    CArchive out;
    uint32_t v = 0;
    try {
        out >> v;
        ADD_FAILURE();
    } catch (const CArchiveException& e) {
        // The cause names what the archive can do, not what was tried: a storing archive gives
        // writeOnly on a read, a loading one readOnly on a write.
        EXPECT_EQ(e.m_cause, CArchiveException::writeOnly);
    }
    const Bytes image = {0, 0, 0, 0};
    CArchive in(image, ToyRegistry());
    try {
        in << v;
        ADD_FAILURE();
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::readOnly);
    }
}

// A subclass that forgot its declaration would be stored under its base's
// name and lose its own fields: refused.
TEST(Archive, UndeclaredSubclassIsNotStored)
{
    // It inherits GetRuntimeClass from CToyChild, while typeid reports CForgotten.
    // HasOwnRuntimeClass returns false on that mismatch.
    struct CForgotten : CToyChild {
        uint32_t m_nExtra = 0;
    } forgotten;
    CArchive out;
    try {
        out.WriteObject(&forgotten);
        ADD_FAILURE();
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::badClass);
    }
}

TEST(Archive, NullInObjectArrayIsRefused)
{
    CToyLists lists;
    lists.m_children.push_back(nullptr);
    lists.m_record.resize(8);
    // Storing accepts the null element and writes it as a null record; the refusal comes on
    // loading.
    const Bytes image = WriteRoot(lists);
    // No class is expected here, so badClass cannot come from the type of the root and must come
    // from the null element.
    EXPECT_EQ(CauseOfReading(image, nullptr), CArchiveException::badClass);
}

TEST(Archive, VersionableClassSeesTheStoredSchema)
{
    // The class declares schema 3 but the record says 7. The second object is just a two-byte
    // class reference, so its schema has to come from what the archive kept when it read the
    // first.
    Bytes image;
    Append(image, {0xFF, 0xFF, 0x07, 0x00, 0x09, 0x00});
    Append(image, "CToyProbe");
    Append(image, {0x01, 0x80}); // a second object of the class
    const CClassRegistry registry{RuntimeClassOf<CToyProbe>()};
    CArchive in(image, registry);
    EXPECT_EQ(in.ReadObject<CToyProbe>()->m_nSchema, 7u);
    EXPECT_EQ(in.ReadObject<CToyProbe>()->m_nSchema, 7u);
    // Outside Serialize there is no current object, so no schema is reported.
    EXPECT_EQ(in.GetObjectSchema(), 0xFFFFFFFFu);
}

TEST(ClassRegistry, CreatesByName)
{
    const CClassRegistry& registry = ToyRegistry();
    EXPECT_EQ(registry.Find("CToyChild"), RuntimeClassOf<CToyChild>());
    // Names are matched with their case.
    EXPECT_EQ(registry.Find("ctoychild"), nullptr);
    auto child = registry.CreateObject("CToyChild", RuntimeClassOf<CToyBase>());
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->IsKindOf(RuntimeClassOf<CToyBase>()));
    // A class that does not fit the expected one gives null here, where reading an archive would
    // raise badClass.
    EXPECT_EQ(registry.CreateObject("CToyChild", RuntimeClassOf<CToyRoot>()), nullptr);
    EXPECT_EQ(registry.CreateObject("CToyBase"), nullptr); // not creatable
    EXPECT_EQ(registry.CreateObject("CNone"), nullptr);
    // Goes through the runtime class directly, so the class needs no registry entry to be created.
    auto map = RuntimeClassOf<CToyMap>()->CreateObject();
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->GetRuntimeClass()->IsSerializable());
    CArchive out;
    // Being creatable is not enough: the class carries NONSERIAL_SCHEMA, so IsSerializable is
    // false and storing it raises an error.
    EXPECT_THROW(out.WriteObject(map.get()), CArchiveException);

    auto root = RuntimeClassOf<CToyRoot>()->CreateObject();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetRuntimeClass()->Name(), "CToyRoot");
}

} // namespace
