#pragma once
// CArchive: the object archive of the configuration files, written and read
// byte by byte (little-endian).
//
// Object record: WORD 0 for null; WORD index (or 0x7FFF, DWORD index) for an
// object already written; otherwise a class reference and the object's body.
// Class reference: WORD 0xFFFF, WORD schema, WORD name length (< 64), name
// bytes for a class not yet written; WORD 0x8000|index (or 0x7FFF, DWORD
// 0x80000000|index) for one already written. One index map per archive,
// starting at 1, numbers classes and objects in the order they are first
// written; objects stored by value (array elements) take no index.
//
// Every failure raises CArchiveException. A loading archive checks every
// count and length against the bytes left before it allocates anything.
#include "config/archive_exception.h"
#include "config/archive_object.h"
#include "config/class_registry.h"
#include "platform/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CArchive {
public:
    // A storing archive; the image grows as values are written.
    explicit CArchive(std::string fileName = {});
    // A loading archive over image; classes are created from registry. Both
    // must outlive the archive.
    CArchive(std::span<const uint8_t> image, const CClassRegistry& registry, std::string fileName = {});

    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    bool IsStoring() const { return m_bStoring; }
    bool IsLoading() const { return !m_bStoring; }
    const std::string& GetFileName() const { return m_strFileName; }

    // Storing: the image written so far (the archive is empty afterwards).
    std::vector<uint8_t> TakeImage();
    // Loading: bytes not yet read.
    size_t BytesLeft() const;

    // Integers, 1, 2 or 4 bytes.
    CArchive& operator<<(uint8_t v);
    CArchive& operator<<(uint16_t v);
    CArchive& operator<<(uint32_t v);
    CArchive& operator<<(int32_t v) { return *this << static_cast<uint32_t>(v); }
    CArchive& operator>>(uint8_t& v);
    CArchive& operator>>(uint16_t& v);
    CArchive& operator>>(uint32_t& v);
    CArchive& operator>>(int32_t& v);

    // Texts: BYTE length < 255; 0xFF, WORD length < 0xFFFE; 0xFF, 0xFFFF,
    // DWORD length; then the bytes as they are. The wide-text marker (0xFF,
    // 0xFFFE) is refused.
    CArchive& operator<<(std::string_view s) { WriteString(s); return *this; }
    CArchive& operator<<(const std::string& s) { WriteString(s); return *this; }
    CArchive& operator<<(const char* s) { WriteString(s); return *this; }
    CArchive& operator>>(std::string& s) { s = ReadString(); return *this; }
    void WriteString(std::string_view s);
    std::string ReadString();

    // A flag: 4 bytes, 0 or 1; any non-zero value reads as set.
    void WriteFlag(bool b);
    bool ReadFlag();

    // A point in time: 4 bytes of seconds since 1970-01-01 UTC, unsigned.
    // Times outside 0 .. 0xFFFFFFFF are stored clamped.
    void WriteTime(int64_t secondsSince1970);
    int64_t ReadTime();

    // Element counts: WORD below 0xFFFF, else 0xFFFF then DWORD. ReadCount
    // refuses (endOfFile) a count whose elements, at minBytesEach bytes at
    // least, would not fit in the bytes left.
    void WriteCount(uint64_t count);
    uint32_t ReadCount(size_t minBytesEach = 1);

    // Raw bytes (fixed-size records and fields).
    void Write(std::span<const uint8_t> bytes);
    std::vector<uint8_t> Read(size_t n);

    // Object records. ReadObject returns null for a null record, raises
    // badClass when the class is not expected (nor derived from it) and
    // badIndex for a reference to an object read before: objects read are
    // owned by their reader, so one object cannot be handed out twice.
    void WriteObject(const CObject* object);
    std::unique_ptr<CObject> ReadObject(const CRuntimeClass* expected);
    template <class T>
    std::unique_ptr<T> ReadObject()
    {
        std::unique_ptr<CObject> object = ReadObject(RuntimeClassOf<T>());
        if (object && dynamic_cast<T*>(object.get()) == nullptr)
            ThrowArchiveException(CArchiveException::badClass, m_strFileName,
                                  std::string("class ") + object->GetRuntimeClass()->m_lpszClassName +
                                      " is declared with a base it does not have");
        return std::unique_ptr<T>(static_cast<T*>(object.release()));
    }

    // Class references alone. ReadClass returns the class and its stored
    // schema; it raises badIndex when the record is an object tag.
    void WriteClass(const CRuntimeClass* cls);
    const CRuntimeClass* ReadClass(const CRuntimeClass* expected, uint32_t* schema = nullptr);
    // Inside Serialize while loading: the schema number stored for this
    // object's class (then 0xFFFFFFFF until the next object).
    uint32_t GetObjectSchema();

    // Lists and arrays of texts (both are the count, then the texts).
    void WriteStrings(std::span<const std::string> texts);
    std::vector<std::string> ReadStrings();

    // Arrays of 4-byte values: the count, then the values.
    void WriteDWordArray(std::span<const uint32_t> values);
    std::vector<uint32_t> ReadDWordArray();

    // Maps from a 4-byte key to a 4-byte value: the pair count, then each key
    // and its value (written in key order; read in any order, a later pair
    // of the same key replacing the earlier).
    void WriteDWordMap(const std::map<uint32_t, uint32_t>& map);
    std::map<uint32_t, uint32_t> ReadDWordMap();

    // Arrays of owned objects: the count, then one object record per element.
    // Elements are read with T expected; a null element is refused (badClass).
    template <class T>
    void WriteObjectArray(const std::vector<std::unique_ptr<T>>& objects)
    {
        WriteCount(objects.size());
        for (const auto& object : objects)
            WriteObject(object.get());
    }
    template <class T>
    std::vector<std::unique_ptr<T>> ReadObjectArray()
    {
        const uint32_t count = ReadCount(2);
        std::vector<std::unique_ptr<T>> objects; // grows only with what was read
        for (uint32_t i = 0; i < count; ++i) {
            objects.push_back(ReadObject<T>());
            if (!objects.back())
                ThrowArchiveException(CArchiveException::badClass, m_strFileName, "null element in an object array");
        }
        return objects;
    }

    // Arrays of value objects: the count, then each element's own fields
    // (its Serialize), with no class record and no index.
    template <class T>
    void WriteValueArray(std::vector<T>& items)
    {
        WriteCount(items.size());
        for (auto& item : items)
            item.Serialize(*this);
    }
    template <class T>
    std::vector<T> ReadValueArray(size_t minBytesEach = 4)
    {
        const uint32_t count = ReadCount(minBytesEach);
        std::vector<T> items; // grows only with what was read
        for (uint32_t i = 0; i < count; ++i)
            items.emplace_back().Serialize(*this);
        return items;
    }

private:
    struct LoadEntry {
        const CRuntimeClass* cls = nullptr; // set for a class entry
        uint32_t schema = 0;
    };

    struct ClassOrTag {
        const CRuntimeClass* cls = nullptr; // null: an object tag was read
        uint32_t schema = 0;
        uint32_t objectTag = 0;
    };

    ClassOrTag ReadClassOrTag(const CRuntimeClass* expected);
    void RequireStoring() const;
    void RequireLoading() const;
    void Need(size_t n) const;
    uint32_t NextIndex();
    [[noreturn]] void Fail(CArchiveException::Cause cause, const std::string& detail) const;

    bool m_bStoring;
    std::string m_strFileName;

    kvn::ByteWriter m_out;
    std::unordered_map<const void*, uint32_t> m_storeMap;

    kvn::ByteReader m_in;
    const CClassRegistry* m_pRegistry = nullptr;
    std::vector<LoadEntry> m_loadArray;
    uint32_t m_nObjectSchema = 0xFFFFFFFFu;
    int m_nDepth = 0;

    uint32_t m_nMapCount = 1;
};
