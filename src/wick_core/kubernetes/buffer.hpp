// Buffers for cluster replies, object texts and decrypted indexes: every byte
// they ever held is overwritten with zeros before the memory goes back, also
// when they grow (the old block is wiped before it is freed).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wick_core/io.hpp"

namespace wick_core::kubernetes {

class ZeroingBuffer {
public:
    explicit ZeroingBuffer(std::size_t capacity = 0);
    ~ZeroingBuffer();
    ZeroingBuffer(ZeroingBuffer&& other) noexcept;
    ZeroingBuffer& operator=(ZeroingBuffer&& other) noexcept;
    ZeroingBuffer(const ZeroingBuffer&) = delete;
    ZeroingBuffer& operator=(const ZeroingBuffer&) = delete;

    void append(const void* data, std::size_t size);
    void append(std::string_view text) { append(text.data(), text.size()); }
    // Room for at least `size` more bytes at the end; `commit` then counts
    // the bytes written there.
    char* reserve_more(std::size_t size);
    void commit(std::size_t size) { size_ += size; }
    // Wipes the content and keeps the memory.
    void clear() noexcept;

    std::string_view view() const { return {data_.get(), size_}; }
    io::Bytes bytes() const { return io::as_bytes(view()); }
    std::size_t size() const { return size_; }

private:
    void release() noexcept;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Reads `source` into `out` until it ends or `out` holds `limit` bytes.
void read_up_to(io::Source& source, ZeroingBuffer& out, std::size_t limit);

// The compact JSON text of `value` appended to `out`: no spaces, keys in
// ascending byte order (the order the value keeps them in), only the quotation
// mark, the backslash and control characters escaped.
void write_compact(const nlohmann::json& value, ZeroingBuffer& out);

}  // namespace wick_core::kubernetes
