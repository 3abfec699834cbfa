/*
 * Maps the stored name of a class to its runtime description and creates objects from it, with
 * CreateObject building on Find.
 */
#include "config/class_registry.h"

CClassRegistry::CClassRegistry(std::initializer_list<const CRuntimeClass*> classes)
{
    for (const CRuntimeClass* cls : classes)
        Add(cls);
}

void CClassRegistry::Add(const CRuntimeClass* cls)
{
    // The registry keeps the pointer and does not own it, so the description must outlive the
    // registry.
    m_classes[cls->m_lpszClassName] = cls;
}

const CRuntimeClass* CClassRegistry::Find(std::string_view name) const
{
    auto it = m_classes.find(name);
    return it == m_classes.end() ? nullptr : it->second;
}

std::unique_ptr<CObject> CClassRegistry::CreateObject(std::string_view name, const CRuntimeClass* expected) const
{
    const CRuntimeClass* cls = Find(name);
    // The type is tested before creation, so an unsuitable class is never instantiated.
    if (cls == nullptr || (expected != nullptr && !cls->IsDerivedFrom(expected)))
        return nullptr;
    return cls->CreateObject();
}
