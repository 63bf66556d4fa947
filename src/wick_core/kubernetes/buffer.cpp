/*
 * Holds bytes in one heap block that is zeroed before it is freed, and lets a source or the JSON
 * serializer write straight into it. Both routes get their room from reserve_more: append copies
 * and counts in one step, while read_up_to reserves, reads and then commits what arrived.
 */
#include "wick_core/kubernetes/buffer.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace wick_core::kubernetes {

namespace {

// The serializer's output, straight into the buffer.
class BufferOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit BufferOutput(ZeroingBuffer& out) : out_(out) {}
    void write_character(char c) override { out_.append(&c, 1); }
    void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

private:
    ZeroingBuffer& out_;
};

}  // namespace

ZeroingBuffer::ZeroingBuffer(std::size_t capacity) {
    if (capacity > 0) {
        data_ = std::make_unique<char[]>(capacity);
        capacity_ = capacity;
    }
}

ZeroingBuffer::~ZeroingBuffer() { release(); }

// The counts are zeroed along with the pointer; a moved-from buffer that kept its old capacity
// would hand out room in a null block.
ZeroingBuffer::ZeroingBuffer(ZeroingBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ZeroingBuffer& ZeroingBuffer::operator=(ZeroingBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void ZeroingBuffer::release() noexcept {
    // Covers the whole capacity, since bytes past size_ may have been written but not committed.
    if (data_) sodium_memzero(data_.get(), capacity_);
    data_.reset();
    size_ = capacity_ = 0;
}

void ZeroingBuffer::clear() noexcept {
    if (data_) sodium_memzero(data_.get(), size_);
    size_ = 0;
}

char* ZeroingBuffer::reserve_more(std::size_t size) {
    if (capacity_ - size_ < size) {
        // A full block of 128 asked for 1 more byte grows to max(256, 129, 128) = 256. Growth
        // moves the content, so earlier views and reserved pointers no longer hold.
        std::size_t capacity = std::max({capacity_ * 2, size_ + size, std::size_t{128}});
        auto data = std::make_unique<char[]>(capacity);
        if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
        if (data_) sodium_memzero(data_.get(), capacity_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

void ZeroingBuffer::append(const void* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(reserve_more(size), data, size);
    size_ += size;
}

void read_up_to(io::Source& source, ZeroingBuffer& out, std::size_t limit) {
    while (out.size() < limit) {
        // The limit counts what `out` already held. From empty with a limit of 100,000, full reads
        // ask for 65,536 and then 34,464 bytes; a short read just goes round again.
        std::size_t want = std::min<std::size_t>(limit - out.size(), 65'536);
        char* at = out.reserve_more(want);
        std::size_t n = source.read(io::MutableBytes(reinterpret_cast<std::uint8_t*>(at), want));
        if (n == 0) return;
        out.commit(n);
    }
}

void write_compact(const nlohmann::json& value, ZeroingBuffer& out) {
    // Writing through the adapter avoids dump()'s std::string, which would not be wiped. Strict
    // handling throws on invalid UTF-8, and `out` may then hold part of the text.
    nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<BufferOutput>(out), ' ',
                                                            nlohmann::json::error_handler_t::strict);
    serializer.dump(value, false, false, 0);
}

}  // namespace wick_core::kubernetes
