/*
 * Starts from the member defaults and overwrites them with what the profile and the configuration
 * supply, each source on its own.
 */
#include "consol/console_settings.h"

#include "basui/kvn_client_profile.h"
#include "client/client_config.h"

namespace kvn::consol {

ConsoleSettings ConsoleSettings::FromClient(const CKvnClientProfile* profile, const CKvnClientConfig* config)
{
    ConsoleSettings s;
    if (profile) {
        s.beep3270 = profile->m_b3270Beep;
        s.cursorBlink = profile->m_bCursorBlink;
        s.cursorBlock = profile->m_bCursorBlock;
        s.remaps.newLine = profile->m_nNewLineKey;
        s.remaps.enter = profile->m_nEnterKey;
        s.remaps.rightControl = profile->m_nRightControlKey;
        s.remaps.pageUp = profile->m_nPageUpKey;
        s.remaps.pageDown = profile->m_nPageDownKey;
    }
    if (config) {
        CKeyboardCfg keyboard;
        // Layout and language are taken together or keep their defaults together.
        if (config->GetKeyboardCfg(keyboard)) {
            s.keyboardLayout = keyboard.m_nKeyboardType;
            s.hostLanguage = keyboard.m_nKeyboardLanguage;
        }
        std::string font;
        // An empty name counts as no setting, so the default font stays.
        if (config->GetSessionFont(font) && !font.empty())
            s.sessionFont = font;
    }
    return s;
}

} // namespace kvn::consol
