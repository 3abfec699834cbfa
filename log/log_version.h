#pragma once
// The version texts that the log banner shows after a roll-over. They stand
// here alone so that the build's version block can take them over.

inline constexpr char KVN_PRODUCT_VERSION[] = "1, 0, 0, 121";
inline constexpr char KVN_FILE_VERSION[] = "10121";
