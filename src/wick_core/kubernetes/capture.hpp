// The backup of a Kubernetes project: the cluster's objects, each encrypted
// with age to an X25519 key that belongs to the backup, and an index of them
// (with that key's private half) encrypted with the project's backup
// password. The password opens the index, the index opens the objects, and
// the archive holds nothing in readable form.
//
// When the previous snapshot of the project opens with the current password,
// its key is kept and every object whose cleaned JSON is unchanged is copied
// over from it byte for byte, under the same name; only changed and new
// objects are encrypted anew.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_core/kubernetes/index.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::kubernetes {

// The previous snapshot whose archive may be reused.
struct PreviousBackup {
    std::filesystem::path archive;
    std::string snapshot_id;
    std::string profile_id;
};

// What a capture tells its caller besides its result.
struct CaptureEvents {
    // After each recorded object, with the number recorded so far.
    std::function<void(std::size_t recorded)> progress;
    // When the previous snapshot could not be reused because it is damaged
    // or unreadable; the capture goes on without it. Not called when the
    // previous index merely does not open with the current password.
    std::function<void(const Error& why)> reuse_abandoned;
    // When a group version ("metrics.k8s.io/v1beta1") is left out because the
    // server answered its discovery with 503; the capture goes on.
    std::function<void(const std::string& group_version)> group_unavailable;
};

// Captures the cluster into a new staging folder ("kubernetes" + 6 random
// characters in the thread's workspace), which holds "00-kubernetes-config.age"
// and the folder "kubernetes-objects". On failure nothing is left behind.
// Runs on the calling thread; blocks for every kubectl request.
storage::TempDir capture(const source::SourceConfig& config, std::string_view password,
                         const std::optional<PreviousBackup>& previous, const CaptureEvents& events);

// The connection test: the password rule first, then the settings, then two
// reads: "/api/v1" and "/api/v1/secrets?limit=1" (the Secret read is dropped
// at once). Writes nothing.
void check(const source::SourceConfig& config, std::string_view password);

}  // namespace wick_core::kubernetes
