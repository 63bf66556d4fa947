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
#include "wick_core/kubernetes/export.hpp"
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

}  // namespace

storage::GuardedFile output_file(const fs::path& temp_folder, std::string_view archive_path) {
    fs::path target = temp_folder / fs::path(std::string(archive_path));
    fs::path parent = target.parent_path();
    if (parent.empty()) throw Error("Missing parent");
    std::error_code code;
    fs::create_directories(parent, code);
    if (code) throw os_error(code.value(), parent.string()).context(extract_failure(archive_path));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw os_error(errno, target.string()).context(extract_failure(archive_path));
    storage::GuardedFile out(fd, temp_folder);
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
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        std::size_t n = reader.read(std::span<std::uint8_t>(chunk.data(), want));
        if (n == 0) throw integrity_failure();
        out.write_all(chunk.data(), n);
        hash.update(chunk.data(), n);
        left -= n;
    }
    if (hash.finish_hex() != location.sha256) throw integrity_failure();
    out.sync_all();
}

void restore_inherited(const fs::path& temp_folder, std::string_view archive_path, const Location& location) {
    storage::GuardedFile out = output_file(temp_folder, archive_path);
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
      }()) {}

fs::path RestoreTarget::finish(const Manifest& manifest, std::optional<std::string_view> password) {
    fs::path final_path = folder_ / (std::string(RESTORE_FINAL_PREFIX) + job_);
    if (manifest.source_kind == "kubernetes") {
        if (!password)
            throw Error(std::string(i18n::text("Для старого зашифрованного архива нужен пароль",
                                               "This legacy encrypted archive requires a password")));
        kubernetes::export_payload(temp_.path(), *password);
    }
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
        bool named = !long_name && raw->header_name == MANIFEST_NAME;
        long_name = false;
        if (!named) continue;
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
    if (identity->format != FORMAT || identity->id != snapshot_id || identity->profile_id != profile_id)
        throw Error::make<IdentityMismatch>();
}

}  // namespace wick_core::snapshot
