#pragma once
// Answers of the HMC API into a script's stems: the record chain of a get or
// an event read from its buffer, written as attribute data or as a group
// list.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CTrace;

namespace kvn::rxhmc {

// One record of an answer.
struct AnswerRecord {
    uint32_t type = 0;
    std::string_view data; // ulLength bytes at pData
};

// The chain laid out from the start of buffer (size bytes). A record or
// data outside the buffer, or a chain longer than the buffer can hold, ends
// the list there (logged).
std::vector<AnswerRecord> ReadAnswer(CTrace& trace, const void* buffer, size_t size);

// Sets one variable by its exact name; the variable pool's code (0 set,
// 1 new variable, others failed).
using VariableSetter = std::function<unsigned long(const std::string& name, std::string_view value)>;

// Attribute data: stem + n + ".TYPE" and stem + n + ".DATA" for each record
// by its type, then stem + "0".
void ProcessGetOutput(CTrace& trace, const std::string& stem, const std::vector<AnswerRecord>& records,
                      const VariableSetter& set);
// A group list: as attribute data, but only octet strings get a ".DATA"
// value, their text up to its zero.
void ProcessGroupOutput(CTrace& trace, const std::string& stem, const std::vector<AnswerRecord>& records,
                        const VariableSetter& set);

// An object id that names a group's contents.
bool IsGroupListId(std::string_view objectId);

} // namespace kvn::rxhmc
