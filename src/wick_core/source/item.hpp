// What every listing of a file source produces: items (listed whole or met
// on a walk), the listing budget that bounds one remote listing, and the
// rules for archive member paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wick_core/clock.hpp"

namespace wick_core::source {

// One regular file found by a listing.
struct Item {
    // Relative to the source root, "/"-separated, valid UTF-8, accepted by
    // `validate_archive_path`.
    std::string path;
    std::uint64_t size = 0;
    // Whole seconds since the Unix epoch; 0 when the listing has no time.
    std::uint64_t modified = 0;

    friend bool operator==(const Item&, const Item&) = default;
};

// What a listing gives (local, SFTP, FTP): items sorted by `path_less`, and the paths left out
// (links, special files) in discovery order. `left_out` holds the files among
// the skipped ones that a restore could not create (see `leave_out_unrestorable`).
struct Listing {
    std::vector<Item> items;
    std::vector<std::string> skipped;
    std::vector<std::string> left_out;
};

// What a walk over a remote tree hands to its visitor, folder by folder.
struct RemoteEntry {
    struct File {
        Item item;
    };
    struct Skipped {
        std::string path;
    };
    // All files and skipped entries of the current folder were reported; the
    // entries of its subfolders follow.
    struct DirectoryDone {};
    std::variant<File, Skipped, DirectoryDone> value;
};

using RemoteVisitor = std::function<void(const RemoteEntry&)>;

inline constexpr std::uint64_t MAX_ENTRIES = 100000;
inline constexpr std::uint64_t MAX_SNAPSHOT_BYTES = 107374182400ull;  // 100 GiB
// Folder levels below a source root that a listing descends into.
inline constexpr int MAX_DEPTH = 64;

// The limits of one remote listing: entries and bytes of names that may
// still be charged, and when the listing times out. A plain value: a step
// that may be retried works on a copy that the caller keeps only when the
// step succeeds, so a failed attempt charges nothing.
struct ListingBudget {
    using Clock = clock::Clock;

    static constexpr std::uint64_t MAX_ENTRIES = 100000;
    static constexpr std::uint64_t MAX_BYTES = 32ull * 1024 * 1024;
    static constexpr std::uint64_t MAX_ENTRY_BYTES = 16384;
    static constexpr std::chrono::seconds TIME_LIMIT{600};

    std::uint64_t entries = MAX_ENTRIES;
    std::uint64_t bytes = MAX_BYTES;
    Clock::time_point deadline;

    // The start limits with the deadline 600 s from now (`clock::now`).
    ListingBudget() : ListingBudget(TIME_LIMIT) {}
    // The start limits with the deadline `time_limit` from now.
    explicit ListingBudget(Clock::duration time_limit) : deadline(clock::now() + time_limit) {}

    // Charges one entry whose name is `len` bytes long. Refuses (charging
    // nothing) a name above 16384 bytes, and a charge when no entry or fewer
    // than `len` bytes are left.
    void consume(std::uint64_t len);
    // Charges `len` bytes of a path prefix and no entry.
    void consume_path_prefix(std::uint64_t len);
    // The time left until the earlier of `until` and the budget's deadline.
    // Throws `cancel::Cancelled` when the thread's cancellation handle has a
    // stop request, and a transient I/O time-out when no time is left.
    Clock::duration remaining(Clock::time_point until) const;
};

// The rule every archive member path passes: no empty, "." or ".."
// component (so no leading, trailing or doubled "/"), no ":" or "\", no
// control character (U+0000-U+001F, U+007F-U+009F). The text must be UTF-8;
// it is checked by code points, never by single bytes.
void validate_archive_path(std::string_view path);

// A relative path in the platform's byte form as archive path text: valid
// UTF-8 that passes `validate_archive_path`.
std::string archive_relative(std::span<const std::uint8_t> path);
std::string archive_relative(std::string_view path);

// `archive_relative`, and no component may end in a space or a dot.
std::string portable_relative(std::span<const std::uint8_t> path);
std::string portable_relative(std::string_view path);

// What a restore can create: names of at most 255 bytes and paths of at
// most 4095 (the limits of the file systems restores are written to).
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_PATH_BYTES = 4095;

// Why a restore could not create a file at `path` on its own (a name or the
// whole path too long), in the thread's language; none when it could.
std::optional<std::string> unrestorable(std::string_view path);

// Takes out of `listing.items` every file a restore could not create: a name
// or path too long, or a file whose path is also the folder of another file
// (the folder's files are kept). Each is reported as skipped with its
// reason and added to `skipped` and `left_out`, in listing order.
void leave_out_unrestorable(Listing& listing);

// The sentence put before "No regular files found; empty snapshots are not
// published" when the source had files but every one was left out so.
std::string every_file_left_out();

// Listing order: component by component, each component by its bytes
// ("a/z" before "a b", which a plain comparison would put first).
bool path_less(std::string_view a, std::string_view b) noexcept;
// Stable sort of items by `path_less`.
void sort_items(std::vector<Item>& items);

}  // namespace wick_core::source
