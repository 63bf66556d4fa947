/*
 * Creates the extra connections of a parallel download and runs one file through them.
 * download_lanes decides whether lanes make sense and builds them unconnected; the first download
 * on a lane signs it in through source. A download sends the modification time and then the bytes
 * down the pipe while hashing them, and checks the file only afterwards, so a thrown error is what
 * tells the receiver's side that bytes already sent do not count.
 */
#include "wick_core/sftp/lanes.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/parallel.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::source {

namespace {

// The bytes handed to the pipe at a time.
constexpr std::size_t COPY_STEP = 8192;

}  // namespace

SftpLane::SftpLane(SourceConfig config, SecretString secret, std::string root)
    : config_(std::move(config)), secret_(std::move(secret)), root_(std::move(root)) {}
SftpLane::SftpLane(SftpLane&&) noexcept = default;
SftpLane& SftpLane::operator=(SftpLane&&) noexcept = default;
SftpLane::~SftpLane() = default;

SftpRemoteSource& SftpLane::source() {
    if (!connected_) {
        std::shared_ptr<SftpRemoteSource> fresh = connect_backup(config_, secret_.view());
        // The connection is stored only after the root matched, so a refused one is dropped and
        // the next call connects afresh.
        if (fresh->root() != root_) throw root_changed();
        connected_ = std::move(fresh);
    }
    connected_->watch_cancellation();
    return *connected_;
}

std::string SftpLane::download(const Item& item, std::string_view archive_path, std::uint64_t index,
                               std::uint64_t count, parallel::Pipe& pipe, const Placement*) {
    SftpRemoteSource& own = source();
    auto transfer = transfer::Transfer::start(download_phase(), std::string(archive_path), item.size, index, count);
    std::unique_ptr<io::Source> reader;
    try {
        reader = own.open_reader(item);
    } catch (Error& error) {
        throw std::move(error.context(could_not_open(archive_path)));
    }
    Sha256 hash;
    std::uint64_t bytes = 0;
    const auto read = [&](std::span<std::uint8_t> buffer) {
        if (cancel::stop_requested()) throw cancel::cancelled_io();
        const std::size_t n = reader->read(buffer);
        hash.update(buffer.data(), n);
        bytes += n;
        transfer.advance(bytes);
        return n;
    };
    // Sent only once the file is open, so a failed open leaves the pipe untouched.
    pipe.send(parallel::Frame{parallel::Frame::Metadata{item.modified}});
    try {
        std::vector<std::uint8_t> buffer(COPY_STEP);
        std::uint64_t left = item.size;
        while (left > 0) {
            // Capped by what is left: a listed size of 10000 is read as at most 8192 and then 1808
            // bytes, and growth past the listed size is not copied.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
            std::size_t n = read(std::span<std::uint8_t>(buffer.data(), want));
            if (n == 0) break;
            pipe.write_all(std::span<const std::uint8_t>(buffer.data(), n));
            left -= n;
        }
    } catch (Error& error) {
        throw std::move(error.context(could_not_copy(archive_path)));
    }
    if (bytes != item.size) throw shrank_while_reading(archive_path);
    // The digest is taken before the one-byte probe below, so the probe cannot enter it.
    // matches_after_read comes last because it may read the whole file again.
    const std::array<std::uint8_t, 32> digest = hash.finish();
    std::uint8_t extra[1];
    if (read(extra) != 0 || !own.matches_after_read(item, digest)) throw changed_while_reading(archive_path);
    transfer.complete();
    return to_hex(digest);
}

std::vector<SftpLane> make_lanes(const SftpRemoteSource& source, std::size_t count) {
    std::vector<SftpLane> lanes;
    lanes.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        lanes.emplace_back(source.config(), SecretString(source.secret()), source.root());
    return lanes;
}

Lanes download_lanes(const SftpRemoteSource& source) {
    const SourceConfig& config = source.config();
    if (config.auth.method == "key") {
        // Lanes sign in with the key file again; without one they could not.
        struct stat st {};
        if (::stat(config.auth.private_key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    }
    if (config.parallel_downloads <= 1) return {};
    Lanes group;
    // Nothing connects here. Each lane moves into its own heap object because the group holds its
    // lanes by pointer.
    for (SftpLane& lane : make_lanes(source, static_cast<std::size_t>(config.parallel_downloads)))
        group.lanes.push_back(std::make_unique<SftpLane>(std::move(lane)));
    return group;
}

}  // namespace wick_core::source
