#pragma once
// Helpers of the message tests: messages released at scope end, and images
// written word by word.
#include "acp/acp_buf.h"
#include "acp/acp_msg_fit.h"

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

struct AcpReleaser {
    void operator()(CAcpBuf* msg) const
    {
        if (msg)
            msg->Release();
    }
};

template <class T>
using AcpPtr = std::unique_ptr<T, AcpReleaser>;

// An image: the header, then what the caller writes.
inline kvn::ByteWriter AcpImageStart(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam)
{
    kvn::ByteWriter w;
    AcpHeader{msgid, cbLength, hAcp, lparam}.Write(w);
    return w;
}

// Literal bytes of an expected image.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
    return std::vector<uint8_t>(list.begin(), list.end());
}

inline std::string_view AcpAsText(std::span<const uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
