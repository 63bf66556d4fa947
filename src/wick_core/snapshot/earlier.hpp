// Earlier archives reused by a capture: the web crawler answers conditional
// requests from the previous web snapshot's stored bodies, and the Kubernetes
// capture reuses the previous snapshot's encrypted index and unchanged
// objects. Either opens the earlier archive here: it is verified completely
// by the strict reader, must be the expected snapshot of the expected project
// and of the right kind, and then serves single members by archive path
// without extracting anything.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "wick_core/snapshot/reader.hpp"

namespace wick_core::snapshot {

// A verified earlier archive of a web project. Its layer maps every archive
// path of the snapshot, inherited ones included, to where the data lies. It
// holds no open file: every read opens the archive that holds the data anew.
class HttpArchive {
public:
    explicit HttpArchive(Layer layer) : layer_(std::move(layer)) {}

    const Layer& layer() const { return layer_; }

    // A reader of exactly the data of `archive_path` (as in the manifest's
    // `files`, without "files/"); "Missing HTTP archive entry" when the
    // snapshot has no such file. The digest is not checked here: the caller
    // compares what it reads with the SHA-256 it expects.
    FileReader read(std::string_view archive_path) const;

private:
    Layer layer_;
};

// The same for a Kubernetes project.
class KubernetesArchive {
public:
    explicit KubernetesArchive(Layer layer) : layer_(std::move(layer)) {}

    const Layer& layer() const { return layer_; }

    // A reader of the data of `archive_path`; "Kubernetes archive entry is
    // missing" when absent. The index authenticates itself when decrypted.
    FileReader read(std::string_view archive_path) const;

    // Copies the data of `archive_path` into a new file `destination`
    // (created exclusively, mode 0666 before the file-creation mask), through
    // a writer that guards the free space of the destination's folder, with
    // the length and the SHA-256 checked ("Referenced archive file failed
    // integrity verification") and the file flushed to disk. A destination
    // without a parent folder fails with "Missing archive staging directory"
    // before anything is created; an existing destination is the I/O error
    // and stays untouched; a copy that fails half-way removes what it wrote.
    void copy_to(std::string_view archive_path, const std::filesystem::path& destination) const;

private:
    Layer layer_;
};

// Verifies the archive at `path` as the newest of its chain (no password, no
// restore); every failure of the verifier is returned unchanged, so a legacy
// encrypted archive is refused for want of a password. Then its manifest must
// name `snapshot_id` and `profile_id` and the source kind "http", else
// "Unexpected HTTP archive identity".
HttpArchive inspect_http_archive(const std::filesystem::path& path, std::string_view snapshot_id,
                                 std::string_view profile_id);

// As `inspect_http_archive` for the source kind "kubernetes", with the
// kind's check among `checks`; a foreign archive fails with "Kubernetes
// archive identity does not match".
KubernetesArchive kubernetes_archive(const std::filesystem::path& path, std::string_view snapshot_id,
                                     std::string_view profile_id, std::span<const MemberCheck> checks);

}  // namespace wick_core::snapshot
