/*
 * Connects the interface's service calls to the desktop layer, and supplies a second
 * implementation that refuses them. `desktop_services` builds the working one, which keeps only
 * the credential store and receives the open catalog as a `State` argument on the calls that need
 * it. Most methods forward their arguments and hand back a `Result`; the longer ones adapt answer
 * types, wrap calls that return plain values, or, for a backup, join admission and run into one
 * call. The refusing class is also the base of the working one, so an operation left without an
 * override answers with a failure text.
 */
#include "tarnwick_iced/app/services.hpp"

#include "tarnwick_iced/system/open_url.hpp"
#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/updater/update_install.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/jobs/backup_run.hpp"
#include "wick_desktop/projects/connection_tests.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/projects/folder_sessions.hpp"
#include "wick_desktop/jobs/inspection.hpp"
#include "wick_desktop/jobs/overview.hpp"
#include "wick_desktop/projects/project_files.hpp"
#include "wick_desktop/projects/project_save.hpp"

namespace tarnwick_iced::app {

namespace i18n = wick_core::i18n;
namespace desktop = wick_desktop;

// Built afresh at each call instead of being kept in a constant, so the choice between the two
// texts is made when the failure occurs. The result is an owned string that the failure can keep.
std::string not_available() {
    return std::string(i18n::text("Эта операция пока недоступна", "This operation is not available yet"));
}

namespace {

// `T` appears in no parameter, so each caller has to name it. It is the type a success would have
// carried; the failure itself holds only the text.
template <class T>
Result<T> missing() {
    return Result<T>::failure(not_available());
}

// Derives from the refusing implementation, not directly from the interface. When an operation is
// added to both, this class still compiles without an override and reports it as unavailable.
// `override` on each method makes a signature that has drifted from the base a compile error
// instead of a silent fallback to the refusal.
class DesktopServices final : public UnavailableServices {
public:
    // Taken by value and moved, so the caller decides whether to share the store or give it up.
    // The store is not used until a catalog is opened.
    explicit DesktopServices(std::shared_ptr<desktop::credentials::Store> store) : store_(std::move(store)) {}

    // The locks and the prototype copy come with the opening: a window that
    // opened the state directly would share its folder with a second window
    // or with an update in progress.
    Result<OpenCatalog> open_catalog(const std::filesystem::path& data_dir, bool started_for_update) override {
        // `catalog::open` returns a plain `Opened`, so the call runs inside `desktop::answer`,
        // which supplies the `Result`. `store_` is passed without a move and stays usable for a
        // later opening.
        return desktop::answer([&] {
            catalog::Opened opened = catalog::open(data_dir, started_for_update, store_);
            // The lock moves into shared ownership because the opening's result travels in
            // messages, and messages are copied. Each copy then refers to the same lock, which
            // lives until the last holder lets go; whoever uses the state has to keep it that
            // long.
            return OpenCatalog{std::move(opened.state), std::make_shared<desktop::LockFile>(std::move(opened.lock))};
        });
    }
    Result<Language> catalog_language(const State& state) override { return catalog::language(*state); }
    Result<Done> set_language(const State& state, Language language) override {
        return catalog::set_language(*state, language);
    }
    // First half of the startup recovery: it yields the plan that `run_startup_recovery` takes, so
    // this call has to come first. The plan is passed by constant reference to the second call and
    // stays with the caller, who can go on showing it while the recovery runs.
    Result<desktop::recovery::StartupRecovery> prepare_startup_recovery(const State& state) override {
        return desktop::prepare_startup_recovery(*state);
    }
    Result<desktop::recovery::Report> run_startup_recovery(
        const State& state, const desktop::recovery::StartupRecovery& plan,
        const desktop::recovery::StartupRecovery::Progress& progress) override {
        return desktop::run_startup_recovery(*state, plan, progress);
    }
    Result<Overview> overview(const State& state) override {
        // The desktop layer answers with a handle to the overview, while this interface answers
        // with the overview itself. The first `*` opens the `Result` and the second follows the
        // handle, so the error has to be checked before either. The failure is rebuilt because the
        // two `Result` types differ.
        auto read = desktop::overview(*state);
        if (!read) return Result<Overview>::failure(read.error());
        return Overview(std::move(**read));
    }
    // Admits and runs one backup, blocking until the run ends. The nested optional keeps three
    // non-failure answers apart: an empty outer value means a scheduled run was not claimed and
    // nothing ran, a filled outer with an empty inner value means the run ended without a new
    // copy, and both filled carry the snapshot. A failure of the admission or of the run comes
    // back as the `Result`'s error.
    Result<std::optional<BackupResult>> backup(const State& state, const std::string& project_id,
                                               const std::optional<ScheduledRun>& scheduled,
                                               const wick_core::cancel::Cancellation& cancel,
                                               const std::function<void(const desktop::recovery::Job&)>& admitted,
                                               const BackupSink& sink) override {
        using Answer = Result<std::optional<BackupResult>>;
        // Starts empty because the two branches obtain it from different calls; past the branches
        // it is filled, since each path that fails or claims nothing has returned.
        std::optional<desktop::PreparedBackup> prepared;
        if (scheduled) {
            auto claimed = desktop::prepare_scheduled_backup(state, project_id, scheduled->first, scheduled->second);
            if (!claimed) return Answer::failure(claimed.error());
            // Not an error: the claim succeeded in telling that there is nothing to run.
            // `admitted` is not called in this case, so a caller must not wait for it.
            if (!*claimed) return Answer(std::nullopt);
            prepared.emplace(std::move(**claimed));
        } else {
            auto admission = desktop::prepare_backup(state, project_id);
            if (!admission) return Answer::failure(admission.error());
            prepared.emplace(std::move(*admission));
        }
        // Has to come before the run: it hands out the job while `prepared` still holds it, and
        // the next statement moves `prepared` away. The callback may be empty, and calling an
        // empty `std::function` would throw. It runs on the thread that called `backup`, and the
        // run does not begin until it returns.
        if (admitted) admitted(prepared->job);
        auto run = desktop::run_backup(state, std::move(*prepared), cancel, sink);
        if (!run) return Answer::failure(run.error());
        // Stays empty when the run gives no result, which is how a stopped run is told from a
        // finished one.
        BackupResult copy;
        if (*run) copy = std::move((*run)->snapshot);
        // The outer optional is built explicitly so that it is filled even when `copy` is empty.
        // For a stopped run the caller then sees a filled outer and an empty inner value, not the
        // empty outer value that stands for a skipped schedule.
        return Answer(std::optional<BackupResult>(std::move(copy)));
    }
    Result<desktop::SnapshotPage> snapshot_page(const State& state, const std::string& project_id,
                                                const std::optional<HistoryCursor>& cursor) override {
        return desktop::snapshot_page(*state, project_id, cursor);
    }
    Result<desktop::backup_log::Tail> read_backup_log(const State& state, const std::string& job_id) override {
        return desktop::read_backup_log(*state, job_id);
    }
    Result<Done> export_backup_log(const State& state, const std::string& job_id,
                                   const std::filesystem::path& path) override {
        return desktop::export_backup_log(*state, job_id, path);
    }
    Result<Done> acknowledge_job(const State& state, const std::string& job_id) override {
        return desktop::acknowledge_job(*state, job_id);
    }
    // Profile and secrets are taken by value and moved on, so no second copy of the secrets stays
    // behind in this call. `folder_session` is the optional id of a remote folder session, as
    // answered by `open_remote_directory`.
    Result<std::string> save_profile(const State& state, desktop::Profile profile, desktop::ProfileSecrets secrets,
                                     const std::optional<std::string>& folder_session) override {
        return desktop::save_profile(*state, std::move(profile), std::move(secrets), folder_session);
    }
    Result<Done> test_connection(const State& state, desktop::Profile profile,
                                 desktop::ProfileSecrets secrets) override {
        return desktop::test_connection(*state, std::move(profile), secrets);
    }
    Result<Done> save_policy(const State& state, const std::string& project_id,
                             const desktop::backup_management::Policy& policy) override {
        return desktop::backup_management::save(*state, project_id, policy);
    }
    Result<Done> set_archive_directory(const State& state,
                                       const std::optional<std::filesystem::path>& folder) override {
        return desktop::set_archive_directory(*state, folder);
    }
    bool uses_ssh_agent(const desktop::Profile& profile) override {
        return desktop::project_file::uses_ssh_agent(profile);
    }
    Result<Done> set_pinned(const State& state, const std::string& snapshot_id, bool pinned) override {
        return desktop::backup_management::set_pinned(*state, snapshot_id, pinned);
    }
    Result<desktop::deletion::ProjectDeletion> delete_project(const State& state, const std::string& project_id,
                                                             const std::vector<std::string>& discard) override {
        return desktop::deletion::project(*state, project_id, discard);
    }
    Result<std::vector<std::string>> delete_archive(const State& state, const std::string& snapshot_id) override {
        return desktop::deletion::archive(*state, snapshot_id);
    }
    Result<std::string> forget_archive(const State& state, const std::string& snapshot_id) override {
        return desktop::deletion::forget(*state, snapshot_id);
    }
    Result<std::string> discard_damaged_archive(const State& state, const std::string& snapshot_id) override {
        return desktop::deletion::discard_damaged(*state, snapshot_id);
    }
    Result<Done> save_schedule(const State& state, const std::string& project_id,
                               const desktop::backup_schedule::Settings& settings) override {
        return desktop::backup_schedule::save(*state, project_id, settings);
    }
    // Project files travel with a chain of context messages.
    Result<Done> export_project(const State& state, const std::string& project_id,
                                const wick_core::SecretString& password, const std::filesystem::path& path) override {
        return desktop::answer([&] {
            // The password is only borrowed here, so an explicit copy is made for the callee and
            // the caller's own stays intact. The copy is again a `SecretString` and is wiped like
            // the original. The export returns nothing, hence the separate `Done`.
            desktop::project_file::export_project(*state, project_id, path, wick_core::SecretString(password));
            return Done{};
        });
    }
    Result<std::pair<std::string, bool>> import_project(const State& state, const std::filesystem::path& path,
                                                        const wick_core::SecretString& password) override {
        return desktop::answer([&] {
            // Reduces the import to what the interface uses: the new project's id first, then
            // whether it uses an SSH agent. The order matters, as the pair's members carry no
            // names.
            auto imported = desktop::project_file::import_project(*state, path, wick_core::SecretString(password));
            return std::pair(imported.id, imported.uses_ssh_agent);
        });
    }
    Result<bool> archive_info(const std::string& path, bool restore) override {
        return desktop::archive_info(path, restore);
    }
    Result<desktop::Inspection> inspect_archive(const State& state, const std::string& path,
                                                const std::optional<wick_core::SecretString>& password,
                                                const std::optional<std::string>& restore_to) override {
        // An absent destination stays absent instead of becoming an empty path, so the callee can
        // still tell an inspection from a restore. With a destination, the string is converted to
        // a path.
        std::optional<std::filesystem::path> folder;
        if (restore_to) folder = *restore_to;
        return desktop::inspect_archive(*state, path, password, folder);
    }
    Result<Done> reveal_archive(const State& state, const std::string& snapshot_id) override {
        return desktop::reveal_archive(*state, snapshot_id);
    }
    Result<wick_core::web::Preview> preview_http(const State& state, const std::string& project_id,
                                                 const wick_core::source::SourceConfig& source,
                                                 const std::optional<wick_core::SecretString>& draft) override {
        return desktop::preview_http(*state, project_id, source, draft);
    }
    // Begins a remote browsing session and answers its id. That id is what `list_remote_directory`
    // needs for each folder shown and what `close_remote_directory` takes at the end, so the
    // caller has to keep it from the first listing to the close.
    Result<std::string> open_remote_directory(const State& state, const std::string& project_id,
                                              const wick_core::source::SourceConfig& source,
                                              const std::optional<wick_core::SecretString>& password) override {
        return desktop::open_remote_directory(*state, project_id, source, password);
    }
    Result<std::pair<std::string, std::vector<std::string>>> list_remote_directory(
        const State& state, const std::string& session, const std::optional<std::string>& folder) override {
        auto listed = desktop::list_remote_directory(*state, session, folder);
        // The desktop layer's listing is a named structure and the interface's a pair, so the
        // error text is carried over into a `Result` of the other type. On success the path comes
        // first and the directories second.
        if (!listed) return Result<std::pair<std::string, std::vector<std::string>>>::failure(listed.error());
        return std::pair(std::move(listed->path), std::move(listed->directories));
    }
    Result<Done> close_remote_directory(const State& state, const std::string& session) override {
        return desktop::close_remote_directory(*state, session);
    }
    Result<Done> open_website() override {
        return desktop::answer([] {
            browser::open(browser::PROGRAM_WEBSITE);
            return Done{};
        });
    }
    // The updater reports why updates are unavailable, so having no reason means that the channel
    // can be used.
    bool update_channel_configured() override { return !updater::unavailable_reason().has_value(); }
    // Three answers are possible: a failure when the check could not be made, an empty optional
    // when it found no release to offer, and a release otherwise. A caller has to test the
    // `Result` before looking at the optional.
    Result<std::optional<Release>> check_updates() override {
        return desktop::answer([] { return updater::check(); });
    }
    Result<Done> install_update(const State& state, const Release& release) override {
        return desktop::answer([&] {
            updater::install(*state, release);
            return Done{};
        });
    }
    // Uses its own `try` instead of `desktop::answer`, because the error text is to be made by
    // `core_err`. Only `wick_core::Error` becomes a failure here; an exception of another type
    // passes through to the caller.
    Result<std::string> inspect_host(const std::string& host, std::uint16_t port) override {
        try {
            return wick_core::source::inspect_host(host, port);
        } catch (const wick_core::Error& error) {
            return Result<std::string>::failure(desktop::core_err(error));
        }
    }

private:
    std::shared_ptr<desktop::credentials::Store> store_;
};

}  // namespace

// From here on the refusing versions leave their parameters unnamed, since they read none of them:
// no state is touched, and a null state does no harm. Each method that answers a `Result` fails
// with the same text, so the interface can show it like any other error.
Result<OpenCatalog> UnavailableServices::open_catalog(const std::filesystem::path&, bool) {
    return missing<OpenCatalog>();
}
Result<Language> UnavailableServices::catalog_language(const State&) { return missing<Language>(); }
Result<Done> UnavailableServices::set_language(const State&, Language) { return missing<Done>(); }
Result<wick_desktop::recovery::StartupRecovery> UnavailableServices::prepare_startup_recovery(const State&) {
    return missing<wick_desktop::recovery::StartupRecovery>();
}
Result<wick_desktop::recovery::Report> UnavailableServices::run_startup_recovery(
    const State&, const wick_desktop::recovery::StartupRecovery&,
    const wick_desktop::recovery::StartupRecovery::Progress&) {
    return missing<wick_desktop::recovery::Report>();
}
Result<Overview> UnavailableServices::overview(const State&) { return missing<Overview>(); }
// A failure and not an empty optional, which would read as a scheduled run that was not claimed
// and would pass without a message. `admitted` is not called either.
Result<std::optional<BackupResult>> UnavailableServices::backup(
    const State&, const std::string&, const std::optional<ScheduledRun>&, const wick_core::cancel::Cancellation&,
    const std::function<void(const wick_desktop::recovery::Job&)>&, const BackupSink&) {
    return missing<std::optional<BackupResult>>();
}
Result<wick_desktop::SnapshotPage> UnavailableServices::snapshot_page(const State&, const std::string&,
                                                                      const std::optional<HistoryCursor>&) {
    return missing<wick_desktop::SnapshotPage>();
}
Result<wick_desktop::backup_log::Tail> UnavailableServices::read_backup_log(const State&, const std::string&) {
    return missing<wick_desktop::backup_log::Tail>();
}
Result<Done> UnavailableServices::export_backup_log(const State&, const std::string&, const std::filesystem::path&) {
    return missing<Done>();
}
Result<Done> UnavailableServices::acknowledge_job(const State&, const std::string&) { return missing<Done>(); }
Result<std::string> UnavailableServices::save_profile(const State&, wick_desktop::Profile, wick_desktop::ProfileSecrets,
                                                      const std::optional<std::string>&) {
    return missing<std::string>();
}
Result<Done> UnavailableServices::test_connection(const State&, wick_desktop::Profile, wick_desktop::ProfileSecrets) {
    return missing<Done>();
}
Result<Done> UnavailableServices::save_schedule(const State&, const std::string&,
                                                const wick_desktop::backup_schedule::Settings&) {
    return missing<Done>();
}
Result<Done> UnavailableServices::save_policy(const State&, const std::string&,
                                              const wick_desktop::backup_management::Policy&) {
    return missing<Done>();
}
Result<Done> UnavailableServices::set_pinned(const State&, const std::string&, bool) { return missing<Done>(); }
Result<wick_desktop::deletion::ProjectDeletion> UnavailableServices::delete_project(const State&, const std::string&,
                                                                                    const std::vector<std::string>&) {
    return missing<wick_desktop::deletion::ProjectDeletion>();
}
// An empty list would be a success with nothing to report, so the refusal has to be a failure for
// the archive not to be taken as deleted.
Result<std::vector<std::string>> UnavailableServices::delete_archive(const State&, const std::string&) {
    return missing<std::vector<std::string>>();
}
Result<std::string> UnavailableServices::forget_archive(const State&, const std::string&) {
    return missing<std::string>();
}
Result<std::string> UnavailableServices::discard_damaged_archive(const State&, const std::string&) {
    return missing<std::string>();
}
Result<Done> UnavailableServices::set_archive_directory(const State&, const std::optional<std::filesystem::path>&) {
    return missing<Done>();
}
// A plain `bool` has no room for a failure, so the refusal is the answer that claims nothing.
bool UnavailableServices::uses_ssh_agent(const wick_desktop::Profile&) { return false; }
Result<Done> UnavailableServices::export_project(const State&, const std::string&, const wick_core::SecretString&,
                                                 const std::filesystem::path&) {
    return missing<Done>();
}
Result<std::pair<std::string, bool>> UnavailableServices::import_project(const State&, const std::filesystem::path&,
                                                                         const wick_core::SecretString&) {
    return missing<std::pair<std::string, bool>>();
}
Result<bool> UnavailableServices::archive_info(const std::string&, bool) { return missing<bool>(); }
Result<wick_desktop::Inspection> UnavailableServices::inspect_archive(const State&, const std::string&,
                                                                      const std::optional<wick_core::SecretString>&,
                                                                      const std::optional<std::string>&) {
    return missing<wick_desktop::Inspection>();
}
Result<Done> UnavailableServices::reveal_archive(const State&, const std::string&) { return missing<Done>(); }
Result<wick_core::web::Preview> UnavailableServices::preview_http(const State&, const std::string&,
                                                                  const wick_core::source::SourceConfig&,
                                                                  const std::optional<wick_core::SecretString>&) {
    return missing<wick_core::web::Preview>();
}
Result<std::string> UnavailableServices::open_remote_directory(const State&, const std::string&,
                                                               const wick_core::source::SourceConfig&,
                                                               const std::optional<wick_core::SecretString>&) {
    return missing<std::string>();
}
Result<std::pair<std::string, std::vector<std::string>>> UnavailableServices::list_remote_directory(
    const State&, const std::string&, const std::optional<std::string>&) {
    return missing<std::pair<std::string, std::vector<std::string>>>();
}
Result<Done> UnavailableServices::close_remote_directory(const State&, const std::string&) { return missing<Done>(); }
Result<std::string> UnavailableServices::inspect_host(const std::string&, std::uint16_t) {
    return missing<std::string>();
}
// Answers no for want of an error channel. A caller that asks this first can leave the update
// check alone instead of running into the failure below.
bool UnavailableServices::update_channel_configured() { return false; }
// An empty optional here would tell the user that no newer release exists, though nothing was
// checked.
Result<std::optional<Release>> UnavailableServices::check_updates() {
    return missing<std::optional<Release>>();
}
Result<Done> UnavailableServices::install_update(const State&, const Release&) { return missing<Done>(); }
Result<Done> UnavailableServices::open_website() { return missing<Done>(); }

// The working class is local to this source file, so other code obtains it here and sees only the
// `Services` interface. The store is moved on and shared with each catalog opened through the
// result.
std::shared_ptr<Services> desktop_services(std::shared_ptr<desktop::credentials::Store> store) {
    return std::make_shared<DesktopServices>(std::move(store));
}

}  // namespace tarnwick_iced::app
