// The connected FTP backup source: opened once with its canonical root,
// listed recursively within a budget, asked whether a file still has its
// size, and read file by file through `FileDownload` (download.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/ftp/download.hpp"
#include "wick_core/io.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::ftp {

class Lane;

class FtpRemoteSource {
public:
    // `connect` by name, PWD (30 s): the canonical root.
    static std::unique_ptr<FtpRemoteSource> open(const source::SourceConfig& config, std::string_view secret);
    ~FtpRemoteSource();

    const std::string& root() const { return root_; }
    const source::SourceConfig& config() const { return config_; }

    // The whole tree (items with time 0, then the skipped paths) within a
    // fresh budget and 600 s; uses the listing connection, or a new one.
    source::Listing list();
    // SIZE (and MDTM for an item with a time) on a connection of its own.
    bool unchanged(const source::Item& item);
    // A reader owning its own connection; the transfer must end within 4 h.
    std::unique_ptr<io::Source> read(const source::Item& item);
    // One lane per parallel download, at most one per file; the first takes
    // the listing connection ("Missing FTP listing connection" when there is
    // none), the others sign in now, all at once. Servers limit the
    // connections from one address (a 421 at sign-in): lanes refused so are
    // given up, and the backup goes on with the lanes that signed in; any
    // other failure of a sign-in is thrown, the first lane's first.
    std::vector<Lane> lanes(std::size_t files = SIZE_MAX);
    // Once per source, after `lanes` gave up lanes: the job-log note saying so.
    std::optional<std::string> take_lane_notice();

private:
    FtpRemoteSource(source::SourceConfig config, SecretString secret, std::string root, FtpConnection listing);
    source::SourceConfig config_;
    SecretString secret_;
    std::string root_;
    std::optional<FtpConnection> listing_;
    bool borrowed_ = false;
    std::optional<std::string> lane_notice_;
    bool lanes_limited_ = false;
};

}  // namespace wick_core::ftp
