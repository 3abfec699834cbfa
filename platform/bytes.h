#pragma once
// Little-endian byte writer and reader for wire and file formats. Formats are
// written field by field, never by copying a struct's memory.
//
// ByteReader's error sticks: once a read runs past the end every later read
// yields 0 and ok() stays false, so a decoder can read a whole record and
// check once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

class ByteWriter {
public:
    void u8(uint8_t v) { m_buf.push_back(v); }
    void u16le(uint16_t v)
    {
        m_buf.push_back(static_cast<uint8_t>(v));
        m_buf.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32le(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64le(uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            m_buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void f64le(double v);
    void bytes(std::span<const uint8_t> b) { m_buf.insert(m_buf.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { m_buf.insert(m_buf.end(), s.begin(), s.end()); }
    // A text in a fixed field: cut to the width, zero-padded to it.
    void fixedText(std::string_view s, size_t width);
    void zeros(size_t n) { m_buf.insert(m_buf.end(), n, 0); }
    // Overwrites a 32-bit value already written (a length known only later).
    void patchU32le(size_t offset, uint32_t v);

    size_t size() const { return m_buf.size(); }
    const std::vector<uint8_t>& data() const { return m_buf; }
    std::vector<uint8_t> take() { return std::move(m_buf); }

private:
    std::vector<uint8_t> m_buf;
};

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}

    uint8_t u8();
    uint16_t u16le();
    uint32_t u32le();
    uint64_t u64le();
    double f64le();
    // Takes n bytes; an empty span (and the error) when fewer remain.
    std::span<const uint8_t> bytes(size_t n);
    std::string text(size_t n);
    // A fixed-width text field: the bytes up to the first NUL, at most width.
    std::string fixedText(size_t width);
    void skip(size_t n) { bytes(n); }

    bool ok() const { return !m_failed; }
    size_t remaining() const { return m_data.size() - m_pos; }
    size_t position() const { return m_pos; }

private:
    bool need(size_t n);

    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
    bool m_failed = false;
};

} // namespace kvn
