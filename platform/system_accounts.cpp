/*
 * Checks the form of account names and finds the account a user id means. An exact lookup comes
 * first; only when it finds nothing does a scan of the whole table compare names ignoring case.
 */
#include "platform/system_accounts.h"

#include <cctype>

namespace kvn {

namespace {

bool EqualIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

bool IsValidAccountName(const std::string& name)
{
    if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.')
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // isalnum follows the locale, so the 0x80 bound keeps accented letters out.
        if (!(std::isalnum(u) && u < 0x80) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

AccountMatch ResolveAccountName(IAccountTable& table, const std::string& id, std::string& name)
{
    switch (table.Find(id)) {
    case AccountLookup::Found:
        name = id;
        return AccountMatch::Exact;
    case AccountLookup::Unreadable:
        return AccountMatch::Unreadable;
    case AccountLookup::NotFound:
        break;
    }
    int matches = 0;
    std::string found;
    // Never stops early, so a second match is seen: "Bob" against "bob" and "BOB" counts 2 and is
    // Ambiguous.
    const bool complete = table.Enumerate([&](const std::string& account) {
        if (EqualIgnoringCase(account, id)) {
            ++matches;
            found = account;
        }
        return true;
    });
    // Comes before the counts, since a scan cut short may have missed a match.
    if (!complete)
        return AccountMatch::Unreadable;
    if (matches == 0)
        return AccountMatch::NotFound;
    if (matches > 1)
        return AccountMatch::Ambiguous;
    name = found;
    return AccountMatch::IgnoringCase;
}

} // namespace kvn
