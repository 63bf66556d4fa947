#include "wick_core/kubernetes/cluster.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/fd.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/process.hpp"

namespace wick_core::kubernetes {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL = std::chrono::milliseconds(30);

bool regular_file_at(const std::string& path) {
    struct stat info {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether the UTF-8 context is usable: something besides white space, and no
// C0 or C1 control character (C1 is U+0080..U+009F, encoded 0xC2 0x80..0x9F).
bool usable_context(std::string_view context) {
    bool visible = false;
    for (std::size_t i = 0; i < context.size(); ++i) {
        const auto byte = static_cast<unsigned char>(context[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        if (byte == 0xc2 && i + 1 < context.size()) {
            const auto next = static_cast<unsigned char>(context[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
        if (byte != ' ') visible = true;
    }
    return visible;
}

// Drains kubectl's output and its error stream on a thread of its own. It
// waits on both pipes and on a wake-up pipe together, so that the request can
// tell it to stop and join it even while a descendant of kubectl keeps the
// output open. Of the error stream only the start is kept: it tells a group
// the server cannot serve right now from any other failure.
class Reader {
public:
    Reader(int output, int errors) : output_(output), errors_(errors) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno);
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            throw Error("Kubernetes response reader could not be started");
        }
    }
    ~Reader() { stop(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Waits up to `most` for the thread to finish; true once it has.
    bool wait_finished(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, most, [&] { return finished(); });
    }

    // Wakes the thread and joins it; what it read is wiped with the buffer.
    void stop() noexcept {
        if (!thread_.joinable()) return;
        const char byte = 0;
        while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

    // Joins the finished thread and hands its outcome over.
    ZeroingBuffer take() {
        thread_.join();
        if (faulted_) throw Error("Kubernetes response reader failed");
        if (failure_) throw *failure_;
        return std::move(buffer_);
    }
    // The start of kubectl's error stream; only after `take`.
    const std::string& errors() const { return errors_kept_; }

private:
    void run() noexcept {
        try {
            read_all();
        } catch (const Error& error) {
            failure_ = error;
        } catch (...) {
            faulted_ = true;
        }
        output_.reset();
        errors_.reset();
        std::lock_guard lock(mutex_);
        finished_.store(true, std::memory_order_release);
        ended_.notify_all();
    }

    // Once the output has ended, kubectl has written all it will say; the
    // error stream is then only read as far as it is ready, so that a
    // descendant holding it open cannot hold up the request.
    void read_all() {
        constexpr std::size_t LIMIT = MAX_REPLY + 1;
        while (buffer_.size() < LIMIT && (output_.get() >= 0 || errors_.get() >= 0)) {
            pollfd fds[3] = {{output_.get(), POLLIN, 0}, {errors_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 3, output_.get() >= 0 ? -1 : 0);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw os_error(errno);
            }
            if (ready == 0 || fds[2].revents != 0) return;  // drained, or told to stop
            if (fds[1].revents != 0) {
                char piece[4096];
                const std::size_t n = process::read_some(errors_.get(), piece, sizeof piece);
                if (n == 0) errors_.reset();
                errors_kept_.append(piece, std::min(n, MAX_ERRORS - std::min(MAX_ERRORS, errors_kept_.size())));
            }
            if (fds[0].revents == 0) continue;
            const std::size_t want = std::min<std::size_t>(LIMIT - buffer_.size(), 1 << 20);
            char* at = buffer_.reserve_more(want);
            const std::size_t n = process::read_some(output_.get(), at, want);
            if (n == 0) output_.reset();
            buffer_.commit(n);
        }
    }

    static constexpr std::size_t MAX_ERRORS = 4096;
    Fd output_, errors_;
    Fd wake_read_, wake_write_;
    ZeroingBuffer buffer_;
    std::string errors_kept_;
    std::optional<Error> failure_;
    bool faulted_ = false;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::thread thread_;
};

// kubectl's report of an answer 503 ("the server is currently unable to
// handle the request"), whatever body the server sent with it.
constexpr std::string_view UNAVAILABLE = "Error from server (ServiceUnavailable)";

// The label of a request: the path without its query.
std::string_view label_of(std::string_view path) { return path.substr(0, path.find('?')); }

// Throws the stop error or the time-out once either applies.
void check_limits(Clock::time_point start, std::chrono::milliseconds deadline, std::string_view label) {
    cancel::check();
    if (Clock::now() - start >= deadline) throw Error(fmt::format("Kubernetes API timeout: {}", label));
}

}  // namespace

Cluster::Cluster(const source::SourceConfig& config)
    : kubeconfig_(config.root), context_(config.username), program_(config.host) {
    if (!regular_file_at(kubeconfig_))
        throw Error("Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path");
    if (!usable_context(context_)) throw Error("Укажите имя контекста Kubernetes / Enter a Kubernetes context");
    if (!program_.empty()) {
        if (!regular_file_at(program_))
            throw Error("Укажите абсолютный путь к kubectl / Select an absolute kubectl path");
        return;
    }
    program_ = "kubectl";
    for (std::string_view place : platform::kubectl_places()) {
        if (regular_file_at(std::string(place))) {
            program_ = place;
            break;
        }
    }
}

ZeroingBuffer Cluster::fetch(std::string_view path, std::chrono::milliseconds deadline) const {
    const std::string_view label = label_of(path);
    process::Command command = process::Command::inherit(program_);
    command.arguments = {"--kubeconfig=" + kubeconfig_, "--context=" + context_, "--request-timeout=30s", "get",
                         "--raw", std::string(path)};
    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn(command, {false, true, true}));
    } catch (Error& error) {
        throw std::move(error).context("Не удалось запустить kubectl / Could not start kubectl");
    }
    const Clock::time_point start = Clock::now();
    std::optional<Reader> reader;
    std::optional<process::ExitStatus> status;
    try {
        const int output = child->take_output();
        reader.emplace(output, child->take_errors());
        // The output ends as kubectl exits, so the wait is for the reader,
        // with the child looked at in short steps for a while once it has
        // finished (a kubectl that closed its output and runs on gets the
        // usual poll).
        for (int short_steps = 50;;) {
            check_limits(start, deadline, label);
            if (!status) status = child->try_wait();
            if (status && reader->finished()) break;
            if (!reader->wait_finished(POLL)) continue;
            if (!status) status = child->try_wait();
            if (!status)
                std::this_thread::sleep_for(short_steps-- > 0 ? std::chrono::milliseconds(1) : POLL);
        }
    } catch (...) {
        // Whatever kubectl started goes with it, so that the pipe closes;
        // then the reader is told to stop and joined.
        child->kill_descendants();
        child.reset();
        reader.reset();
        throw;
    }
    ZeroingBuffer reply = reader->take();
    if (reply.size() > MAX_REPLY) throw Error(fmt::format("Kubernetes response size limit exceeded: {}", label));
    if (!status->success()) {
        if (reader->errors().find(UNAVAILABLE) != std::string::npos)
            throw Error::make<ServiceUnavailable>(std::string(label));
        throw Error(fmt::format("Kubernetes API request failed: {}", label));
    }
    return reply;
}

std::string ServiceUnavailable::message() const { return fmt::format("Kubernetes API request failed: {}", label_); }

void validate(const source::SourceConfig& config) { Cluster cluster(config); }

}  // namespace wick_core::kubernetes
