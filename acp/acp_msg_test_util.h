#pragma once
// Helpers of the message tests: literal bytes and a heap message released at
// the end of its scope.
#include "acp/acp_buf.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
    return std::vector<uint8_t>(list.begin(), list.end());
}

struct HeapMessage {
    CAcpBuf* msg;
    HeapMessage(CAcpBuf* m) : msg(m) {}
    HeapMessage(const HeapMessage&) = delete;
    HeapMessage& operator=(const HeapMessage&) = delete;
    ~HeapMessage()
    {
        if (msg)
            msg->Release();
    }
};
