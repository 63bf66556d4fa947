/*
 * Writes the files of a snapshot into a hidden temporary folder and publishes that folder by an
 * exclusive rename. RestoreTarget owns the folder and keeps two descriptors open, its top and the
 * folder last used, which output_file reaches through open_folder. restore_inherited joins
 * output_file to copy_verified for data that lives in another archive. finish must come last,
 * since it renames the folder that the other calls write into. check_archive_identity stands
 * apart: it reads an archive only as far as its manifest and compares the identifiers there.
 */
#include "wick_core/snapshot/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/tar.hpp"

namespace wick_core::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK = 65'536;
// Headers the identity check looks at before it gives up on the manifest.
constexpr std::size_t MAX_IDENTITY_HEADERS = 200'001;

std::string extract_failure(std::string_view archive_path) {
    return i18n::format(
        "Не удалось извлечь {}. Если имена различаются регистром, выберите папку на файловой системе с учётом "
        "регистра (Linux или APFS Case-sensitive)",
        "Could not extract {}. If file names differ only in letter case, choose a folder on a case-sensitive file "
        "system",
        archive_path);
}

Error integrity_failure() { return Error("Referenced archive file failed integrity verification"); }

// The folder `name` in `folder`, never through a symbolic link; -1 with errno.
int open_at(int folder, const char* name) {
    // A signal can interrupt openat with EINTR before anything was opened, so the call is simply
    // repeated. Other errors leave the loop with errno intact for the caller.
    int fd;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

storage::GuardedFile output_file(RestoreTarget& target, std::string_view archive_path) {
    // The path is split at its last slash: "a/b/c.txt" gives the parent "a/b" and the name
    // "c.txt". A path without a slash has an empty parent, which open_folder takes as the
    // temporary folder itself.
    const std::size_t slash = archive_path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : archive_path.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? archive_path : archive_path.substr(slash + 1));
    if (name.empty()) throw Error("Missing parent");
    int folder;
    try {
        folder = target.open_folder(parent);
    } catch (Error& error) {
        throw std::move(error).context(extract_failure(archive_path));
    }
    int fd;
    do {
        // O_EXCL makes a second member with the same name fail instead of overwriting the first.
        // On a file system that ignores letter case, "A.txt" after "a.txt" fails here too, which
        // is why the error text mentions case.
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw os_error(errno, (target.temp() / std::string(archive_path)).string()).context(extract_failure(archive_path));
    storage::GuardedFile out(fd, target.temp());
    out.flush_behind();
    return out;
}

void copy_verified(const Location& location, storage::GuardedFile& out) {
    FileReader reader = location.open();
    Sha256 hash;
    std::vector<std::uint8_t> chunk(CHUNK);
    std::uint64_t left = location.size;
    while (left > 0) {
        cancel::check();
        // A read never asks for more than is left of the location, so bytes that follow it are
        // neither copied nor hashed. With 70,000 bytes the reads ask for at most 65,536 and then
        // 4,464.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        std::size_t n = reader.read(std::span<std::uint8_t>(chunk.data(), want));
        if (n == 0) throw integrity_failure();
        out.write_all(chunk.data(), n);
        hash.update(chunk.data(), n);
        left -= n;
    }
    // The digest is known only after the last chunk, so on a mismatch the wrong bytes are already
    // in the output. The caller must treat an exception as a reason to discard the file.
    if (hash.finish_hex() != location.sha256) throw integrity_failure();
    out.sync_all();
}

void restore_inherited(RestoreTarget& target, std::string_view archive_path, const Location& location) {
    storage::GuardedFile out = output_file(target, archive_path);
    copy_verified(location, out);
}

void publish_directory(const fs::path& temp_folder, const fs::path& final_path) {
    if (int error = platform::rename_exclusive(temp_folder.c_str(), final_path.c_str()); error != 0)
        throw os_error(error, final_path.string())
            .context(std::string(
                i18n::text("Не удалось опубликовать папку восстановления", "Could not save the restored folder")));
}

// ---------------------------------------------------------------- restore target

RestoreTarget::RestoreTarget(fs::path restore_folder, std::string job)
    : folder_(std::move(restore_folder)), job_(std::move(job)), temp_([&] {
          // The temporary folder is made by the storage helper, pointed at
          // the restore folder for this one call.
          storage::Workspace here = storage::workspace(folder_);
          return storage::temp_dir(std::string(RESTORE_TEMP_PREFIX) + job_ + "-");
      }()) {
    // If this open fails, the destructor of RestoreTarget does not run, but temp_ is already built
    // and is destroyed as a member.
    temp_fd_ = open_at(AT_FDCWD, temp_.path().c_str());
    if (temp_fd_ < 0) throw os_error(errno, temp_.path().string());
}

RestoreTarget::~RestoreTarget() {
    if (last_fd_ >= 0) ::close(last_fd_);
    if (temp_fd_ >= 0) ::close(temp_fd_);
}

int RestoreTarget::open_folder(std::string_view relative) {
    if (relative.empty()) return temp_fd_;
    if (last_fd_ >= 0 && relative == last_) return last_fd_;
    // From the last folder when this one lies below it, else from the top.
    int current = temp_fd_;
    std::size_t start = 0;
    // With "a/b" open, "a/b/c" starts at index 4 and opens just "c". The test for the slash keeps
    // "a/bc" from being taken as a child of "a/b".
    if (last_fd_ >= 0 && relative.size() > last_.size() && relative.starts_with(last_) && relative[last_.size()] == '/') {
        current = last_fd_;
        start = last_.size() + 1;
    }
    auto release = [&] {
        // The temporary folder and the remembered one belong to the object, so only folders opened
        // during this walk are closed. After a failure both members still hold open descriptors.
        if (current != temp_fd_ && current != last_fd_) ::close(current);
    };
    while (start < relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string name(relative.substr(start, end - start));
        int next = open_at(current, name.c_str());
        if (next < 0 && errno == ENOENT) {
            // EEXIST is accepted because the folder may have appeared since the failed open. The
            // second open_at then decides whether it is a real folder, as it refuses a link or a
            // file.
            if (::mkdirat(current, name.c_str(), 0777) == 0 || errno == EEXIST) next = open_at(current, name.c_str());
        }
        if (next < 0) {
            // errno is saved first because the close in release may change it.
            const int error = errno;
            release();
            throw os_error(error, (temp_.path() / std::string(relative.substr(0, end))).string());
        }
        release();
        current = next;
        start = end + 1;
    }
    if (last_fd_ >= 0) ::close(last_fd_);
    last_fd_ = current;
    last_ = std::string(relative);
    return current;
}

fs::path RestoreTarget::finish(std::optional<std::string_view> password, const MemberCheck* check) {
    fs::path final_path = folder_ / (std::string(RESTORE_FINAL_PREFIX) + job_);
    if (check && check->restored) check->restored(temp_.path(), password);
    // The tree is flushed before the rename, so the published name does not appear ahead of its
    // content on disk. The flush of the parent folder afterwards makes the rename itself durable.
    storage::sync_tree(temp_.path());
    publish_directory(temp_.path(), final_path);
    storage::sync_dir(folder_);
    return final_path;
}

// ---------------------------------------------------------------- identity

check_archive_identity::check_archive_identity(io::Source& archive, std::string_view snapshot_id,
                                               std::string_view profile_id) {
    // Only as far as the manifest and the header after it: the end marker
    // and what follows it are the verifier's business, and an archive whose
    // tail is damaged must still be recognisable before it is deleted.
    tar::Reader reader(archive, tar::Reader::End::first_zero_block);
    bool long_name = false;
    std::optional<Identity> identity;
    for (std::size_t headers = 0; headers < MAX_IDENTITY_HEADERS && !identity; ++headers) {
        std::optional<tar::RawEntry> raw = reader.next_header();
        if (!raw) break;
        if (raw->kind == tar::Kind::long_name) {
            if (long_name || raw->size < tar::min_long_name_data || raw->size > tar::max_long_name_data)
                throw Error("Invalid long archive filename");
            long_name = true;  // its data is skipped with the next header
            continue;
        }
        if (raw->kind != tar::Kind::regular) throw Error("Unexpected archive entry type");
        // A member preceded by a long-name entry has its real name in that entry, so its header
        // name is not compared with the manifest's.
        bool named = !long_name && raw->header_name == MANIFEST_NAME;
        long_name = false;
        if (!named) continue;
        // The size comes from the archive, so it is limited before it decides how much memory is
        // allocated.
        if (raw->size > MAX_MANIFEST) throw Error("Invalid or oversized manifest");
        std::string text(static_cast<std::size_t>(raw->size), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            std::size_t n = reader.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + got,
                                                                text.size() - got));
            if (n == 0) break;
            got += n;
        }
        identity = Identity::parse(text);
    }
    if (!identity) throw Error("Missing manifest");
    if (reader.next_header()) throw Error("Manifest must be the final archive entry");
    // A readable manifest with other identifiers gets its own error type, which lets a caller tell
    // it from a damaged archive.
    if (identity->format != FORMAT || identity->id != snapshot_id || identity->profile_id != profile_id)
        throw Error::make<IdentityMismatch>();
}

}  // namespace wick_core::snapshot
