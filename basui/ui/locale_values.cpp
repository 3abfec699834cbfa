/*
 * Records locale ids, code pages and the keyboard layout once, then refreshes just the layout and
 * input locale when the input language changes. Both paths go from a locale name to a language id,
 * to a layout, to an input locale. Read has to come first, because the last step also uses
 * m_lcidUser, which is 0 until then.
 */
#include "basui/ui/locale_values.h"

#include "basui/kvn_os.h"
#include "log/trace.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QLocale>

namespace {

std::string InputLanguageName()
{
    // QGuiApplication::inputMethod() needs a GUI application. With none, or with a plain
    // QCoreApplication, the cast gives null and the system locale's name is used.
    QInputMethod* method = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                               ? QGuiApplication::inputMethod()
                               : nullptr;
    return (method ? method->locale() : QLocale::system()).name().toStdString();
}

} // namespace

void CLocaleValues::Read()
{
    m_lcidSystem = CKvnOs::GetLocaleId();
    m_lcidUser = CKvnOs::GetLocaleId();
    m_nOemCodePage = CKvnOs::GetOemCodePage();
    m_nAnsiCodePage = CKvnOs::GetAnsiCodePage();
    // The order matters: the input locale on the next line is worked out from this layout and the
    // user locale read above.
    m_hKeyboardLayout = CKvnOs::KeyboardLayoutOf(CKvnOs::LanguageIdOfLocaleName(InputLanguageName()));
    m_lcidInput = CKvnOs::InputLocaleOf(m_hKeyboardLayout, m_lcidUser);
}

void CLocaleValues::Log(const char* title) const
{
    KVN_TRACE(TRACE_MASK_BASE, "CLocaleValues::Log");
    KVN_LOG(LOG_TRACE, "%s", title);
    KVN_LOG(LOG_TRACE, "   Default System Locale ......  0x%x", m_lcidSystem);
    KVN_LOG(LOG_TRACE, "   Default User Locale ........  0x%x", m_lcidUser);
    KVN_LOG(LOG_TRACE, "   Current Input Locale .......  0x%x", m_lcidInput);
    KVN_LOG(LOG_TRACE, "   Current OEM Code Page ......  %d", m_nOemCodePage);
    KVN_LOG(LOG_TRACE, "   Current ANSI Code Page .....  %d", m_nAnsiCodePage);
}

void CLocaleValues::OnInputLanguageChange(const QLocale& inputLanguage, const char* title)
{
    KVN_TRACE(TRACE_MASK_BASE, "CLocaleValues::OnInputLanguageChange");
    // Kept before the member is overwritten, so that the log can show both values.
    const uint32_t was = m_lcidInput;
    m_hKeyboardLayout = CKvnOs::KeyboardLayoutOf(CKvnOs::LanguageIdOfLocaleName(inputLanguage.name().toStdString()));
    m_lcidInput = CKvnOs::InputLocaleOf(m_hKeyboardLayout, m_lcidUser);
    KVN_LOG(LOG_WARNING, "%s", title);
    KVN_LOG(LOG_WARNING, "   Input Locale was ...........  0x%x", was);
    KVN_LOG(LOG_WARNING, "   Input Locale now  ..........  0x%x", m_lcidInput);
}
