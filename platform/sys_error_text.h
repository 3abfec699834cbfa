#pragma once
// The portable system error numbers of sys_error.h in words.
namespace kvn {

// The reason of a portable number in words ("Connection refused"), for log
// lines and boxes that keep the number beside it; "" for a number without.
const char* SysErrorText(int code);

} // namespace kvn
