#pragma once
// A secret kept for the user in the user's own key store (a stored logon
// password). The store's files are readable by their owner only, so the
// protection is who may read them, as with ~/.netrc: a secret is written
// only while the store's user root is private to the user. The stored form
// hides the secret from a casual look and its length: a version byte, then
// the secret zero-padded to 64 bytes and scrambled.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

inline constexpr uint8_t kUserSecretVersion = 1;
inline constexpr size_t kUserSecretImage = 64;
// The longest secret the form holds (one zero byte always ends it).
inline constexpr size_t kUserSecretMaxLength = kUserSecretImage - 1;

// True when the folder exists, belongs to the calling user and nobody else
// may read, write or enter it.
bool IsPrivateFolder(const std::string& folder);

// The stored form of a secret (1 + 64 bytes); empty when the secret is
// longer than kUserSecretMaxLength or holds a zero byte.
std::vector<uint8_t> ProtectUserSecret(std::string_view secret);
// The secret of a stored value; false for anything that is not the stored
// form (another version, another length, no terminating zero).
bool UnprotectUserSecret(std::span<const uint8_t> value, std::string& secret);

} // namespace kvn
