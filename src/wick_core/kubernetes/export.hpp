// Export of a restored Kubernetes snapshot for `kubectl apply`: the index and
// every object are decrypted and checked against their hashes, each object is
// written as a numbered JSON file into a folder chosen by its kind (applied in
// folder order), the restore instructions are added, and the encrypted files
// are removed last.
#pragma once

#include <filesystem>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/snapshot/member_check.hpp"

namespace wick_core::kubernetes {

// The instructions written as "RESTORE.txt" (the same in every language).
extern const std::string_view RESTORE_TEXT;

// The folder of one object in the restore folder.
std::string_view export_folder(const json::Value& object);

// Turns `folder` (holding "00-kubernetes-config.age" and "kubernetes-objects"
// as archived) into readable manifests. A wrong password fails before any
// file is written; a failure later leaves the folder as it stands. Runs on
// the calling thread; a stop request is seen before each object.
void export_payload(const std::filesystem::path& folder, std::string_view password);

// The check of a Kubernetes snapshot's layers (`verify_manifest`), whose
// restore ends with `export_payload` and so needs the password: without one
// it fails with "Для старого зашифрованного архива нужен пароль" / "This
// legacy encrypted archive requires a password".
snapshot::MemberCheck member_check();

}  // namespace wick_core::kubernetes
