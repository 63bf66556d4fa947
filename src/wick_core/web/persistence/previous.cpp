/*
 * Opens the archive of an earlier snapshot, checks that its HTTP report belongs to the same crawl,
 * and copies single bodies out of it. The open step settles the member prefix and the table of
 * reusable resources, and read_body later joins that prefix to the path of a resource. Sizes and
 * SHA-256 sums are compared after reading, so changed bytes end in an error.
 */
#include "wick_core/web/persistence/previous.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::web::persistence {

namespace {

constexpr std::size_t kBlock = 65536;

// Reads one member whole; its size was checked by the caller.
std::string read_member(const snapshot::HttpArchive& archive, const std::string& path) {
    snapshot::FileReader reader = archive.read(path);
    std::string out;
    std::vector<std::uint8_t> block(kBlock);
    while (std::size_t n = static_cast<io::Source&>(reader).read(block))
        out.append(reinterpret_cast<const char*>(block.data()), n);
    return out;
}

}  // namespace

Previous Previous::open(const PreviousSnapshot& snapshot, std::string_view start_url,
                        const std::optional<std::string>& auth_version) {
    snapshot::HttpArchive archive =
        snapshot::inspect_http_archive(snapshot.archive, snapshot.snapshot_id, snapshot.profile_id);
    const auto& entries = archive.layer().entries;
    // A project with a site and a database keeps the capture under "site/".
    std::string prefix;
    auto found = entries.find("http-report.json");
    if (found == entries.end()) {
        found = entries.find("site/http-report.json");
        prefix = "site/";
    }
    if (found == entries.end()) throw Error("Missing HTTP report");
    const snapshot::Location& location = found->second;
    // A report of exactly 33554432 bytes still passes. The check comes before read_member, which
    // gathers the whole member in memory.
    if (location.size > kMaxReportBytes) throw Error("HTTP report is too large");
    std::string text = read_member(archive, found->first);
    if (text.size() != location.size || sha256_hex(text) != location.sha256) throw Error("HTTP report changed");
    Report report = Report::parse(text);
    if (report.start_url != start_url || report.kind != "http_archive" || report.auth_version != auth_version)
        throw Error("HTTP archive has a different start URL");

    ArchiveMember looked_up;  // the answer of the latest lookup
    // Gives a pointer to looked_up, which the next successful lookup overwrites, so an answer
    // holds just until then. The lambda also refers to the archive's entries and to prefix, so
    // both are moved into the result after conditional_resources is done.
    MemberLookup member = [&](std::string_view path) -> const ArchiveMember* {
        auto entry = entries.find(prefix + std::string(path));
        if (entry == entries.end()) return nullptr;
        looked_up = ArchiveMember{entry->second.size, entry->second.sha256};
        return &looked_up;
    };
    auto reusable = conditional_resources(report, member);
    return Previous{std::move(archive), std::move(prefix), std::move(reusable)};
}

void Previous::read_body(const Resource& resource, const std::filesystem::path& destination) const {
    snapshot::FileReader reader = archive.read(prefix + resource.original_path);
    // The folder is needed for the free-space guard; without one nothing is created.
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty()) throw Error("Missing body directory");
    // O_EXCL makes the copy fail when the destination exists, so no earlier file is overwritten.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(errno, destination.string());
    storage::GuardedFile file(fd, parent);
    Sha256 digest;
    std::vector<std::uint8_t> block(kBlock);
    std::uint64_t count = 0;
    for (;;) {
        cancel::check();
        std::size_t n = static_cast<io::Source&>(reader).read(block);
        if (n == 0) break;
        digest.update(block.data(), n);
        file.write_all(block.data(), n);
        count += n;
    }
    file.sync_all();
    // Both tests must wait for the last block, so by the time they fail the wrong bytes are
    // already on disk.
    if (count != resource.bytes || digest.finish_hex() != resource.sha256)
        throw Error("HTTP archive resource changed");
}

}  // namespace wick_core::web::persistence
