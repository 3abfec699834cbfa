// Environment and time functions: KVN_GETENV's view of the server's
// settings (the fixed names, the session and COM-port forms, the process
// environment for every other name), KVN_SETENV's two in-memory changes and
// KVN_GMT, which sets the machine's clock through the process's clock
// setter.
#include "log/trace.h"
#include "platform/clock_setter.h"
#include "platform/server_zone.h"
#include "rexx/rexx_conventions.h"
#include "rexx/functions/rexx_env.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// An argument left out has a null strptr and comes back as an empty string, so callers need only
// test for emptiness. The copy goes by strlength and needs no terminating NUL.
std::string Arg(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

// The cast to unsigned char matters: toupper on a negative char value is undefined behaviour, and
// a script may pass bytes above 127.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text)
{
    // Text made up only of spaces and tabs has no first character to keep and becomes empty. Past
    // that test, find_last_not_of must succeed as well.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Whether the suffix ("_USE") is in the name in one of its three
// spellings: upper case, lower case, or capitalised ("_Use").
bool HasSuffix(const std::string& name, const std::string& suffix)
{
    // Index 1 is the letter after the underscore: "_USE" becomes "_use" and then "_Use". A mixture
    // such as "_uSE" matches none of the three spellings.
    std::string capitalised = Lower(suffix);
    if (capitalised.size() > 1)
        capitalised[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[1])));
    return name.find(suffix) != std::string::npos || name.find(Lower(suffix)) != std::string::npos ||
           name.find(capitalised) != std::string::npos;
}

// The number of a session or port form: the second and third characters
// (one digit when the third is "_").
int FormNumber(const std::string& name)
{
    if (name.size() < 2)
        return 0;
    // "C1_USE" has "_" as its third character, so one digit is taken and the number is 1;
    // "C12_USE" takes two and gives 12.
    const size_t length = name.size() >= 3 && name[2] != '_' ? 2 : 1;
    const std::string digits = name.substr(1, length);
    // One character that is no digit makes the whole number 0, so "CX_USE" gives 0. Past this loop
    // atoi sees one or two digits and cannot overflow.
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
    return std::atoi(digits.c_str());
}

// Formats the present time as RexxLocalTime breaks it down. The buffer starts zeroed, so a failed
// conversion gives an empty string; the longest format used here needs 17 characters of the 64.
std::string LocalStamp(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = {};
    if (RexxLocalTime(now, local))
        std::strftime(text, sizeof text, format, &local);
    return text;
}

// The fixed names the process answers itself; false for any other.
bool ProcessValue(const std::string& upper, std::string& value)
{
    if (upper == "SYS_KEYBOARD")
        value = "101-Key QEL Enhanced";
    else if (upper == "SYS_LANGUAGE")
        value = "US";
    else if (upper == "SYS_HOSTNAME") {
        // One byte less than the array is offered, so the zeroed last byte still ends a name that
        // fills the rest.
        char host[256] = {};
        value = gethostname(host, sizeof host - 1) == 0 ? host : "";
    } else if (upper == "SYS_DATE")
        value = LocalStamp("%y-%m-%d");
    else if (upper == "SYS_TIME")
        value = LocalStamp("%H:%M:%S");
    else if (upper == "SYS_DATETIME")
        value = LocalStamp("%y-%m-%d %H:%M:%S");
    else if (upper == "SYS_TIMEZONE")
        value = std::to_string(RexxZoneMinutesWest());
    else if (upper == "SYS_DST") {
        // tzname is filled in by tzset, and its second entry is the name of the daylight saving
        // zone. This comes from the C library's zone, not from the server zone that SYS_TIMEZONE
        // reports.
        tzset();
        value = tzname[1] ? tzname[1] : "";
    } else if (upper == "SYS_VERSION")
        value = "100";
    else
        return false;
    return true;
}

// Compares the whole name, and only in upper case, so the caller must pass the name already
// converted.
bool IsConfigFixedName(const std::string& upper)
{
    static const char* const kNames[] = {
        "BP_PORT", "BP_RATE", "BP_BITS", "BP_STOP", "BP_PARITY", "BP_TRIGGER", "BP_AUTOSTART", "BP_REXXSTART",
        "BP_REXXCALL", "TA_PORT", "TA_RATE", "TA_BITS", "TA_STOP", "TA_PARITY", "TA_PHONE", "TA_CALL",
        "TA_INTERVAL", "TA_AUTOSTART", "TA_REXXSTART", "TA_REXXCALL", "SYS_SADTIMEOUT"};
    return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return upper == n; });
}

// The value of a name (KVN_GETENV's classification).
std::string GetEnvValue(const IRexxRunTime& rexx, const std::string& name)
{
    // The upper-case copy serves the fixed names alone. The name as written is kept for the later
    // steps, because the process environment distinguishes upper and lower case.
    const std::string upper = Upper(name);
    std::string value;
    if (ProcessValue(upper, value))
        return value;
    if (IsConfigFixedName(upper)) {
        // The value is still empty here, so a setting that GetSetting does not fill in reads as an
        // empty string.
        rexx.GetSetting(upper, value);
        return value;
    }
    static const char* const kSessionSuffixes[] = {"_USE", "_CLASS", "_TITLE", "_LANGUAGE", "_SCREEN"};
    static const char* const kPortSuffixes[] = {"_TYPE", "_RATE", "_LINE", "_BITS",
                                                "_PARITY", "_STOP", "_FLOW", "_IDLETO"};
    const char first = name[0];
    // Session suffixes are tried before port suffixes and whatever the first letter is, so a name
    // containing one of them never gets as far as the port forms or the process environment.
    for (const char* suffix : kSessionSuffixes) {
        if (!HasSuffix(name, suffix))
            continue;
        // Anything not starting with E counts as a C form. "MY_CLASS" takes "Y" as its number,
        // which gives 0, and so asks for "C0_CLASS".
        const char form = first == 'E' || first == 'e' ? 'E' : 'C';
        // The key is rebuilt in one spelling whatever the script wrote: "e03_Title" gives form E
        // and number 3, hence "E3_TITLE".
        rexx.GetSetting(form + std::to_string(FormNumber(name)) + suffix, value);
        return value;
    }
    // Only names starting with P are tested for port suffixes: "p02_rate" becomes "P2_RATE". A
    // name such as "PATH" matches no suffix and falls through to the environment.
    if (first == 'P' || first == 'p') {
        for (const char* suffix : kPortSuffixes) {
            if (!HasSuffix(name, suffix))
                continue;
            rexx.GetSetting("P" + std::to_string(FormNumber(name)) + suffix, value);
            return value;
        }
    }
    // An unset variable and one set to nothing both give the script an empty string.
    const char* env = std::getenv(name.c_str());
    return env ? env : "";
}

// Reads up to three fields of at most two digits each, the separators
// counting as blanks.
void ReadFields(std::string text, const char* separators, int fields[3])
{
    // strchr also finds the terminating NUL of the separators, so a NUL byte inside the text turns
    // into a blank too and does not cut the scan short.
    for (char& c : text)
        if (std::strchr(separators, c))
            c = ' ';
    // sscanf leaves alone the fields it cannot read, so they must be zeroed first: "19:06" gives
    // 19, 6 and 0. The width of two also splits digits without separators, "261214" into 26, 12
    // and 14.
    fields[0] = fields[1] = fields[2] = 0;
    std::sscanf(text.c_str(), "%2d %2d %2d", &fields[0], &fields[1], &fields[2]);
}

// The next blank-delimited word from pos (at most 9 characters).
std::string NextWord(const std::string& text, size_t& pos)
{
    // Only spaces delimit words here; a tab stays part of the word.
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ')
        ++pos;
    // pos already stands behind the whole word, so characters cut off after the ninth are skipped
    // and do not start the next word. At the end of the text the result is empty.
    return text.substr(start, std::min<size_t>(pos - start, 9));
}

// A null strptr after set_return_int means the result has no storage, which is reported to the
// interpreter as exhausted resources.
ULONG Code(PRXSTRING result, int code)
{
    set_return_int(result, code);
    return result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

} // namespace

// This function and the next three keep no state of their own; they pass on to the server zone in
// kvn, so a change made there or here is shared.
int32_t RexxZoneMinutesWest()
{
    return kvn::ServerZoneMinutesWest();
}

void SetRexxZoneMinutesWest(int32_t minutes)
{
    kvn::SetServerZoneMinutesWest(minutes);
}

void ResetRexxZone()
{
    kvn::ResetServerZone();
}

bool RexxLocalTime(std::time_t when, std::tm& local)
{
    return kvn::ServerLocalTime(when, local);
}

// Gives the handlers below one signature. Their bodies use these parameter names to build the call
// for BeginRexxCall, so renaming one here means changing them all.
#define KVN_ENV_HANDLER(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

KVN_ENV_HANDLER(KvnGetEnv)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnGetEnv");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1));
        rc != REXX_VALID_CALL)
        return rc;
    const IRexxRunTime* rexx = ::GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::string variable = Arg(argv[0]);
    // An empty name is logged as an error, yet the script's call succeeds and returns an empty
    // string. This test also keeps empty names away from GetEnvValue, which looks at the first
    // character.
    if (variable.empty()) {
        KVN_LOG(LOG_ERROR, "Input KvnGetEnv variable is not defined");
        return SetReturnText(result, "");
    }
    KVN_LOG(LOG_STATE, "Input KvnGetEnv variable: %s", variable.c_str());
    const std::string value = GetEnvValue(*rexx, variable);
    KVN_LOG(LOG_STATE, "KvnGetEnv value returned: %s", value.c_str());
    return SetReturnText(result, value);
}

KVN_ENV_HANDLER(KvnSetEnv)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSetEnv");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2));
        rc != REXX_VALID_CALL)
        return rc;
    IRexxRunTime* rexx = ::GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::string variable = Upper(Arg(argv[0]));
    const std::string value = Arg(argv[1]);
    if (variable == "TA_CALL") {
        KVN_LOG(LOG_TRACE, "Requested new time interval: %s", value.c_str());
        // Both start at 0, so "2" moves the call by 2 days and 0 hours, and text without a number
        // passes 0 and 0.
        int days = 0, hours = 0;
        std::sscanf(value.c_str(), "%d %d", &days, &hours);
        rexx->MoveTimeAcqCall(days, hours);
    } else if (variable == "SYS_TIMEZONE") {
        SetRexxZoneMinutesWest(static_cast<int32_t>(rxstring_to_long(argv[1])));
        KVN_LOG(LOG_TRACE, "Script time zone set to %d minutes west of UTC", RexxZoneMinutesWest());
    }
    // Any other name changes nothing and still returns 0.
    return Code(result, 0);
}

KVN_ENV_HANDLER(KvnGmt)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnGmt");
    // A range cannot express "one or three", so any count passes here and the exact test follows
    // the run time check.
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, ~ULONG{0}));
        rc != REXX_VALID_CALL)
        return rc;
    if (!::GetRexxRunTime())
        return REXX_INCORRECT_CALL;
    if (argc != 1 && argc != 3)
        return REXX_INCORRECT_CALL;
    int zone = 0;
    std::string date, time;
    // The script learns from the number which form failed at the clock: 5 for one argument, 1 for
    // three. The setter's own error goes only to the log.
    const int failure = argc == 1 ? 5 : 1;
    if (argc == 3) {
        const std::string zoneText = Trim(Arg(argv[0]));
        date = Trim(Arg(argv[1]));
        time = Trim(Arg(argv[2]));
        zone = static_cast<int>(rxstring_to_long(zoneText.size(), zoneText.c_str()));
        KVN_LOG(LOG_STATE, "3 argument 1[%s] argument 2[%s] argument 3[%s] timezone %d", zoneText.c_str(),
                date.c_str(), time.c_str(), zone);
    } else {
        const std::string text = Arg(argv[0]);
        zone = static_cast<int>(rxstring_to_long(text.size(), text.c_str()));
        KVN_LOG(LOG_STATE, "1 argument [%s] timezone %d", text.c_str(), zone);
        // The first blank ends the zone: in "300 26-12-14 19:06:33" pos is 3, and the two words
        // after it are the date and the time. Without a blank the call returns 1 and the clock is
        // not touched.
        size_t pos = text.find(' ');
        if (pos == std::string::npos)
            return Code(result, 1);
        date = NextWord(text, pos);
        time = NextWord(text, pos);
    }
    int d[3], t[3];
    ReadFields(date, "-/", d);
    ReadFields(time, ":.", t);
    // The fields less the zone, normalised as plain calendar arithmetic.
    std::tm fields{};
    // Two-digit years from 80 to 99 belong to the 1900s, the rest to the 2000s: 85 gives 1985, 26
    // gives 2026, stored as 126 because tm_year counts from 1900.
    fields.tm_year = (d[0] < 80 ? 2000 + d[0] : 1900 + d[0]) - 1900;
    fields.tm_mon = d[1] - 1;
    fields.tm_mday = d[2];
    fields.tm_hour = t[0];
    // The minute may leave the range 0 to 59 here, and timegm carries it over. With 02:10 and zone
    // 300 it is -290, which becomes 21:10 on the day before.
    fields.tm_min = t[1] - zone;
    fields.tm_sec = t[2];
    // timegm and gmtime_r work without a time zone; mktime would bring in the process's own zone
    // and daylight saving and shift the result.
    const std::time_t flat = timegm(&fields);
    std::tm when{};
    gmtime_r(&flat, &when);
    KVN_LOG(LOG_STATE, "GMT SET = %02d/%02d/%02d at %02d:%02d:%02d timezone %d", d[1], d[2], d[0], t[0],
            t[1] - zone, t[2], zone);
    // Undoes the offsets of std::tm: the setter gets the full year and months counted from 1.
    const kvn::LocalDateTime local{when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                                   when.tm_hour,        when.tm_min,     when.tm_sec};
    KVN_LOG(LOG_STATE, "Localtime SET = %02d/%02d/%02d at %02d:%02d:%02d", local.month, local.day,
            local.year % 100, local.hour, local.minute, local.second);
    const int error = kvn::GetClockSetter().SetLocalTime(local);
    if (error != 0) {
        KVN_LOG(LOG_ERROR, "The clock could not be set: error %d", error);
        return Code(result, failure);
    }
    return Code(result, 0);
}
