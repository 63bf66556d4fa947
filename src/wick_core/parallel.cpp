#include "wick_core/parallel.hpp"

#include <algorithm>
#include <chrono>

#include "wick_core/retry.hpp"

namespace wick_core::parallel {

namespace {

constexpr std::chrono::milliseconds POLL{50};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Error exceeded() { return Error("Remote file exceeded its expected size"); }

// For a reader that cannot take data the lane placed itself.
Error placed_refused() { return io_error(IoKind::other, "Unexpected data placed by the lane"); }

// One lane thread, from entering the group to dropping the pipe of its last
// file.
void run_lane(detail::Group& group, i18n::Language language, const channel::Sender<Event>& events,
              detail::Queue& queue, std::size_t first, const detail::Work& work) noexcept {
    try {
        auto scope = group.handle.enter();
        i18n::with_language(language, [&] {
            // A send that finds the writer gone is ignored.
            auto transfers = transfer::observe(
                [&events](const transfer::Event& event) { events.send(Event{Event::Transfer{event}}); });
            auto retries = retry::observe([&events](std::string_view label, unsigned attempt) {
                events.send(Event{Event::Retry{std::string(label), attempt}});
            });
            const std::size_t count = queue.senders.size();
            for (std::size_t index = first; index < count; index = queue.next.fetch_add(1)) {
                Pipe pipe(std::move(queue.senders[index]));
                std::optional<Error> failure;
                try {
                    if (group.handle.requested()) throw cancel::cancelled();
                    work(index, pipe);
                } catch (...) {
                    failure = current_error();
                }
                // The failure is recorded before the pipe goes, closing the
                // file's channel: the writer that finds it closed then sees
                // the stop, not a short file.
                if (failure) {
                    group.fail(std::move(*failure));
                    return;
                }
            }
            // The observers, the language and the previous handle are
            // restored on the way out.
        });
    } catch (...) {
        // Nothing may escape a thread; a failure to record the failure can
        // only be an exhausted allocator, and the writer notices the closed
        // channel.
    }
}

}  // namespace

void forward_events(Events& events) {
    Event event;
    while (events.try_recv(event) == channel::RecvStatus::value) {
        std::visit(Overloaded{
                       [](const Event::Transfer& notice) { transfer::emit(notice.event); },
                       [](const Event::Retry& notice) { retry::emit_attempt(notice.label, notice.attempt); },
                   },
                   event.value);
    }
}

void Pipe::send(Frame frame) {
    if (cancel::stop_requested()) throw cancel::cancelled_io();
    if (!sender_.send(std::move(frame))) throw io_error(IoKind::broken_pipe, "broken pipe");
}

void Pipe::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto chunk = bytes.first(std::min(bytes.size(), MAX_CHUNK));
        for (;;) {
            try {
                send(Frame{Frame::Data{std::vector<std::uint8_t>(chunk.begin(), chunk.end())}});
                break;
            } catch (const Error& error) {
                const IoError* io = io_cause(error);
                if (!io || io->kind() != IoKind::interrupted) throw;
            }
        }
        bytes = bytes.subspan(chunk.size());
    }
}

Frame FileStream::receive() {
    for (;;) {
        forward_events(events_);
        if (cancel::stop_requested() || group_.requested()) throw cancel::cancelled();
        Frame frame;
        switch (frames_.recv_for(POLL, frame)) {
            case channel::RecvStatus::value:
                return frame;
            case channel::RecvStatus::timeout:
                continue;
            case channel::RecvStatus::disconnected:
                // A lane that a stop ended while this wait was under way
                // closes its channel too: that is the stop, not a short file.
                if (cancel::stop_requested() || group_.requested()) throw cancel::cancelled();
                throw Error("receiving on a closed channel").context("Remote file stream ended prematurely");
        }
    }
}

std::uint64_t FileStream::receive_metadata() {
    Frame frame = receive();
    if (auto* metadata = std::get_if<Frame::Metadata>(&frame.value)) return metadata->modified;
    throw Error("Missing remote file metadata");
}

bool FileStream::fill() {
    if (held_) return false;
    if (cancel::stop_requested() || group_.requested()) throw cancel::cancelled_io();
    while (position_ == chunk_.size() && placed_ == 0) {
        Frame frame;
        try {
            frame = receive();
        } catch (Error& error) {
            throw io_error(IoKind::other, std::move(error));
        }
        if (std::holds_alternative<Frame::Metadata>(frame.value))
            throw io_error(IoKind::other, "Unexpected remote file metadata");
        if (std::holds_alternative<Frame::Digest>(frame.value)) {
            held_ = std::move(frame);
            return false;
        }
        if (auto* placed = std::get_if<Frame::Placed>(&frame.value)) {
            placed_ = placed->bytes;
            continue;
        }
        // An empty chunk carries nothing; it must not read as the end.
        chunk_ = std::move(std::get<Frame::Data>(frame.value).bytes);
        position_ = 0;
    }
    return true;
}

std::size_t FileStream::read(io::MutableBytes buffer) {
    if (buffer.empty() || !fill()) return 0;
    if (placed_ > 0) throw placed_refused();
    const std::size_t count = std::min(buffer.size(), chunk_.size() - position_);
    std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
    position_ += count;
    return count;
}

io::Bytes FileStream::read_view(io::MutableBytes scratch) {
    if (scratch.empty() || !fill()) return {};
    if (placed_ > 0) throw placed_refused();
    const std::size_t count = std::min(scratch.size(), chunk_.size() - position_);
    const io::Bytes lent(chunk_.data() + position_, count);
    position_ += count;
    return lent;
}

FileStream::Piece FileStream::next_piece(std::size_t most) {
    if (most == 0 || !fill()) return {};
    if (placed_ > 0) return Piece{{}, std::exchange(placed_, 0)};
    const std::size_t count = std::min(most, chunk_.size() - position_);
    const io::Bytes lent(chunk_.data() + position_, count);
    position_ += count;
    return Piece{lent, 0};
}

std::string FileStream::finish() {
    if (position_ < chunk_.size() || placed_ > 0) throw exceeded();
    if (held_) return std::move(std::get<Frame::Digest>(held_->value).sha256);
    Frame frame = receive();
    if (auto* digest = std::get_if<Frame::Digest>(&frame.value)) return std::move(digest->sha256);
    throw exceeded();
}

namespace detail {

void Group::fail(Error error) {
    std::lock_guard lock(mutex);
    if (handle.requested()) return;
    first_error = std::move(error);
    handle.request();
}

void Group::stop() {
    std::lock_guard lock(mutex);
    handle.request();
}

Threads::~Threads() {
    receivers_.clear();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

void Threads::start(Group& group, i18n::Language language, const channel::Sender<Event>& events, Queue& queue,
                    std::size_t first, Work work) {
    threads_.emplace_back([&group, language, events, &queue, first, work = std::move(work)]() mutable {
        run_lane(group, language, events, queue, first, work);
    });
}

}  // namespace detail

}  // namespace wick_core::parallel
