#pragma once
// CObject and CRuntimeClass: the base of every class that stores itself in an
// object archive, and the description of such a class (name, schema number,
// base class, how to create one).
//
// A storable class declares itself with two macros:
//
//   class CFooCfg : public CObject {
//       KVN_DECLARE_SERIAL(CFooCfg)
//   public:
//       void Serialize(CArchive& ar) override;
//   };
//   KVN_IMPLEMENT_SERIAL(CFooCfg, CObject, VERSIONABLE_SCHEMA | 1)   // in the .cpp
//
// The declaring macro opens the class body (it leaves the access private).
// The schema is VERSIONABLE_SCHEMA | current version for classes whose own
// version word decides what follows, a bare number for a class that refuses
// any other stored schema (badSchema). A class that is only a base or an
// expected class, never stored under its own name, uses KVN_DECLARE_DYNAMIC /
// KVN_IMPLEMENT_DYNAMIC instead; one created by its runtime class but never
// stored uses KVN_IMPLEMENT_DYNCREATE. Only classes added to the CClassRegistry of
// a loading archive can be read.
#include <cstdint>
#include <memory>
#include <string_view>
#include <typeinfo>

class CArchive;
class CObject;

// Schema flag: an archive written with any other schema number of the class
// is accepted and the object's own version word decides what follows.
inline constexpr uint32_t VERSIONABLE_SCHEMA = 0x80000000u;
// Schema of a class that cannot be stored.
inline constexpr uint32_t NONSERIAL_SCHEMA = 0xFFFFu;

struct CRuntimeClass {
    const char* m_lpszClassName;
    uint32_t m_wSchema;                      // stored number, maybe | VERSIONABLE_SCHEMA
    const CRuntimeClass* m_pBaseClass;       // null for CObject
    std::unique_ptr<CObject> (*m_pfnCreateObject)(); // null: not creatable
    const std::type_info* m_pTypeInfo;       // the C++ type the class describes

    // A new default object of this class; null when the class is not creatable.
    std::unique_ptr<CObject> CreateObject() const;
    bool IsDerivedFrom(const CRuntimeClass* base) const;
    bool IsSerializable() const { return m_pfnCreateObject != nullptr && StoredSchema() != NONSERIAL_SCHEMA; }
    // The schema number as a class record stores it (16 bits, no flag).
    uint16_t StoredSchema() const { return static_cast<uint16_t>(m_wSchema & ~VERSIONABLE_SCHEMA); }
    bool IsVersionable() const { return (m_wSchema & VERSIONABLE_SCHEMA) != 0; }
    std::string_view Name() const { return m_lpszClassName; }
};

class CObject {
public:
    static const CRuntimeClass s_runtimeClass;

    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    CObject(CObject&&) = default;
    CObject& operator=(CObject&&) = default;
    virtual ~CObject() = default;

    virtual const CRuntimeClass* GetRuntimeClass() const { return &s_runtimeClass; }
    // Stores or loads the object's fields; CObject has none.
    virtual void Serialize(CArchive& ar);

    bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
    // True when the object's own class declared itself (a subclass that
    // lacks the macros would otherwise pass for its base).
    bool HasOwnRuntimeClass() const
    {
        const std::type_info* own = GetRuntimeClass()->m_pTypeInfo;
        return own == nullptr || typeid(*this) == *own;
    }
};

// The runtime class of T.
template <class T>
const CRuntimeClass* RuntimeClassOf()
{
    return &T::s_runtimeClass;
}

#define KVN_DECLARE_DYNAMIC(class_name)                                                 \
public:                                                                                 \
    static const CRuntimeClass s_runtimeClass;                                          \
    const CRuntimeClass* GetRuntimeClass() const override { return &s_runtimeClass; }   \
                                                                                        \
private:

#define KVN_DECLARE_SERIAL(class_name) KVN_DECLARE_DYNAMIC(class_name)
#define KVN_DECLARE_DYNCREATE(class_name) KVN_DECLARE_DYNAMIC(class_name)

#define KVN_IMPLEMENT_DYNAMIC(class_name, base_name)                                    \
    const CRuntimeClass class_name::s_runtimeClass{#class_name, NONSERIAL_SCHEMA,       \
                                                   &base_name::s_runtimeClass, nullptr,         \
                                                   &typeid(class_name)};

// Creatable by its runtime class, never stored.
#define KVN_IMPLEMENT_DYNCREATE(class_name, base_name)                                  \
    const CRuntimeClass class_name::s_runtimeClass{                                     \
        #class_name, NONSERIAL_SCHEMA, &base_name::s_runtimeClass,                      \
        []() -> std::unique_ptr<CObject> { return std::make_unique<class_name>(); },     \
        &typeid(class_name)};

#define KVN_IMPLEMENT_SERIAL(class_name, base_name, schema)                             \
    static_assert((((schema) & ~VERSIONABLE_SCHEMA) & 0xFFFFu) != 0xFFFFu &&            \
                      ((schema) & ~VERSIONABLE_SCHEMA) <= 0xFFFFu,                      \
                  "schema of " #class_name " must be below 0xFFFF");                    \
    static_assert(sizeof(#class_name) - 1 < 64, "class name too long for a class record"); \
    const CRuntimeClass class_name::s_runtimeClass{                                     \
        #class_name, (schema), &base_name::s_runtimeClass,                              \
        []() -> std::unique_ptr<CObject> { return std::make_unique<class_name>(); },     \
        &typeid(class_name)};
