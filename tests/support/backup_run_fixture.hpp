// A data root with an open state and an SFTP project on the test sshd, and
// the road of one backup through the desktop services: admitted under the
// job's cancellation, run to its end, with every event the sink heard.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_store.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/backup_run.hpp"
#include "wick_desktop/projects/folder_sessions.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace tarnwick_test {

// The test sshd with one authorized key (whose passphrase may be set).
struct SftpServer {
    std::unique_ptr<Sshd> sshd;
    SshKey key;
    std::string host_key;

    explicit SftpServer(const std::string& passphrase = {}) {
        sshd = std::make_unique<Sshd>();
        key = sshd->authorized_key("run", "ed25519", passphrase);
        host_key = wick_core::source::inspect_host("127.0.0.1", static_cast<std::uint16_t>(sshd->port()));
    }
};

struct BackupRoad {
    wick_desktop::Result<std::optional<wick_desktop::BackupResult>> result =
        wick_desktop::Result<std::optional<wick_desktop::BackupResult>>::failure("not run");
    std::optional<std::string> job_id;
    std::vector<wick_desktop::BackupEvent> events;
};

class BackupFixture {
public:
    TempDir dir;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<wick_desktop::AppState> state;

    // The data root is `data` below a throw-away folder.
    explicit BackupFixture(const std::filesystem::path& data = "data") {
        std::filesystem::create_directories((dir.path() / data).parent_path());
        state = wick_desktop::open_app_state(dir.path() / data, store);
        auto plan = wick_desktop::prepare_startup_recovery(*state);
        if (!plan) ADD_FAILURE() << plan.error();
    }
    std::filesystem::path root() const { return state->root; }

    // An SFTP project of `server` rooted at `folder`, key sign-in.
    static wick_desktop::Profile sftp_project(const SftpServer& server, const std::filesystem::path& folder) {
        wick_desktop::Profile profile;
        profile.name = "Site";
        profile.domain = "example.test";
        auto& source = profile.source;
        source.kind = "sftp";
        source.root = folder.string();
        source.host = "127.0.0.1";
        source.port = static_cast<std::uint16_t>(server.sshd->port());
        source.username = current_user();
        source.host_key = server.host_key;
        source.auth.method = "key";
        source.auth.private_key = server.key.private_key.string();
        source.parallel_downloads = 2;
        return profile;
    }

    std::string save(wick_desktop::Profile profile, const wick_desktop::ProfileSecrets& secrets = {}) {
        return wick_desktop::store_profile(*state, std::move(profile), secrets);
    }

    // Prepares and runs one backup in English under `cancellation`; `hook`
    // sees every event the sink receives (on the thread that sent it).
    BackupRoad backup(const std::string& project_id, const wick_core::cancel::Cancellation& cancellation,
                      const std::function<void(const wick_desktop::BackupEvent&)>& hook = {}) {
        BackupRoad road;
        auto events = std::make_shared<std::pair<std::mutex, std::vector<wick_desktop::BackupEvent>>>();
        wick_desktop::EventSink sink = [events, hook](const wick_desktop::BackupEvent& event) {
            {
                std::lock_guard lock(events->first);
                events->second.push_back(event);
            }
            if (hook) hook(event);
        };
        wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
            auto scope = cancellation.enter();
            auto prepared = wick_desktop::prepare_backup(state, project_id);
            if (!prepared) {
                road.result = decltype(road.result)::failure(prepared.error());
                return;
            }
            road.job_id = prepared->job.id;
            road.result = wick_desktop::run_backup(state, std::move(*prepared), cancellation, sink);
        });
        std::lock_guard lock(events->first);
        road.events = events->second;
        return road;
    }

    std::optional<wick_desktop::recovery::Job> job(const std::string& id) {
        return state->catalog.with([&](wick_desktop::sqlite::Connection& c) -> std::optional<wick_desktop::recovery::Job> {
            auto& query = c.cached("SELECT json FROM jobs WHERE id=?1");
            query.bind_all(id);
            std::optional<wick_desktop::recovery::Job> found;
            if (query.step()) found = wick_desktop::recovery::Job::parse(query.text(0));
            query.reset();
            return found;
        });
    }
    std::int64_t count(const std::string& table) {
        return state->catalog.with([&](wick_desktop::sqlite::Connection& c) {
            auto statement = c.prepare("SELECT COUNT(*) FROM " + table);
            statement.step();
            return statement.integer(0);
        });
    }
    // The statuses of a job's log lines, in order.
    std::vector<std::string> log_statuses(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& entry : wick_desktop::backup_log::tail(state->root, id).entries)
            out.push_back(entry.event.status);
        return out;
    }
};

}  // namespace tarnwick_test
