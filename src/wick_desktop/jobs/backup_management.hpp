// Retention: per project, how many recent copies to keep and whether new
// copies are incremental, stored in the catalog table `backup_policies` (a
// project without a row keeps every copy and makes full copies); and what
// applies a policy: pinning, the choice of an incremental copy's base, and
// pruning, which keeps pinned copies, the new copy and every copy a kept
// incremental copy needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop::sqlite {
class Connection;
}

namespace wick_desktop::backup_management {

// Smallest and largest keep limit `save` accepts.
inline constexpr std::uint32_t KEEP_MIN = 1;
inline constexpr std::uint32_t KEEP_MAX = 9999;

struct Policy {
    std::optional<std::uint32_t> keep_latest;  // none = keep all
    bool incremental = false;
    friend bool operator==(const Policy&, const Policy&) = default;
};

// Creates `backup_policies` (profile_id TEXT PRIMARY KEY, keep_latest
// INTEGER, incremental INTEGER NOT NULL) if it does not exist; one step of
// the catalog schema transaction.
void init(sqlite::Connection& connection);

// Every stored policy by project id, without checking that the project
// exists. The first unreadable row fails the read. Caller holds the catalog
// mutex.
std::map<std::string, Policy> policies(sqlite::Connection& connection);

// The policy one backup run applies: the stored one, or the default (no
// limit, full copies). A `keep_latest` outside 32 bits is an error.
Policy for_run(sqlite::Connection& connection, std::string_view project_id);

// Checks a policy before it is stored: a keep limit of 0 or above 9999 fails
// with "Enter a backup count from 1 to 9999 or leave this field empty."
void validate(const Policy& policy);

// Stores a project's policy from the Backup management tab: validates it,
// takes the single-operation lock without waiting ("Wait for the current
// operation to finish" when another operation holds it), checks under the
// catalog mutex that the project exists ("Project not found") and upserts
// the row. Answers the ready-to-show text of a failure.
Result<Done> save(AppState& state, std::string_view project_id, const Policy& policy);

// Upserts the project's row. The caller has validated the policy, holds the
// single-operation lock and the catalog mutex, and has checked that the
// project exists.
void store(sqlite::Connection& connection, std::string_view project_id, const Policy& policy);

// Pins or unpins one copy from the Backups tab, under the single-operation
// lock ("Wait for the current operation to finish") once the start-up
// recovery plan exists ("Wait for Пелко to finish checking incomplete
// jobs"); "Archive not found in the backups" for an unknown id.
Result<Done> set_pinned(AppState& state, std::string_view snapshot_id, bool pinned);

// The base of the next incremental copy of a backup run: the project's
// newest copy, only when it lies in this run's `archive_folder` under its own
// id (so a copy left in an earlier archive folder gives a full copy), is a
// regular file and has a UUID id. Records it as the job's `incremental_base`
// and answers its id; none for a full copy. Takes the catalog mutex; throws.
std::optional<std::string> predecessor(AppState& state, std::string_view project_id,
                                       const std::filesystem::path& archive_folder, std::string_view job_id);

// After the run committed `new_id`: deletes the project's copies beyond the
// `keep` newest that are not pinned, not the new copy and not in the base
// chain of a kept copy, newest first, in passes until only copies something
// still depends on are left (those stay, without an error). Nothing is
// deleted when the new copy is a partial web capture, and nothing until
// start-up recovery has completed. "The base of an incremental backup is
// missing." when a kept copy's chain is broken (nothing deleted then). A
// failed deletion stops the prune; copies deleted before stay deleted, each
// with its tombstone. Runs inside the backup run, which holds the
// single-operation lock; takes the catalog mutex for its whole work; throws.
// Answers how many copies it deleted.
std::size_t prune(AppState& state, std::string_view project_id, std::string_view new_id, std::uint32_t keep);

}  // namespace wick_desktop::backup_management
