#pragma once
// The six locale values a window records when it is created and logs, and
// the input locale it follows when the user switches the input language.
#include <cstdint>

class QLocale;

class CLocaleValues {
public:
    // Reads the values; the keyboard layout follows the input method's
    // language.
    void Read();
    // Logs the values under a title line ("Client Control Window: ").
    void Log(const char* title) const;
    // The user switched the input language: the layout and the input locale
    // follow the new language, the other values keep their start-up values.
    // Logs the title and the input locale before and after as a warning.
    void OnInputLanguageChange(const QLocale& inputLanguage, const char* title);

    uint32_t m_lcidSystem = 0;
    uint32_t m_lcidUser = 0;
    uint32_t m_lcidInput = 0;
    uint32_t m_nOemCodePage = 0;
    uint32_t m_nAnsiCodePage = 0;
    uint32_t m_hKeyboardLayout = 0;
};
