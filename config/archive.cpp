/*
 * Stores values, texts, arrays and nested CObject trees as a binary image, or loads them back; one
 * archive works in one direction. Values carry no type marks, so reads must follow the writes in
 * the same order and width. Classes and objects share one run of indexes, which both directions
 * must hand out in the same order, because a later tag names an earlier class or object by index
 * alone. Loading checks sizes against the bytes left before it takes them, and failed checks end
 * in Fail.
 */
#include "config/archive.h"

#include "log/log_escape.h"

#include <algorithm>

namespace {

constexpr uint16_t kNullTag = 0;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint32_t kBigClassTag = 0x80000000u;
constexpr uint16_t kBigObjectTag = 0x7FFF;
// NextIndex stops here, so the highest index given is 0x3FFFFFFD and the top bit stays free to
// mark a class.
constexpr uint32_t kMaxMapCount = 0x3FFFFFFEu;
constexpr size_t kMaxClassNameLength = 64;
// Object records nest within each other's bodies; configuration trees are a
// few levels deep, so a deeper image is damaged or hostile.
constexpr int kMaxDepth = 64;

// Counts one level of ReadObject for the length of a scope. The destructor also runs when
// Serialize throws, so the count cannot stay raised.
struct DepthGuard {
    explicit DepthGuard(int& depth) : m_depth(depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }
    int& m_depth;
};

} // namespace

CArchive::CArchive(std::string fileName) : m_bStoring(true), m_strFileName(std::move(fileName)) {}

// The archive keeps a pointer to the registry, which must therefore outlive it.
CArchive::CArchive(std::span<const uint8_t> image, const CClassRegistry& registry, std::string fileName)
    : m_bStoring(false), m_strFileName(std::move(fileName)), m_in(image), m_pRegistry(&registry)
{
    m_loadArray.push_back({}); // index 0: the null record
}

std::vector<uint8_t> CArchive::TakeImage()
{
    RequireStoring();
    return m_out.take();
}

size_t CArchive::BytesLeft() const
{
    return m_bStoring ? 0 : m_in.remaining();
}

// Callers go on as if their check had passed, so this must leave by exception and not return.
void CArchive::Fail(CArchiveException::Cause cause, const std::string& detail) const
{
    ThrowArchiveException(cause, m_strFileName, detail);
}

void CArchive::RequireStoring() const
{
    if (!m_bStoring)
        Fail(CArchiveException::readOnly, "write to a loading archive");
}

void CArchive::RequireLoading() const
{
    if (m_bStoring)
        Fail(CArchiveException::writeOnly, "read from a storing archive");
}

// Also rejects a storing archive, so a read that starts with Need has no separate direction check.
// It runs before the target is assigned, which leaves the caller's variable unchanged on failure.
void CArchive::Need(size_t n) const
{
    RequireLoading();
    if (m_in.remaining() < n)
        Fail(CArchiveException::endOfFile, "image ends after " + std::to_string(m_in.position()) +
                                               " bytes, " + std::to_string(n) + " more needed");
}

// Classes and objects both draw from this counter. Taking an index in one direction but not in the
// other would shift all later tags.
uint32_t CArchive::NextIndex()
{
    if (m_nMapCount >= kMaxMapCount)
        Fail(CArchiveException::badIndex, "too many classes and objects");
    return m_nMapCount++;
}

CArchive& CArchive::operator<<(uint8_t v)
{
    RequireStoring();
    m_out.u8(v);
    return *this;
}

CArchive& CArchive::operator<<(uint16_t v)
{
    RequireStoring();
    m_out.u16le(v);
    return *this;
}

CArchive& CArchive::operator<<(uint32_t v)
{
    RequireStoring();
    m_out.u32le(v);
    return *this;
}

CArchive& CArchive::operator>>(uint8_t& v)
{
    Need(1);
    v = m_in.u8();
    return *this;
}

CArchive& CArchive::operator>>(uint16_t& v)
{
    Need(2);
    v = m_in.u16le();
    return *this;
}

CArchive& CArchive::operator>>(uint32_t& v)
{
    Need(4);
    v = m_in.u32le();
    return *this;
}

// Reads the same four bytes as the unsigned form and reinterprets them: 0xFFFFFFFF becomes -1.
CArchive& CArchive::operator>>(int32_t& v)
{
    uint32_t u = 0;
    *this >> u;
    v = static_cast<int32_t>(u);
    return *this;
}

// The length prefix grows with the text: 5 bytes of text get the single byte 05, 300 get FF 2C 01,
// and 65534 or more get FF FF FF and a 32-bit length. The word form stops at 0xFFFD because
// ReadString takes 0xFFFE as the mark of wide text.
void CArchive::WriteString(std::string_view s)
{
    RequireStoring();
    if (s.size() > 0xFFFFFFFFu)
        Fail(CArchiveException::generic, "text too long");
    const auto length = static_cast<uint32_t>(s.size());
    if (length < 0xFF) {
        m_out.u8(static_cast<uint8_t>(length));
    } else if (length < 0xFFFE) {
        m_out.u8(0xFF);
        m_out.u16le(static_cast<uint16_t>(length));
    } else {
        m_out.u8(0xFF);
        m_out.u16le(0xFFFF);
        m_out.u32le(length);
    }
    m_out.bytes(s);
}

std::string CArchive::ReadString()
{
    uint8_t shortLength = 0;
    *this >> shortLength;
    uint32_t length = shortLength;
    if (shortLength == 0xFF) {
        uint16_t wordLength = 0;
        *this >> wordLength;
        if (wordLength == 0xFFFE)
            Fail(CArchiveException::generic, "wide text in the archive");
        length = wordLength;
        if (wordLength == 0xFFFF)
            *this >> length;
    }
    // The length comes from the image, so it is checked before any text of that size is built.
    Need(length);
    return m_in.text(length);
}

void CArchive::WriteFlag(bool b)
{
    *this << static_cast<uint32_t>(b ? 1 : 0);
}

bool CArchive::ReadFlag()
{
    uint32_t v = 0;
    *this >> v;
    return v != 0;
}

// Times are held in 32 unsigned bits. Values outside are clamped, not wrapped: -5 is stored as 0,
// and anything above 0xFFFFFFFF as 0xFFFFFFFF.
void CArchive::WriteTime(int64_t secondsSince1970)
{
    *this << static_cast<uint32_t>(std::clamp<int64_t>(secondsSince1970, 0, 0xFFFFFFFF));
}

int64_t CArchive::ReadTime()
{
    uint32_t v = 0;
    *this >> v;
    return v;
}

// 65534 is the largest count that fits the short form. 65535 is the escape value, so that count is
// itself written as FF FF followed by 32 bits.
void CArchive::WriteCount(uint64_t count)
{
    RequireStoring();
    if (count > 0xFFFFFFFFu)
        Fail(CArchiveException::generic, "count too large");
    if (count < 0xFFFF) {
        m_out.u16le(static_cast<uint16_t>(count));
    } else {
        m_out.u16le(0xFFFF);
        m_out.u32le(static_cast<uint32_t>(count));
    }
}

// minBytesEach is the least room one element can take in the image. With 4, a count of 3 needs 12
// bytes left, and a larger claim fails before the caller allocates for it. Zero is treated as 1.
uint32_t CArchive::ReadCount(size_t minBytesEach)
{
    uint16_t wordCount = 0;
    *this >> wordCount;
    uint32_t count = wordCount;
    if (wordCount == 0xFFFF)
        *this >> count;
    // The product is formed in 64 bits, since a 32-bit count times 8 would overflow 32 bits.
    if (static_cast<uint64_t>(count) * std::max<size_t>(minBytesEach, 1) > m_in.remaining())
        Fail(CArchiveException::endOfFile, "count " + std::to_string(count) + " exceeds the " +
                                               std::to_string(m_in.remaining()) + " bytes left");
    return count;
}

// No length is written, so the reader must know how many bytes to ask Read for.
void CArchive::Write(std::span<const uint8_t> bytes)
{
    RequireStoring();
    m_out.bytes(bytes);
}

std::vector<uint8_t> CArchive::Read(size_t n)
{
    Need(n);
    auto bytes = m_in.bytes(n);
    return {bytes.begin(), bytes.end()};
}

// The first use of a class writes its schema and name and gives it an index; later uses write only
// a tag with that index. For index 5 the tag is 0x8005.
void CArchive::WriteClass(const CRuntimeClass* cls)
{
    RequireStoring();
    if (!cls->IsSerializable())
        Fail(CArchiveException::badClass, std::string("class ") + cls->m_lpszClassName + " cannot be stored");
    if (auto it = m_storeMap.find(cls); it != m_storeMap.end()) {
        // Indexes from 0x7FFF up take the long form. This keeps 0x7FFF free as the escape word,
        // and the short class tag at 0xFFFE or below, clear of the new-class mark 0xFFFF.
        if (it->second < kBigObjectTag) {
            m_out.u16le(static_cast<uint16_t>(kClassTag | it->second));
        } else {
            m_out.u16le(kBigObjectTag);
            m_out.u32le(kBigClassTag | it->second);
        }
        return;
    }
    const std::string_view name = cls->Name();
    m_out.u16le(kNewClassTag);
    m_out.u16le(cls->StoredSchema());
    m_out.u16le(static_cast<uint16_t>(name.size()));
    m_out.bytes(name);
    m_storeMap[cls] = NextIndex();
}

// Objects are recognised by address. One that is destroyed while storing goes on could have its
// address reused, and the new object would then be written as a reference to the old one.
void CArchive::WriteObject(const CObject* object)
{
    RequireStoring();
    if (object == nullptr) {
        m_out.u16le(kNullTag);
        return;
    }
    if (auto it = m_storeMap.find(object); it != m_storeMap.end()) {
        if (it->second < kBigObjectTag) {
            m_out.u16le(static_cast<uint16_t>(it->second));
        } else {
            m_out.u16le(kBigObjectTag);
            m_out.u32le(it->second);
        }
        return;
    }
    if (!object->HasOwnRuntimeClass())
        Fail(CArchiveException::badClass, std::string("an object of a class derived from ") +
                                              object->GetRuntimeClass()->m_lpszClassName +
                                              " that does not declare itself");
    // The class takes its index before the object does, as in ReadObject. A first object whose new
    // class gets index n has n + 1 itself, and records inside its body follow from n + 2.
    WriteClass(object->GetRuntimeClass());
    // Entered before Serialize, so an object that reaches itself through its own body is written
    // as a tag instead of recursing without end.
    m_storeMap[object] = NextIndex();
    // Serialize is one function for both directions; storing leaves the
    // object unchanged.
    const_cast<CObject*>(object)->Serialize(*this);
}

// Reads one tag and returns either a class with its schema, or a null class with an object index,
// where 0 means a null object. A new class is also entered in the load array.
CArchive::ClassOrTag CArchive::ReadClassOrTag(const CRuntimeClass* expected)
{
    uint16_t tag = 0;
    *this >> tag;
    uint32_t fullTag = 0;
    // Short tags are widened to the long layout by moving the class bit from bit 15 to bit 31:
    // 0x8005 becomes 0x80000005, while 0x0005 stays 5. The mark 0xFFFF also gains the class bit
    // and is told apart below by the original word.
    if (tag == kBigObjectTag)
        *this >> fullTag;
    else
        fullTag = (static_cast<uint32_t>(tag & kClassTag) << 16) | (tag & ~kClassTag & 0xFFFFu);
    if (!(fullTag & kBigClassTag))
        return {nullptr, 0, fullTag};

    ClassOrTag result;
    if (tag == kNewClassTag) {
        uint16_t wordSchema = 0;
        uint16_t nameLength = 0;
        *this >> wordSchema >> nameLength;
        if (nameLength >= kMaxClassNameLength)
            Fail(CArchiveException::badClass, "class name of " + std::to_string(nameLength) + " bytes");
        Need(nameLength);
        const std::string name = m_in.text(nameLength);
        result.cls = m_pRegistry->Find(name);
        if (result.cls == nullptr || !result.cls->IsSerializable())
            Fail(CArchiveException::badClass, "unknown class " + kvn::EscapeForLog(name));
        result.schema = wordSchema;
        // A differing schema is accepted only from a versionable class, whose Serialize can ask
        // for it through GetObjectSchema.
        if (result.schema != result.cls->StoredSchema() && !result.cls->IsVersionable())
            Fail(CArchiveException::badSchema,
                 "class " + name + " stored with schema " + std::to_string(result.schema));
        const uint32_t index = NextIndex();
        m_loadArray.resize(index + 1);
        m_loadArray[index] = {result.cls, result.schema};
    } else {
        const uint32_t index = fullTag & ~kBigClassTag;
        // Entries made for objects hold no class, so a class tag that points at an object's index
        // is refused, as are index 0 and indexes not yet given out.
        if (index == 0 || index >= m_loadArray.size() || m_loadArray[index].cls == nullptr)
            Fail(CArchiveException::badIndex, "class index " + std::to_string(index));
        result.cls = m_loadArray[index].cls;
        result.schema = m_loadArray[index].schema;
    }

    if (expected != nullptr && !result.cls->IsDerivedFrom(expected))
        Fail(CArchiveException::badClass, std::string("class ") + result.cls->m_lpszClassName + " where " +
                                              expected->m_lpszClassName + " was expected");
    return result;
}

// Any tag without a class fails here, the null tag included. schema may be null when the caller
// has no use for it.
const CRuntimeClass* CArchive::ReadClass(const CRuntimeClass* expected, uint32_t* schema)
{
    const ClassOrTag read = ReadClassOrTag(expected);
    if (read.cls == nullptr)
        Fail(CArchiveException::badIndex, "object tag where a class was expected");
    if (schema != nullptr)
        *schema = read.schema;
    return read.cls;
}

// Hands out the schema once per object: a second call in the same Serialize gets 0xFFFFFFFF, so
// the caller should keep the value.
uint32_t CArchive::GetObjectSchema()
{
    const uint32_t schema = m_nObjectSchema;
    m_nObjectSchema = 0xFFFFFFFFu;
    return schema;
}

// Returns null for the null tag and otherwise a new object that the caller owns. A tag that refers
// back to an earlier object is an error.
std::unique_ptr<CObject> CArchive::ReadObject(const CRuntimeClass* expected)
{
    RequireLoading();
    const ClassOrTag read = ReadClassOrTag(expected);
    if (read.cls == nullptr) {
        if (read.objectTag == 0)
            return nullptr;
        Fail(CArchiveException::badIndex, "reference to index " + std::to_string(read.objectTag) +
                                              ", not a new object");
    }
    const CRuntimeClass* cls = read.cls;
    // Tested before this level is counted, so 64 nested objects load and the next one fails.
    if (m_nDepth >= kMaxDepth)
        Fail(CArchiveException::generic, "objects nested too deeply");
    std::unique_ptr<CObject> object = cls->CreateObject();
    if (!object || !object->HasOwnRuntimeClass())
        Fail(CArchiveException::badClass, std::string("class ") + cls->m_lpszClassName + " cannot be created");
    // Takes the object's index before its body is read, matching WriteObject; nested records would
    // otherwise get the wrong numbers.
    m_loadArray.resize(NextIndex() + 1); // an object entry: no class

    DepthGuard depth(m_nDepth);
    // A nested ReadObject overwrites the member, so the outer object's schema is put back
    // afterwards and can still be asked for once its children are loaded.
    const uint32_t savedSchema = m_nObjectSchema;
    m_nObjectSchema = read.schema;
    object->Serialize(*this);
    m_nObjectSchema = savedSchema;
    return object;
}

void CArchive::WriteStrings(std::span<const std::string> texts)
{
    WriteCount(texts.size());
    for (const auto& text : texts)
        WriteString(text);
}

std::vector<std::string> CArchive::ReadStrings()
{
    // Even an empty text takes one length byte, hence the minimum of 1.
    const uint32_t count = ReadCount(1);
    std::vector<std::string> texts; // grows only with what was read
    for (uint32_t i = 0; i < count; ++i)
        texts.push_back(ReadString());
    return texts;
}

// WriteCount has already checked the direction, so the values go straight to the output.
void CArchive::WriteDWordArray(std::span<const uint32_t> values)
{
    WriteCount(values.size());
    for (uint32_t v : values)
        m_out.u32le(v);
}

std::vector<uint32_t> CArchive::ReadDWordArray()
{
    // This check covers all elements at four bytes each, which is why the loop reads without Need
    // and the vector can be sized at once.
    const uint32_t count = ReadCount(4);
    std::vector<uint32_t> values(count);
    for (auto& v : values)
        v = m_in.u32le();
    return values;
}

void CArchive::WriteDWordMap(const std::map<uint32_t, uint32_t>& map)
{
    WriteCount(map.size());
    for (const auto& [key, value] : map) {
        m_out.u32le(key);
        m_out.u32le(value);
    }
}

std::map<uint32_t, uint32_t> CArchive::ReadDWordMap()
{
    // A pair takes eight bytes, so one check covers the whole loop.
    const uint32_t count = ReadCount(8);
    std::map<uint32_t, uint32_t> map;
    for (uint32_t i = 0; i < count; ++i) {
        // The key is read in its own statement because it comes first in the image; within a
        // single assignment the value would be read before it. If a key repeats, the last value
        // stays.
        const uint32_t key = m_in.u32le();
        map[key] = m_in.u32le();
    }
    return map;
}
