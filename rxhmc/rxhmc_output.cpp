/*
 * Turns an HMC answer buffer into script variables in two stages. ReadAnswer walks the record
 * chain and checks each record against the buffer's bounds before using it. Its records hold views
 * into the buffer, not copies, so the buffer must stay alive until they have been written out.
 * ProcessGetOutput or ProcessGroupOutput then sets the numbered variables through the caller's
 * setter and the count last. A failed set is logged and the rest still goes on.
 */
#include "rxhmc/rxhmc_output.h"

#include "log/trace.h"
#include "sim/hmc/hwmca_api.h"

#include <cstring>

namespace kvn::rxhmc {

namespace {

// Whether [p, p + n) lies inside [begin, end).
bool Inside(const void* p, size_t n, uintptr_t begin, uintptr_t end)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // Compares n with the room left instead of computing at + n, which could wrap around. The test
    // at <= end must come first, or the subtraction would wrap. With begin 100, end 164 and at
    // 140, n = 24 passes and n = 25 fails.
    return at >= begin && at <= end && n <= end - at;
}

uint32_t Number32(std::string_view data)
{
    // Fewer than four bytes give 0, and bytes past the fourth are ignored. The copy is by memcpy
    // because the data may lie at any alignment; the bytes are taken in host order.
    uint32_t value = 0;
    if (data.size() >= sizeof value)
        std::memcpy(&value, data.data(), sizeof value);
    return value;
}

// Sets stem.n.TYPE; false when the set failed.
void SetType(CTrace& trace, const std::string& stem, size_t n, uint32_t type, const VariableSetter& set)
{
    // The stem must bring its own dot: "ANS." with n = 2 gives "ANS.2.TYPE".
    const std::string name = stem + std::to_string(n) + ".TYPE";
    const std::string value = std::to_string(type);
    KVN_LOG(LOG_STATE, "stem.tail.TYPE varname: %s  vardata: %s", name.c_str(), value.c_str());
    const unsigned long rc = set(name, value);
    if (rc != 0 && rc != 1)
        KVN_LOG(LOG_ERROR, "Set RexxVariablePool for stem.tail.TYPE returned: %lu", rc);
}

void SetData(CTrace& trace, const std::string& stem, size_t n, std::string_view value, const VariableSetter& set)
{
    const std::string name = stem + std::to_string(n) + ".DATA";
    const unsigned long rc = set(name, value);
    if (rc != 0 && rc != 1)
        KVN_LOG(LOG_ERROR, "Set RexxVariablePool for stem.tail.DATA returned: %lu", rc);
}

void SetCount(CTrace& trace, const std::string& stem, size_t count, const VariableSetter& set)
{
    const std::string name = stem + "0";
    const std::string value = std::to_string(count);
    KVN_LOG(LOG_STATE, "varname: %s  vardata: %s", name.c_str(), value.c_str());
    const unsigned long rc = set(name, value);
    if (rc != 0 && rc != 1)
        KVN_LOG(LOG_ERROR, "Set RexxVariablePool for number-of-tails variable returned: %lu", rc);
}

} // namespace

std::vector<AnswerRecord> ReadAnswer(CTrace& trace, const void* buffer, size_t size)
{
    std::vector<AnswerRecord> records;
    if (!buffer || size < sizeof(HwmcaDataType))
        return records;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t end = begin + size;
    // Upper bound on the records that fit without overlapping. It also ends a chain whose pNext
    // leads back to an earlier record, which would otherwise loop forever.
    const size_t most = size / sizeof(HwmcaDataType);
    for (auto* record = static_cast<const HwmcaDataType*>(buffer); record; record = record->pNext) {
        if (records.size() == most) {
            KVN_LOG(LOG_ERROR, "Answer chain longer than its buffer; %zu records kept", records.size());
            break;
        }
        // Must pass before any field is read, including the pNext that the loop follows
        // afterwards.
        if (!Inside(record, sizeof *record, begin, end) ||
            reinterpret_cast<uintptr_t>(record) % alignof(HwmcaDataType) != 0) {
            KVN_LOG(LOG_ERROR, "Answer record %zu lies outside its buffer", records.size() + 1);
            break;
        }
        // With length zero pData is not looked at, so it may hold anything; the record is kept
        // with an empty view.
        if (record->ulLength > 0 && !Inside(record->pData, record->ulLength, begin, end)) {
            KVN_LOG(LOG_ERROR, "Data of answer record %zu lies outside its buffer", records.size() + 1);
            break;
        }
        AnswerRecord out;
        out.type = record->ulType;
        if (record->ulLength > 0)
            out.data = std::string_view(static_cast<const char*>(record->pData), record->ulLength);
        records.push_back(out);
    }
    return records;
}

void ProcessGetOutput(CTrace& trace, const std::string& stem, const std::vector<AnswerRecord>& records,
                      const VariableSetter& set)
{
    size_t n = 0;
    for (const AnswerRecord& record : records) {
        ++n;
        SetType(trace, stem, n, record.type, set);
        std::string value;
        switch (record.type) {
        case HWMCA_TYPE_INTEGER:
            KVN_LOG(LOG_STATE, "HWMCA_TYPE_INTEGER returned size: %zu", record.data.size());
            // The cast makes the number signed: four bytes of 0xFF give "-1", where the address
            // case below would give "4294967295".
            value = std::to_string(static_cast<int32_t>(Number32(record.data)));
            break;
        case HWMCA_TYPE_OCTETSTRING:
        case HWMCA_TYPE_OBJECTID:
            value = std::string(record.data);
            break;
        // These types carry no value, but DATA is still set, to an empty string, so a value left
        // from an earlier call does not survive. Unknown types end the same way.
        case HWMCA_TYPE_NULL:
        case HWMCA_TYPE_SEQUENCE:
            break;
        case HWMCA_TYPE_IPADDRESS:
            // Written as one unsigned decimal number, not in dotted form.
            value = std::to_string(Number32(record.data));
            break;
        default:
            KVN_LOG(LOG_WARNING, "Unknown datatype returned: %u", record.type);
            break;
        }
        SetData(trace, stem, n, value, set);
    }
    SetCount(trace, stem, n, set);
}

void ProcessGroupOutput(CTrace& trace, const std::string& stem, const std::vector<AnswerRecord>& records,
                        const VariableSetter& set)
{
    size_t n = 0;
    for (const AnswerRecord& record : records) {
        ++n;
        SetType(trace, stem, n, record.type, set);
        if (record.type == HWMCA_TYPE_OCTETSTRING) {
            // Without a zero, find gives npos and substr keeps the whole data. Six bytes "AB12"
            // plus two zeros give "AB12".
            const std::string_view text = record.data.substr(0, record.data.find('\0'));
            KVN_LOG(LOG_STATE, "Group member %zu: %.*s", n, static_cast<int>(text.size()), text.data());
            SetData(trace, stem, n, text, set);
        } else if (record.type == HWMCA_TYPE_NULL) {
            KVN_LOG(LOG_STATE, "Group member %zu: HWMCA_TYPE_NULL", n);
        } else if (record.type == HWMCA_TYPE_OBJECTID) {
            KVN_LOG(LOG_STATE, "Group member %zu: HWMCA_TYPE_OBJECTID %.*s", n,
                    static_cast<int>(record.data.size()), record.data.data());
        } else {
            KVN_LOG(LOG_WARNING, "Unknown datatype returned: %u", record.type);
        }
    }
    // Counts every record, also those that got no DATA here, so a script has to look at TYPE
    // before it uses a member's DATA.
    SetCount(trace, stem, n, set);
}

bool IsGroupListId(std::string_view objectId)
{
    // Matches the suffix anywhere in the id, not just at its end.
    return objectId.find(HWMCA_GROUP_CONTENTS_SUFFIX) != std::string_view::npos;
}

} // namespace kvn::rxhmc
