// The voice library's tables: voice file speeds and the call-analysis
// parameters with their names, aliases and symbolic values.
#include "voice/kvvoice.h"

#include <strings.h>

namespace kvn::voice {

namespace {

// Two constant tables and the searches over them, by whole name and in any case. FindSpeed gives
// the format of a voice file; FindParameter serves both sides of a setting, the parameter's name
// and the symbolic value given to it. The rows are static, so a returned pointer stays valid and
// must not be freed.
constexpr Speed kSpeeds[] = {
    {"adpcm24", 0x2000, 1, 48, 4}, {"pcmm64", 0x4100, 7, 64, 8}, {"adpcm32", 0x4000, 1, 64, 4},
    {"pcmm48", 0x2100, 7, 48, 8},  {"pcma48", 0x2120, 3, 48, 8}, {"pcma64", 0x4120, 3, 64, 8},
};

// The meaning of value depends on kind: DX_OPTEN and PAMD_FULL are both 1 but belong to different
// parameters, so a user of a value row must compare kinds too. A new name must differ from the
// others, as the first match wins.
constexpr Parameter kParameters[] = {
    {"AnswerSilenceDeglichValue", "CA_ANSRDGL", 35, 0},
    {"NoSignalTImeoutDelay", "CA_CNOSIG", 3, 0},
    {"MaxFirstContNonsilence", "CA_CNOSIL", 7, 0},
    {"LengthofValidDialtone", "CA_DTN_PRES", 45, 0},
    {"MaxWaitforDialTone", "CA_DTN_NPRES", 46, 0},
    {"Max1stHighforAnswer", "CA_HI1BMAX", 16, 0},
    {"IntFlag", "CA_INTFLG", 22, 0},
    {"Dial2LCDrop", "CA_LCDLY", 4, 0},
    {"DelayAfterLcDrop", "CA_LCDLY1", 5, 0},
    {"MaxShortLowforAnswer", "CA_LO1BMAX", 14, 0},
    {"MaxLongLowforAnswer", "CA_LO2BMAX", 15, 0},
    {"MaxDurationofAnswer", "CA_MAXANSR", 34, 0},
    {"MaxInteringDelay", "CA_MAXINTERING", 53, 0},
    {"RingsBeforeAnswer", "CA_NBRDNA", 1, 0},
    {"TimeBeforeNoAnswer", "CA_NOANSWER", 52, 0},
    {"NumHighsAfterNoAnswerBusyCheck", "CA_NSBUSY", 17, 0},
    {"PAMDQualTemplate", "CA_PAMD_QTEMP", 51, 0},
    {"PAMDSpeed", "CA_PAMD_SPDVAL", 50, 0},
    {"PAMDFailTime", "CA_PAMD_FAILTIME", 48, 0},
    {"PAMDMinimumRing", "CA_PAMD_MINRING", 49, 0},
    {"Dial2AnalysisDelay", "CA_STDELY", 2, 0},
    {"TotDurGoodSignalReq", "CA_TIMEFRQ", 32, 0},
    {"DX_OPTEN", nullptr, 1, 3},
    {"DX_OPTDIS", nullptr, 2, 3},
    {"DX_OPTNOCON", nullptr, 3, 3},
    {"DX_PVDENABLE", nullptr, 4, 3},
    {"DX_PVDOPTEN", nullptr, 5, 3},
    {"DX_PVDOPTNOCON", nullptr, 6, 3},
    {"DX_PAMDENABLE", nullptr, 7, 3},
    {"DX_PAMDOPTEN", nullptr, 8, 3},
    {"PAMD_QUAL1TMP", nullptr, 11, 2},
    {"PAMD_QUAL2TMP", nullptr, 12, 2},
    {"PAMD_FULL", nullptr, 1, 1},
    {"PAMD_QUICK", nullptr, 2, 1},
    {"PAMD_ACCU", nullptr, 3, 1},
};

} // namespace

const Speed* FindSpeed(const char* name)
{
    // An absent speed is reported like an unknown one, which spares callers a check of their own.
    if (!name)
        return nullptr;
    for (const Speed& speed : kSpeeds) {
        if (::strcasecmp(speed.name, name) == 0)
            return &speed;
    }
    return nullptr;
}

const Parameter* FindParameter(const char* name)
{
    if (!name)
        return nullptr;
    for (const Parameter& p : kParameters) {
        // Value rows have no alias, and strcasecmp must not be given null. "ca_pamd_spdval"
        // matches by alias and finds the row with field 50.
        if (::strcasecmp(p.name, name) == 0 || (p.alias && ::strcasecmp(p.alias, name) == 0))
            return &p;
    }
    return nullptr;
}

} // namespace kvn::voice
