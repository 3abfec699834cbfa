/*
 * Roots the class descriptions in CObject, creates objects through a stored function pointer and
 * tests derivation along the base pointers.
 */
#include "config/archive_object.h"

const CRuntimeClass CObject::s_runtimeClass{"CObject", NONSERIAL_SCHEMA, nullptr, nullptr, &typeid(CObject)};

void CObject::Serialize(CArchive&) {}

std::unique_ptr<CObject> CRuntimeClass::CreateObject() const
{
    return m_pfnCreateObject ? m_pfnCreateObject() : nullptr;
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    // The walk starts at this class, so a class counts as derived from itself; a null base gives
    // false.
    for (const CRuntimeClass* cls = this; cls != nullptr; cls = cls->m_pBaseClass) {
        if (cls == base)
            return true;
    }
    return false;
}
