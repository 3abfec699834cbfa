/*
 * Chooses font families that exist on this machine and splits style words off a font name.
 * InstalledFontFamily keeps a family that is installed and otherwise falls back on
 * FixedPitchFamily, which tries the system's choice, then a generic request, then the whole list.
 */
#include "basui/ui/fixed_font.h"

#include "log/trace.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QSet>

QString FixedPitchFamily()
{
    // QFontInfo names the family really used, which may differ from the one requested.
    const QString system = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
    if (QFontDatabase::isFixedPitch(system))
        return system;
    QFont generic(QStringLiteral("monospace"));
    generic.setStyleHint(QFont::TypeWriter);
    generic.setFixedPitch(true);
    const QString monospace = QFontInfo(generic).family();
    if (QFontDatabase::isFixedPitch(monospace))
        return monospace;
    for (const QString& family : QFontDatabase::families())
        if (QFontDatabase::isFixedPitch(family) && !QFontDatabase::isPrivateFamily(family))
            return family;
    // The last resort, reached when no fixed-pitch family was found; this one may be proportional.
    return system;
}

QString InstalledFontFamily(const QString& family)
{
    KVN_TRACE(TRACE_MASK_BASE, "InstalledFontFamily");
    if (!family.isEmpty() && QFontDatabase::hasFamily(family))
        return family;
    const QString substitute = FixedPitchFamily();
    // GUI thread only, like every font query.
    static QSet<QString> logged;
    // One warning per missing family, however often it is asked for.
    if (!logged.contains(family)) {
        logged.insert(family);
        KVN_LOG(LOG_WARNING, "Font %s is not installed; using %s", family.toUtf8().constData(),
                substitute.toUtf8().constData());
    }
    return substitute;
}

SessionFontName ParseSessionFontName(const std::string& name)
{
    SessionFontName out;
    QString family = QString::fromStdString(name).trimmed();
    // Repeats because the words may come in either order: "Courier Bold Italic" loses " Italic" in
    // the first pass and " Bold" in the second. The leading blank is part of the match, so a
    // family named just "Bold" is kept.
    for (bool more = true; more;) {
        more = false;
        if (family.endsWith(QStringLiteral(" Bold"), Qt::CaseInsensitive)) {
            out.bold = true;
            family.chop(5);
            more = true;
        } else if (family.endsWith(QStringLiteral(" Italic"), Qt::CaseInsensitive)) {
            out.italic = true;
            family.chop(7);
            more = true;
        }
    }
    out.family = family.trimmed();
    return out;
}
