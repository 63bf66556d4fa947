// SFTP download lanes: extra connections of a backup, each signed in on
// first use with the source's description and secret, that download files
// while the writer takes earlier ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/source/item_source.hpp"
#include "wick_core/sftp/sftp.hpp"

namespace wick_core::source {

// One extra SFTP connection of a parallel download lane, connected on first
// use. Used by one thread at a time. Movable.
class SftpLane final : public Lane {
public:
    SftpLane(SourceConfig config, SecretString secret, std::string root);
    SftpLane(SftpLane&&) noexcept;
    SftpLane& operator=(SftpLane&&) noexcept;
    ~SftpLane() override;

    // The lane's own connected source. The first call connects it and
    // refuses a root that resolves elsewhere ("The SFTP root changed after
    // reconnecting"); every call ties its socket to the calling thread's
    // cancellation handle.
    SftpRemoteSource& source();

    // Reads the file on the lane's own connection and checks it as the
    // writer checks a file it reads itself: no fewer and no more bytes than
    // listed, and `matches_after_read` afterwards. Never places data.
    std::string download(const Item& item, std::string_view archive_path, std::uint64_t index, std::uint64_t count,
                         parallel::Pipe& pipe, const Placement* placement = nullptr) override;
    // The connection goes with the lane.
    void close() override {}

private:
    std::shared_ptr<SftpRemoteSource> connected_;
    SourceConfig config_;
    SecretString secret_;
    std::string root_;
};

// `count` unconnected lanes with copies of the source's description, secret
// and canonical root.
std::vector<SftpLane> make_lanes(const SftpRemoteSource& source, std::size_t count);

// The lanes of a backup: parallel_downloads of them when that is above 1,
// one file each per batch and only for batches of several files; none
// otherwise, and none when the source signs in with a key file that is not
// there to sign lanes in.
Lanes download_lanes(const SftpRemoteSource& source);

}  // namespace wick_core::source
