/*
 * Opens an archive made earlier and hands out single members of it. Both factory functions go
 * through `verified`, which has the whole archive checked and then compares its identity, so the
 * archive objects made here hold a layer that passed both. Later reads look the path up in that
 * layer's map and open the archive file named by the location found. They do not verify again,
 * except that `copy_to` checks while it copies.
 */
#include "wick_core/snapshot/earlier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "wick_core/error.hpp"
#include "wick_core/snapshot/restore.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::snapshot {

namespace fs = std::filesystem;

namespace {

// The earlier archive, verified alone as the newest of its chain.
Layer verified(const fs::path& path, std::string_view snapshot_id, std::string_view profile_id,
               std::string_view kind, const char* foreign, std::span<const MemberCheck> checks) {
    // Verification comes first, so a damaged archive fails with the verifier's own error;
    // `foreign` is for one that verified but names another snapshot, project or kind.
    Layer layer = inspect_layer(path, std::nullopt, std::nullopt, "", 0, checks);
    const Manifest& manifest = layer.manifest;
    if (manifest.id != snapshot_id || manifest.profile_id != profile_id || manifest.source_kind != kind)
        throw Error(foreign);
    return layer;
}

// The returned reference points into the layer's map and is valid only as long as the layer.
const Location& find(const Layer& layer, std::string_view archive_path, const char* missing) {
    auto found = layer.entries.find(std::string(archive_path));
    if (found == layer.entries.end()) throw Error(missing);
    return found->second;
}

constexpr const char* MISSING_HTTP = "Missing HTTP archive entry";
constexpr const char* MISSING_KUBERNETES = "Kubernetes archive entry is missing";

}  // namespace

FileReader HttpArchive::read(std::string_view archive_path) const {
    return find(layer_, archive_path, MISSING_HTTP).open();
}

FileReader KubernetesArchive::read(std::string_view archive_path) const {
    return find(layer_, archive_path, MISSING_KUBERNETES).open();
}

void KubernetesArchive::copy_to(std::string_view archive_path, const fs::path& destination) const {
    const Location& location = find(layer_, archive_path, MISSING_KUBERNETES);
    fs::path folder = destination.parent_path();
    if (folder.empty()) throw Error("Missing archive staging directory");
    // O_EXCL makes the open fail when the destination exists, so the unlink below can only concern
    // a file that this call created.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(errno, destination.string());
    storage::GuardedFile out(fd, folder);
    try {
        copy_verified(location, out);
    } catch (...) {
        // Half a copy must not pass for the object in the staging folder.
        ::unlink(destination.c_str());
        throw;
    }
}

HttpArchive inspect_http_archive(const fs::path& path, std::string_view snapshot_id, std::string_view profile_id) {
    return HttpArchive(verified(path, snapshot_id, profile_id, "http", "Unexpected HTTP archive identity", {}));
}

KubernetesArchive kubernetes_archive(const fs::path& path, std::string_view snapshot_id,
                                     std::string_view profile_id, std::span<const MemberCheck> checks) {
    return KubernetesArchive(verified(path, snapshot_id, profile_id, "kubernetes",
                                      "Kubernetes archive identity does not match", checks));
}

}  // namespace wick_core::snapshot
