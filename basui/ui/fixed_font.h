#pragma once
// The fixed-pitch family that stands in for a configured session font the
// system does not have ("Lucida Console" on most Linux systems), so the
// consoles and the font box of the client's configuration show the same
// installed font.
#include <QString>

// The system's fixed-width font as installed (its resolved family); when
// that family is not fixed pitch, the generic monospace family or the first
// installed fixed-pitch family.
QString FixedPitchFamily();

// The family itself when it is installed, else FixedPitchFamily(); the
// first substitution of each family is logged.
QString InstalledFontFamily(const QString& family);
