// Retention policy records: per project, how many recent copies to keep and
// whether new copies are incremental. Stored in the catalog table
// `backup_policies`; a project without a row keeps every copy and makes full
// copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wick_desktop/catalog.hpp"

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

}  // namespace wick_desktop::backup_management
