// What the archive writer reads a backup from: a listing (or a walk), each
// item's bytes, the check that an item stayed the same, and lanes that
// download items side by side. The live source implements it for every kind
// and the remote kinds' lanes implement `Lane`; the writer knows no transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/error.hpp"
#include "wick_core/io.hpp"
#include "wick_core/source/item.hpp"

namespace wick_core::storage {
class GuardedFile;
}
namespace wick_core::parallel {
class Pipe;
}

namespace wick_core::source {

// Where an item's data lies in the writer's destination: from `offset` on in
// `file`, the lane's own handle on the destination.
struct Placement {
    storage::GuardedFile& file;
    std::uint64_t offset;
};

// One extra connection of a source that downloads items while the writer
// takes earlier ones. A lane is used by one lane thread at a time; the lanes
// of one group run at the same time, each on its own thread.
class Lane {
public:
    virtual ~Lane() = default;

    // Streams `item` (as its source listed it) through `pipe`: one metadata
    // frame with its modification time, then its bytes as data frames in
    // order, and returns their SHA-256 (lower-case hexadecimal), which the
    // lane thread sends as the closing frame. `archive_path`, `index` and
    // `count` name the item in transfer events and messages. With a
    // `placement` (only for a group that `places`), bytes the pipe cannot
    // take at once may be written into their place there instead and
    // announced by `Placed` frames in order.
    // Fails with an Error naming the item when it cannot be read or is not
    // the listed file (shorter, longer, changed while read); a stop of the
    // thread's cancellation handle fails with `Cancelled`; a writer that no
    // longer reads the file fails with an I/O error of kind "broken pipe".
    virtual std::string download(const Item& item, std::string_view archive_path, std::uint64_t index,
                                 std::uint64_t count, parallel::Pipe& pipe, const Placement* placement = nullptr) = 0;
    // Ends the lane's connection once no lane thread runs; a connection the
    // server already closed counts as closed. Throws an Error when the
    // server does not end the session cleanly. Called on the writer's thread.
    virtual void close() = 0;
};

// The lanes a source gives one archive, and how the writer hands them files.
// Used on the writer's thread.
struct Lanes {
    std::vector<std::unique_ptr<Lane>> lanes;
    // Files one lane is given in a batch: more than one for lanes that go on
    // to the next file by themselves while the writer takes earlier ones.
    std::size_t files_per_lane = 1;
    // Whether a batch of a single file goes through a lane too (the lanes
    // hold the source's own connection) rather than through `read`.
    bool lone_files = false;
    // Whether the lanes take a `Placement` for bytes the writer is not
    // ready for.
    bool places = false;

    std::size_t size() const { return lanes.size(); }
    // Closes every lane in order; the first failure is thrown and the
    // later lanes are left unclosed.
    void close();
};

// The source of one backup's items. Not thread-safe: the writer calls it
// from its own thread, except through the lanes it asks for, each used by
// one lane thread at a time.
class ItemSource {
public:
    virtual ~ItemSource() = default;

    // The items to archive, in archive order, with the paths skipped and
    // left out; `found` is told the count as files are listed. Throws an
    // Error naming what failed (among them "No regular files found; empty
    // snapshots are not published"); a stop of the job throws `Cancelled`.
    virtual Listing list_with_progress(const std::function<void(std::uint64_t found)>& found) = 0;
    // Whether the writer walks the source (`walk`) instead of listing it
    // whole before the first file is read.
    virtual bool walks() const = 0;
    // The walk: each folder's files and skipped entries, then the folder's
    // `DirectoryDone`, then its subfolders; fails as the listing does.
    virtual void walk(const RemoteVisitor& visitor) = 0;

    // A reader of the item's bytes, owned by the caller. Throws an Error
    // when the item cannot be opened.
    virtual std::unique_ptr<io::Source> read(const Item& item) = 0;
    // Whether the file still has the item's size and modification time.
    virtual bool unchanged(const Item& item) = 0;
    // After the item was read whole with `digest` (its SHA-256): whether
    // the file is still the one read. `unchanged`, or for an item whose
    // check `reads_digest`, its listed bytes read again to the same digest.
    virtual bool matches_after_read(const Item& item, std::span<const std::uint8_t> digest) = 0;
    // Whether `matches_after_read` reads the digest of this item, which must
    // then be hashed as it is read rather than later elsewhere.
    virtual bool reads_digest(const Item& item) const = 0;
    // The SHA-256 (lower-case hexadecimal) taken of the item's bytes where
    // they were made, while the item still has the size counted then; none
    // for any other item. The archive's verification compares the member
    // with it, so it need not be hashed again on the way in.
    virtual std::optional<std::string> recorded_digest(const Item& item) const = 0;
    // The progress phase of copying the item through `read`, in the
    // thread's language; none for the writer's own.
    virtual std::optional<std::string> read_phase(const Item& item) const = 0;

    // Whether the lanes download this item.
    virtual bool on_lanes(const Item& item) const = 0;
    // Lanes for an archive with `files` items on lanes (0 when unknown, for
    // a walk); none for a source without them. Lanes refused by the server
    // are given up, and `notice` hears the job-log note saying so. Throws
    // the first other failure of a sign-in.
    virtual Lanes lanes(std::size_t files, const std::function<void(std::string)>& notice) = 0;
    // The retry label under which a transient failure repeats the whole
    // write, for a source whose listing, lanes and reads belong to one
    // attempt; none when a failure ends the write.
    virtual std::optional<std::string_view> attempt_label() const = 0;
};

// "Source shrank while reading <path>": fewer bytes than listed.
Error shrank_while_reading(std::string_view archive_path);
// "Source changed while reading <path>; snapshot discarded".
Error changed_while_reading(std::string_view archive_path);
// The context of a failure to open an item for reading, and to copy it.
std::string could_not_open(std::string_view archive_path);
std::string could_not_copy(std::string_view archive_path);

}  // namespace wick_core::source
