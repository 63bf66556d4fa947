/*
 * Streams the files of an SFTP backup to a visitor and prepares further connections to the same
 * server. visit_sftp_backup takes either a plain SFTP source or a bundle of a database dump and an
 * SFTP site. The lanes made by make_lanes start unconnected; each opens its own connection at the
 * first call of source and keeps it for later calls.
 */
#include "wick_core/live/sftp_lanes.hpp"

#include <algorithm>
#include <utility>

#include "wick_core/error.hpp"

namespace wick_core::source {

Source into_backup_source(SftpSession session, std::string_view root) {
    return Source(Source::Sftp{std::move(session).into_remote(root)});
}

Source into_configured_backup_source(SftpSession session, const SourceConfig& config) {
    return Source(Source::Sftp{std::move(session).into_configured_remote(config)});
}

// ---- The streamed walk -------------------------------------------------------------

void visit_sftp_backup(Source& source, const RemoteVisitor& visitor) {
    if (auto* sftp = std::get_if<Source::Sftp>(&source.value())) return sftp->remote->visit_files(visitor);
    auto* bundle = std::get_if<Source::Bundle>(&source.value());
    auto* site = bundle && bundle->site ? std::get_if<Source::Sftp>(&bundle->site->value()) : nullptr;
    if (!site) throw Error("Expected an SFTP source");

    // The dump lies in a local folder, so a temporary local source lists it. Its entries are
    // visited before those of the site.
    Listing database = Source(Source::Local{bundle->dump->folder.path()}).list();
    const auto file_name = [](std::string_view path) {
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    const std::string_view dump_name = file_name(bundle->dump->summary.path);
    // Brings the dump file itself to the front and keeps the others in listing order: a.txt,
    // dump.sql, b.txt becomes dump.sql, a.txt, b.txt when the summary names dump.sql.
    std::stable_partition(database.items.begin(), database.items.end(),
                          [&](const Item& item) { return file_name(item.path) == dump_name; });
    for (const Item& item : database.items)
        visitor(RemoteEntry{RemoteEntry::File{Item{"database/" + item.path, item.size, item.modified}}});
    for (const std::string& path : database.skipped) visitor(RemoteEntry{RemoteEntry::Skipped{"database/" + path}});
    site->remote->visit_files(visitor, "site");
}

// ---- Lanes -------------------------------------------------------------------------

SftpLane::SftpLane(SourceConfig config, SecretString secret, std::string root)
    : config_(std::move(config)), secret_(std::move(secret)), root_(std::move(root)) {}
SftpLane::SftpLane(SftpLane&&) noexcept = default;
SftpLane& SftpLane::operator=(SftpLane&&) noexcept = default;
SftpLane::~SftpLane() = default;

Source& SftpLane::source() {
    if (!connected_) {
        Source fresh = Source::connect(config_, secret_);
        SftpRemoteSource* remote = fresh.sftp_source();
        // The new connection must arrive at the same root as the source the lane was made from, or
        // its files could belong to another tree. connected_ is set only after this test, so a
        // refused connection is dropped and the next call connects again.
        if (!remote || remote->root() != root_) throw root_changed();
        connected_ = std::make_unique<Source>(std::move(fresh));
    }
    // Done on each call, also for a connection that is already open.
    connected_->sftp_source()->watch_cancellation();
    return *connected_;
}

std::vector<SftpLane> make_lanes(const SftpRemoteSource& source, std::size_t count) {
    std::vector<SftpLane> lanes;
    lanes.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        lanes.emplace_back(source.config(), SecretString(source.secret()), source.root());
    return lanes;
}

}  // namespace wick_core::source
