#pragma once
// The fixed-pitch family that stands in for a configured session font the
// system does not have ("Lucida Console" on most Linux systems), so the
// consoles and the font box of the client's configuration show the same
// installed font.
#include <QString>

#include <string>

// The system's fixed-width font as installed (its resolved family); when
// that family is not fixed pitch, the generic monospace family or the first
// installed fixed-pitch family.
QString FixedPitchFamily();

// The family itself when it is installed, else FixedPitchFamily(); the
// first substitution of each family is logged.
QString InstalledFontFamily(const QString& family);

// A stored session font name: " Bold", " Italic" or both at its end name
// the style of the family before them.
struct SessionFontName {
    QString family;
    bool bold = false;
    bool italic = false;
};
SessionFontName ParseSessionFontName(const std::string& name);
