// Byte sinks and sources shared by the engine's streaming code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wick_core::io {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline Bytes as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes every byte it is given, or throws.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Bytes data) = 0;
    void write(std::string_view text) { write(as_bytes(text)); }
    // Goes past `count` bytes that someone else has written where the sink
    // stands, as if they had been written here; false, having done nothing,
    // for a sink that cannot.
    virtual bool pass(std::uint64_t count) {
        (void)count;
        return false;
    }
};

// Gives the number of bytes placed into `buffer` (at least one when `buffer`
// is not empty), 0 at the end; throws on failure.
class Source {
public:
    virtual ~Source() = default;
    virtual std::size_t read(MutableBytes buffer) = 0;

    // The next bytes, placed into `scratch` or held in storage of the
    // source's own that stays valid and unchanged until the next call on this
    // source; empty at the end. Sources that keep their own buffers override
    // it to spare the caller a copy.
    virtual Bytes read_view(MutableBytes scratch) { return scratch.first(read(scratch)); }

    // Passes over up to `count` bytes and returns how many it passed (fewer
    // only at the end). Sources that can seek override it; this one reads and
    // drops.
    virtual std::uint64_t discard(std::uint64_t count) {
        std::uint8_t buffer[8192];
        std::uint64_t done = 0;
        while (done < count) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, count - done));
            std::size_t n = read(MutableBytes(buffer, want));
            if (n == 0) break;
            done += n;
        }
        return done;
    }
};

// A source that yields at most `limit` bytes of another.
class Limited final : public Source {
public:
    Limited(Source& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
    std::size_t read(MutableBytes buffer) override {
        if (left_ == 0 || buffer.empty()) return 0;
        if (buffer.size() > left_) buffer = buffer.first(static_cast<std::size_t>(left_));
        std::size_t n = inner_.read(buffer);
        left_ -= n;
        return n;
    }
    std::uint64_t left() const { return left_; }

private:
    Source& inner_;
    std::uint64_t left_;
};

// A source that reads another through a buffer of its own, so that callers
// reading a few bytes at a time (a header parser, say) make few reads of the
// inner source.
class Buffered final : public Source {
public:
    explicit Buffered(Source& inner, std::size_t capacity = 8192) : inner_(inner), buffer_(capacity) {}
    std::size_t read(MutableBytes buffer) override {
        if (buffer.empty()) return 0;
        if (at_ == filled_) {
            // A large read bypasses the buffer.
            if (buffer.size() >= buffer_.size()) return inner_.read(buffer);
            at_ = 0;
            filled_ = inner_.read(MutableBytes(buffer_.data(), buffer_.size()));
            if (filled_ == 0) return 0;
        }
        std::size_t n = std::min(buffer.size(), filled_ - at_);
        std::copy_n(buffer_.data() + at_, n, buffer.data());
        at_ += n;
        return n;
    }

private:
    Source& inner_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0, filled_ = 0;
};

// A sink that appends to a string.
class StringSink final : public Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    using Sink::write;
    void write(Bytes data) override { out_.append(reinterpret_cast<const char*>(data.data()), data.size()); }

private:
    std::string& out_;
};

// A source over bytes in memory (not owned).
class MemorySource final : public Source {
public:
    explicit MemorySource(Bytes data) : data_(data) {}
    explicit MemorySource(std::string_view data) : data_(as_bytes(data)) {}
    std::size_t read(MutableBytes buffer) override {
        std::size_t n = std::min(buffer.size(), data_.size());
        std::copy_n(data_.begin(), n, buffer.begin());
        data_ = data_.subspan(n);
        return n;
    }

private:
    Bytes data_;
};

// Reads until `buffer` is full or the source ends; returns the count.
inline std::size_t read_full(Source& source, MutableBytes buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::size_t n = source.read(buffer.subspan(done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

}  // namespace wick_core::io
