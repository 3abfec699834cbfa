#pragma once
// CClassRegistry: the classes an archive reader may create, found by the name
// a class record stores. Each program or test fills its own registry with the
// classes it knows.
#include "config/archive_object.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class CClassRegistry {
public:
    CClassRegistry() = default;
    CClassRegistry(std::initializer_list<const CRuntimeClass*> classes);

    // Adds a class; a second class of the same name replaces the first.
    void Add(const CRuntimeClass* cls);
    // The class of that name (case-sensitive), or null.
    const CRuntimeClass* Find(std::string_view name) const;
    // A new object of the named class when it is registered, creatable and
    // derived from expected (null: any class); otherwise null.
    std::unique_ptr<CObject> CreateObject(std::string_view name,
                                          const CRuntimeClass* expected = nullptr) const;

    size_t size() const { return m_classes.size(); }

private:
    std::map<std::string, const CRuntimeClass*, std::less<>> m_classes;
};
