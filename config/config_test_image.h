#pragma once
// Helpers of the configuration tests: expected images built value by value,
// and storing and loading single objects.
#include "config/archive.h"
#include "config/server_config_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvn::test {

using Bytes = std::vector<uint8_t>;

// An image written value by value, with the class indexes an archive gives.
struct ExpectedImage {
    Bytes b;
    ExpectedImage& U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    ExpectedImage& U16(uint16_t v)
    {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    ExpectedImage& Str(const std::string& s) // texts shorter than 255 bytes
    {
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    ExpectedImage& Flag(bool v) { return U32(v ? 1 : 0); }
    ExpectedImage& NewClass(const std::string& name, uint16_t schema)
    {
        U16(0xFFFF).U16(schema).U16(static_cast<uint16_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        return *this;
    }
    ExpectedImage& ClassTag(uint16_t index) { return U16(0x8000 | index); }
    ExpectedImage& Null() { return U16(0); }
};

inline Bytes StoreObject(const CObject& object)
{
    CArchive ar;
    ar.WriteObject(&object);
    return ar.TakeImage();
}

// Reads one object of T from a plain image with the server and user classes.
template <class T>
std::unique_ptr<T> LoadObject(const Bytes& image)
{
    static const CClassRegistry registry = [] {
        CClassRegistry r;
        AddServerConfigClasses(r);
        AddUserConfigClasses(r);
        return r;
    }();
    CArchive ar(image, registry, "test.dat");
    auto object = ar.ReadObject<T>();
    EXPECT_EQ(ar.BytesLeft(), 0u);
    return object;
}

// The archive cause of loading a T from the image; none when it loads.
template <class T>
CArchiveException::Cause CauseOfLoading(const Bytes& image)
{
    try {
        LoadObject<T>(image);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return CArchiveException::none;
}

inline void PutU32(Bytes& image, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        image.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace kvn::test
