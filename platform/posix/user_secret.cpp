/*
 * Turns a short secret into a byte image of fixed size and back, and tells whether a folder is
 * closed to everyone but its owner. Writing masks a byte and then rotates it, so reading must
 * rotate back before it unmasks, with the same position. Zero bytes fill the image behind the
 * text, and the first of them marks its end.
 */
#include "platform/user_secret.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

namespace {

// A position-dependent byte mask followed by a rotation of each byte: it
// keeps the plain text out of a casual look at the file, nothing more.
uint8_t Mask(size_t i)
{
    // The cast keeps the low eight bits: i = 7 gives 270 ^ 0x5A = 0x154, so 0x54.
    return static_cast<uint8_t>(0x5A ^ (i * 37 + 11));
}

uint8_t RotateLeft(uint8_t b, unsigned n)
{
    n &= 7;
    return n == 0 ? b : static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}

uint8_t RotateRight(uint8_t b, unsigned n)
{
    n &= 7;
    return n == 0 ? b : static_cast<uint8_t>((b >> n) | (b << (8 - n)));
}

} // namespace

bool IsPrivateFolder(const std::string& folder)
{
    struct stat st;
    // stat follows symbolic links, so a link is judged by the folder it leads to.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::vector<uint8_t> ProtectUserSecret(std::string_view secret)
{
    // A zero byte inside the text would be read back as its end.
    if (secret.size() > kUserSecretMaxLength || secret.find('\0') != std::string_view::npos)
        return {};
    std::vector<uint8_t> out(1 + kUserSecretImage, 0);
    out[0] = kUserSecretVersion;
    for (size_t i = 0; i < kUserSecretImage; ++i) {
        const uint8_t plain = i < secret.size() ? static_cast<uint8_t>(secret[i]) : 0;
        out[1 + i] = RotateLeft(static_cast<uint8_t>(plain ^ Mask(i)), static_cast<unsigned>(i + 1));
    }
    return out;
}

bool UnprotectUserSecret(std::span<const uint8_t> value, std::string& secret)
{
    secret.clear();
    if (value.size() != 1 + kUserSecretImage || value[0] != kUserSecretVersion)
        return false;
    std::string plain;
    bool ended = false;
    for (size_t i = 0; i < kUserSecretImage; ++i) {
        const uint8_t b = static_cast<uint8_t>(RotateRight(value[1 + i], static_cast<unsigned>(i + 1)) ^ Mask(i));
        if (ended) {
            if (b != 0)
                return false; // padding must stay zero
        } else if (b == 0) {
            ended = true;
        } else {
            plain += static_cast<char>(b);
        }
    }
    // Without a zero byte the text has no end; secret stays empty, as on every refusal.
    if (!ended)
        return false;
    secret = std::move(plain);
    return true;
}

} // namespace kvn
