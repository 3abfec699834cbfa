#pragma once
// The host-session configuration classes an archive reader may create.
class CClassRegistry;

namespace kvn {

// Adds the storable classes of host sessions, their protocol and connection
// settings, macro sets and session classes to a registry.
void AddHostConfigClasses(CClassRegistry& registry);
// A registry of those classes alone.
const CClassRegistry& HostConfigRegistry();

} // namespace kvn
