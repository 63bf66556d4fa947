/*
 * Carries one backup of a project from request to recorded result, in two stages. Preparation
 * takes the operation lock, has a detached worker read the project and its secrets under a time
 * limit, then starts a job and its journal and packs it all into a PreparedBackup. The run
 * consumes that value: it captures the database dump and the live source, writes the archive, and
 * then records the job as completed, failed or stopped. The lock and the sleep prevention travel
 * inside the PreparedBackup, so they stay held between the stages until the run releases them.
 */
#include "wick_desktop/jobs/backup_run.hpp"
#include "wick_desktop/jobs/member_checks.hpp"

#include "wick_core/s3/capture.hpp"
#include "wick_desktop/projects/folder_sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "wick_core/channel.hpp"
#include "wick_core/database/backup.hpp"
#include "wick_core/database/capture.hpp"
#include "wick_core/kubernetes/capture.hpp"
#include "wick_core/live/sftp_source.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/storage.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/crawl_checkpoint.hpp"
#include "wick_desktop/projects/run_secrets.hpp"

namespace wick_desktop {

namespace fs = std::filesystem;
namespace cancel = wick_core::cancel;
namespace i18n = wick_core::i18n;
using wick_core::Error;
using i18n::text;

namespace {

// Upper limit on how long prepare_backup_with_job waits for the worker, counted from the moment
// the wait begins.
constexpr auto PREFLIGHT_PATIENCE = std::chrono::seconds(30);
// Longest single wait on the channel. A stop request is looked at between waits, so this bounds
// how late the waiting caller notices it, about 25 ms.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(25);

// Serves two cases: the 30 seconds ran out, or no preparation slot was free to begin with.
std::string timeout_text() {
    return std::string(text("Подготовка бэкапа не завершилась вовремя. Проверьте диск и системное хранилище паролей.",
                            "Backup preparation timed out. Check the drive and the system credential store."));
}

std::string stopped_text() { return err(cancel::cancelled()); }

// Runs `call`; an error becomes the engine's explained text (the fixed
// disk-full message, else the chain).
template <class F>
auto explained(F&& call) -> Result<std::invoke_result_t<F&>> {
    // Only the engine's Error becomes a failed Result here; an exception of another type passes
    // through to the caller.
    try {
        return Result<std::invoke_result_t<F&>>(call());
    } catch (const Error& error) {
        return Result<std::invoke_result_t<F&>>::failure(core_err(error));
    }
}

// Starts a claimed job with the archive folder in force, or makes a new one.
Result<recovery::Job> answer_job(AppState& state, std::string_view project_id, std::optional<recovery::Job> job,
                                 const fs::path& archive_dir) {
    // Both branches run inside one catalog.with call, and answer() turns the outcome into a
    // Result. For a claimed job the folder is set before start_job, so the job is started with the
    // folder that preflight has just checked, not the one it was claimed with.
    return answer([&] {
        return state.catalog.with([&](sqlite::Connection& connection) {
            if (!job) return recovery::begin_backup(connection, state.root, project_id, archive_dir);
            job->archive_dir = archive_dir;
            recovery::start_job(connection, state.root, *job);
            return *job;
        });
    });
}

// A run that ran out of disk space, told by the disk it ran out on: the
// archive folder's, or the data folder's that holds the working files.
// None for any other failure.
std::optional<std::string> out_of_space(const Error& error, const fs::path& archive_dir, const fs::path& root) {
    // Two kinds of evidence count: the engine's own InsufficientSpace marker, or an I/O error
    // among the causes with ENOSPC (disk full) or EDQUOT (quota used up). One match is enough.
    bool short_of_space = error.has<wick_core::storage::InsufficientSpace>();
    for (const auto& cause : error.causes())
        if (const auto* io = dynamic_cast<const wick_core::IoError*>(cause.get()))
            short_of_space = short_of_space || io->os_error() == ENOSPC || io->os_error() == EDQUOT;
    if (!short_of_space) return std::nullopt;
    constexpr std::uint64_t MIB = 1024 * 1024;
    const auto archive_free = wick_core::storage::available(archive_dir);
    const auto data_free = wick_core::storage::available(root);
    // With neither disk measurable there is nothing to name, so the caller keeps the general error
    // text.
    if (!archive_free && !data_free) return std::nullopt;
    // The error does not say which disk filled up, so the smaller free figure decides. With 12 MiB
    // free at the archives and 500 MiB at the data folder, the archive folder is named; a tie also
    // names the archive folder, as when both lie on one disk.
    if (archive_free && (!data_free || *archive_free <= *data_free))
        return i18n::format(
            "На диске с папкой архивов {} не хватает места (свободно {} МиБ). Освободите место на этом диске или "
            "выберите другую папку архивов в настройках и запустите копирование снова; прежние архивы сохранены.",
            "The disk holding the archive folder {} is out of space ({} MiB free). Free up space on that disk or "
            "choose another archive folder in Settings, then run the backup again. Earlier archives are still "
            "available.",
            archive_dir.string(), *archive_free / MIB);
    // data_free is set whenever this point is reached: either archive_free was missing and the
    // check above demanded the other, or the two were compared and data_free was smaller. The
    // division rounds down, so 1.9 MiB is shown as 1.
    return i18n::format(
        "На диске с папкой данных {} не хватает места для рабочих файлов копирования (свободно {} МиБ). Освободите "
        "место на этом диске и запустите копирование снова; прежние архивы сохранены.",
        "The disk holding the data folder {} is out of space for the backup's working files ({} MiB free). Free up "
        "space on that disk and run the backup again. Earlier archives are still available.",
        root.string(), *data_free / MIB);
}

}  // namespace

// Gathers what must stay the same while the secrets are being read: the profile's JSON and its
// credential entries. Two results are compared with != in read_backup_preflight. An unknown
// project gives no error here, just an empty credential list and untouched JSON unless rows exist
// for it.
BackupProfileRevision backup_profile_revision(sqlite::Connection& connection, std::string_view project_id) {
    BackupProfileRevision revision;
    sqlite::Statement& json = connection.cached("SELECT json FROM profiles WHERE id=?1");
    json.bind_all(project_id);
    if (json.step()) revision.json = json.text(0);
    // The statement is cached and outlives this call. Left unreset after a step, it would keep its
    // read open on the connection and get in the way of later use.
    json.reset();
    // The ORDER BY matters to the comparison: without a fixed order, the same rows could come back
    // in another sequence and look like a changed project.
    sqlite::Statement& rows =
        connection.cached("SELECT service, account FROM profile_credentials WHERE profile_id=?1 ORDER BY service");
    rows.bind_all(project_id);
    while (rows.step()) revision.credentials.push_back(credentials::Entry{rows.text(0), rows.text(1)});
    rows.reset();
    return revision;
}

// Runs on the worker thread and gathers everything the backup needs to know before a job exists.
// Most problems end it with an error, but unreadable credentials do not: they travel in the result
// as an Error value and are raised later by capture_snapshot, when there is a job and a journal to
// record them.
Result<BackupPreflight> read_backup_preflight(AppState& state, std::string_view project_id) {
    return answer([&] {
        cancel::check();
        // Refuses to start until the check of incomplete jobs has set this flag.
        if (!state.recovery_planned.load(std::memory_order_acquire))
            throw Error(std::string(text("Идёт проверка незавершённых заданий; дождитесь её окончания",
                                         "Wait for Пелко to finish checking incomplete jobs")));
        // A separate read-only connection keeps the shared catalog free while the credential store
        // waits, which may be as long as the user takes to unlock it.
        sqlite::Connection connection = open_catalog(state.root, sqlite::Mode::read_only);
        // SQLite changes data_version on a connection when some other connection commits, so both
        // readings must come from this same connection. It is read before the transaction: a
        // commit slipping in between then causes one needless comparison, not a missed change.
        const std::int64_t version = connection.pragma_integer("data_version");

        BackupProfileRevision revision;
        std::optional<Profile> profile;
        fs::path archive_dir;
        {
            // One transaction gives the revision, the profile and the archive folder from the same
            // state of the database. Read separately, the revision could describe a different
            // profile from the one that is used.
            sqlite::Transaction transaction(connection);
            revision = backup_profile_revision(connection, project_id);
            profile = profiles::find(connection, project_id);
            if (!profile) throw Error(std::string(text("Профиль не найден", "Profile not found")));
            if (profile->source.kind == "local" && !state.allow_local_sources)
                throw Error(std::string(
                    text("Подключение «Папка» удалено. Выберите сетевой источник в параметрах проекта.",
                         "Local folder connections have been removed. Choose a network source in the project "
                         "options.")));
            profile->check_ssh_fingerprints();
            archive_dir = archive_settings::directory(connection, state.root);
            transaction.commit();
        }

        // The store may keep us waiting for an unlock prompt; the catalog may
        // change meanwhile, which the revision check below notices.
        std::variant<BackupCredentials, Error> secrets = Error(std::string());
        try {
            // The failure is stored instead of thrown, so that the backup goes on to become a
            // recorded job that fails with this reason.
            secrets = read_backup_credentials(*state.credentials, connection, *profile, ProfileSecrets{}, true);
        } catch (const Error& error) {
            secrets = error;
        }

        // If the store's read ended because of a stop, the error was just stored as a credential
        // failure. This check turns it back into a cancellation.
        cancel::check();
        // data_version moves for a commit anywhere in the catalog, so a difference is only a hint.
        // The revision is then read again, and preparation fails only when this project's own rows
        // differ; an edit to another project passes.
        if (connection.pragma_integer("data_version") != version) {
            sqlite::Transaction transaction(connection);
            BackupProfileRevision now = backup_profile_revision(connection, project_id);
            transaction.commit();
            if (now != revision)
                throw Error(std::string(text("Настройки проекта менялись при подготовке бэкапа. Запустите его заново.",
                                             "The project changed during backup preparation. Start the backup "
                                             "again.")));
        }

        // canonical() needs the folder to exist, so it doubles as the test for a disconnected
        // drive. The error_code form keeps the failure in hand for a message with the folder's
        // name, and the resolved path is what the job uses from here on.
        std::error_code ec;
        fs::path canonical = fs::canonical(archive_dir, ec);
        if (ec)
            throw Error(i18n::format(
                "Папка архивов {} недоступна: {}. Подключите диск или выберите другую папку в настройках.",
                "The archive folder {} is unavailable ({}). Connect the drive or choose another folder in Settings.",
                archive_dir.string(), wick_core::errno_text(ec.value())));
        // A folder that is there but cannot take files (a drive remounted
        // read-only, a folder whose rights changed) fails here too, naming
        // the folder, instead of at the first write of the run.
        if (::access(canonical.c_str(), W_OK | X_OK) != 0)
            throw Error(i18n::format(
                "В папку архивов {} нельзя записать: {}. Подключите диск или выберите другую папку в настройках.",
                "The archive folder {} cannot be written ({}). Connect the drive or choose another folder in Settings.",
                canonical.string(), wick_core::errno_text(errno)));
        return BackupPreflight{std::move(*profile), std::move(secrets), std::move(canonical)};
    });
}

// Body of the detached worker. Its arguments come by value because the caller may have given up
// and returned long before this ends. The caller's cancellation and language are put in force
// here, since the reading and its messages happen on this thread.
void backup_preflight(std::optional<cancel::Cancellation> cancellation, i18n::Language language,
                      std::string project_id, std::shared_ptr<AppState> state,
                      wick_core::channel::Sender<PreflightAnswer> result, PreparationSlot slot) {
    std::optional<cancel::Scope> scope;
    if (cancellation) scope.emplace(cancellation->enter());
    try {
        i18n::with_language(language, [&] {
            // The send result is ignored on purpose: after a timeout or a stop the receiver is
            // gone, and the answer has no one left to go to.
            Result<BackupPreflight> answer = read_backup_preflight(*state, project_id);
            (void)result.send(PreflightAnswer(std::move(answer)));
        });
    } catch (...) {
        // Nothing sent: the waiting caller hears that the operation stopped.
    }
    scope.reset();
    // The slot goes back when `slot` goes away, however the body ended.
    (void)slot;
}

// Without a claimed job, answer_job creates a new one once preparation has come far enough.
Result<PreparedBackup> prepare_backup(const std::shared_ptr<AppState>& state, std::string_view project_id) {
    return prepare_backup_with_job(state, project_id, std::nullopt);
}

// The order of steps decides what a failure has to undo. Up to the call of answer_job no job has
// been started here, so an early return only lets the lock, the slot and the sleep prevention go.
// After it the job is on record, and a failure must finish it and clear its files.
Result<PreparedBackup> prepare_backup_with_job(const std::shared_ptr<AppState>& state, std::string_view project_id,
                                               std::optional<recovery::Job> job) {
    using Answer = Result<PreparedBackup>;
    if (cancel::stop_requested()) return Answer::failure(stopped_text());
    // Does not wait for a running operation but reports it at once. The permit is a local until
    // the last statement, so each early return gives it back.
    std::optional<OperationLock::Permit> permit = state->operation_lock.try_acquire();
    if (!permit)
        return Answer::failure(std::string(text("Другая операция уже выполняется", "Another operation is already running")));
    // The slot belongs to the worker, not to this call. A worker stuck in the credential store
    // keeps its slot after the caller timed out, so repeated attempts cannot pile up threads
    // without limit; with no slot left, this fails straight away with the timeout text.
    std::optional<PreparationSlot> slot = PreparationSlot::take();
    if (!slot) return Answer::failure(timeout_text());

    // Room for one message is enough, as the worker sends at most one answer.
    auto [sender, receiver] = wick_core::channel::bounded<PreflightAnswer>(1);
    try {
        // The captures are evaluated on this thread, which is how the worker gets the caller's
        // cancellation and language. The id is copied because project_id is only a view, and the
        // shared state pointer keeps AppState alive for a thread that may outlast this call. The
        // lambda is mutable so that it can move its captures on.
        std::thread([cancellation = cancel::Cancellation::current(), language = i18n::current(),
                     id = std::string(project_id), state, sender = std::move(sender),
                     slot = std::move(*slot)]() mutable {
            wick_core::platform::name_thread("tarnwick-backup-preflight");
            backup_preflight(std::move(cancellation), language, std::move(id), std::move(state), std::move(sender),
                             std::move(slot));
        }).detach();
    } catch (const std::system_error& error) {
        // The system could not start a thread. The slot had already moved into the lambda, so it
        // goes back when the lambda is destroyed.
        return Answer::failure(error.what());
    }

    PreflightAnswer answer;
    {
        auto owned = std::move(receiver);  // dropped when the wait ends, whatever the outcome
        // The steady clock keeps the limit at 30 seconds even when the wall clock is set forward
        // or back.
        const auto deadline = std::chrono::steady_clock::now() + PREFLIGHT_PATIENCE;
        for (;;) {
            // Checked before the deadline, so a stop that coincides with the timeout is reported
            // as a stop.
            if (cancel::stop_requested()) return Answer::failure(stopped_text());
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return Answer::failure(timeout_text());
            // The last wait is cut to what remains: with 10 ms left the slice is 10 ms, not 25. A
            // slice that ends without a value or a disconnect just starts the next round.
            auto slice = std::min<std::chrono::steady_clock::duration>(left, WAIT_SLICE);
            auto status = owned.recv_for(slice, answer);
            if (status == wick_core::channel::RecvStatus::value) break;
            // The sender went away without a message, which happens when backup_preflight
            // swallowed an exception.
            if (status == wick_core::channel::RecvStatus::disconnected)
                return Answer::failure(std::string(text("Фоновая операция остановилась", "Background operation stopped")));
        }
    }
    // A PreflightAnswer can be empty as well as hold a failed Result, hence the two tests here and
    // the double dereference below.
    if (!answer || !answer->ok()) return Answer::failure(answer ? answer->error() : std::string());
    BackupPreflight preflight = std::move(**answer);

    std::optional<power::Awake> awake;
    try {
        awake.emplace(power::Awake::acquire());
    } catch (const Error& error) {
        return Answer::failure(err(error));
    }
    // The last look at the stop request before a job is put on record; from there on a failure
    // needs the job closed as well.
    if (cancel::stop_requested()) return Answer::failure(stopped_text());

    // A connection a save of this same project kept: reused only when it
    // still fits the project and was opened with the run's own secret.
    std::optional<wick_core::source::SftpSession> session;
    try {
        // Takes the kept session out of the shared state. The pointer is cleared in the same call,
        // so a later backup cannot pick up a session that was moved away. A session of another
        // project is left where it is. The lambda's `slot` is that shared pointer, not the
        // preparation slot above.
        std::optional<wick_core::source::RemoteDirectorySession> kept = state->reusable_session.with(
            [&](std::shared_ptr<ReusableSession>& slot) -> std::optional<wick_core::source::RemoteDirectorySession> {
                if (!slot || slot->project_id != project_id) return std::nullopt;
                std::optional<wick_core::source::RemoteDirectorySession> taken(std::move(slot->session));
                slot.reset();
                return taken;
            });
        if (kept) {
            session = std::move(*kept).into_sftp();
            const auto* secrets = std::get_if<BackupCredentials>(&preflight.credentials);
            // Reuse needs three things: the session fits the source, the credentials were read,
            // and the secrets are equal. If credentials hold an Error, `secrets` is null and the
            // session is dropped. It is not put back, so the run then connects anew.
            if (session && !(session->matches(preflight.profile.source) && secrets &&
                             session->secret() == secrets->source.view()))
                session.reset();
        }
    } catch (const Error& error) {
        return Answer::failure(err(error));
    }

    // The point where the job begins to exist or to run. The permit is already held and the
    // archive folder already checked.
    Result<recovery::Job> started = answer_job(*state, project_id, std::move(job), preflight.archive_dir);
    if (!started) return Answer::failure(started.error());
    recovery::Job record = std::move(*started);
    fs::path work = recovery::work(state->root, record.id);

    std::optional<backup_log::Journal> journal;
    try {
        journal.emplace(backup_log::Journal::create(state->root, record.id));
    } catch (const Error& error) {
        std::string message = i18n::format("Не удалось создать журнал копирования: {}",
                                           "Could not create the backup log ({})", err(error));
        // The job has started, so it must not be left open. Finishing it and clearing its files
        // sit in separate try blocks: one failing does not skip the other, and neither replaces
        // the journal error, which is the one worth reporting.
        try {
            state->catalog.with([&](sqlite::Connection& connection) { recovery::finish(connection, record, message); });
        } catch (const Error&) {
        }
        try {
            recovery::cleanup(state->root, record);
        } catch (const Error&) {
        }
        return Answer::failure(message);
    }

    // A short-lived stream without an event sink, just to set the first progress state; run_backup
    // builds its own stream with the caller's sink.
    ProgressStream(record.id, state, nullptr)
        .report(0, 0, text("Подключение и подготовка", "Connecting and preparing"), "", false);
    // Moving the permit and the sleep prevention into the result is what keeps them in force until
    // run_backup lets them go, or until the PreparedBackup is dropped unused.
    return PreparedBackup{std::move(*awake), std::move(*permit), std::move(preflight.profile),
                          std::move(preflight.credentials), std::move(session), std::move(record),
                          wick_core::transfer::utf8_lossy(work.native()), std::move(preflight.archive_dir),
                          std::move(*journal)};
}

// Prepares a job that was already claimed. Since the claim is on record before preparation, a
// failure at any step has to close it here; prepare_backup_with_job does so itself only when the
// journal cannot be created.
Result<PreparedBackup> prepare_claimed_backup(const std::shared_ptr<AppState>& state, std::string_view project_id,
                                              recovery::Job claimed) {
    // The job is moved into the preparation below, so a copy is kept for closing it.
    recovery::Job copy = claimed;
    Result<PreparedBackup> prepared = prepare_backup_with_job(state, project_id, std::move(claimed));
    if (prepared) return prepared;
    try {
        state->catalog.with([&](sqlite::Connection& connection) {
            // The stop request itself decides between the two endings, not the error text, so a
            // user's stop is recorded as stopped rather than failed.
            if (cancel::stop_requested())
                recovery::stop(connection, copy);
            else
                recovery::finish(connection, copy, prepared.error());
        });
    } catch (const Error& error) {
        // If the job cannot be closed, the catalog's error is returned in place of the preparation
        // error.
        return Result<PreparedBackup>::failure(err(error));
    }
    return prepared;
}

// Has three outcomes: a failure, an empty value when claim() hands out no job, which is not an
// error, and a prepared backup.
Result<std::optional<PreparedBackup>> prepare_scheduled_backup(const std::shared_ptr<AppState>& state,
                                                               std::string_view project_id,
                                                               const backup_schedule::Schedule& seen,
                                                               const backup_schedule::LocalDateTime& now) {
    using Answer = Result<std::optional<PreparedBackup>>;
    Result<std::optional<recovery::Job>> claimed = backup_schedule::claim(*state, project_id, seen, now);
    if (!claimed) return Answer::failure(claimed.error());
    if (!*claimed) return Answer(std::nullopt);
    Result<PreparedBackup> prepared = prepare_claimed_backup(state, project_id, std::move(**claimed));
    if (!prepared) return Answer::failure(prepared.error());
    return Answer(std::optional<PreparedBackup>(std::move(*prepared)));
}

namespace {

using backup_run::log_line;
using Policy = std::variant<backup_management::Policy, std::string>;

std::string mib_unit() { return std::string(text("МиБ", "MiB")); }

// A transport other than "ssh-tunnel" and "direct" falls through to the plain SSH wording.
std::string dump_phase(const wick_core::database::DatabaseConfig& database) {
    if (database.transport == "ssh-tunnel")
        return std::string(text("Дамп PostgreSQL через SSH-туннель", "PostgreSQL dump through an SSH tunnel"));
    if (database.transport == "direct") return std::string(text("Дамп БД напрямую", "Direct database dump"));
    return std::string(text("Дамп БД через SSH", "Database dump over SSH"));
}

// The dump of the project's database by its transport. The engine's dump
// retries itself (one retry layer): it is called here as it is.
std::unique_ptr<wick_core::database::DumpCapture> dump_database(const Profile& profile,
                                                                const BackupCredentials& secrets,
                                                                wick_core::source::SftpSession* session,
                                                                const ProgressStream& stream,
                                                                const backup_log::Journal& journal) {
    namespace database = wick_core::database;
    // Dereferenced without a test: capture_snapshot calls this only for a profile with a database.
    const database::DatabaseConfig& settings = *profile.database;
    std::string phase = dump_phase(settings);
    stream.report(0, settings.max_megabytes, phase, mib_unit(), true);
    const database::direct::Progress progress = backup_run::dump_progress(stream, phase, settings.max_megabytes);
    // No stored password becomes an empty view. The view points into `secrets`, which must outlive
    // the capture call.
    std::string_view password = secrets.database ? secrets.database->view() : std::string_view();
    const database::SshConfig ssh = database_ssh(settings, profile.source);
    // The route holds bare pointers to the local `ssh` and to the caller's session, so it is good
    // only within this call. The session may be null. The secret follows the same setting as the
    // connection: the source's own when the database shares its SSH, else the separate database
    // one.
    const database::DumpRoute route{&ssh,
                                    settings.use_source_ssh ? secrets.source.view() : secrets.database_ssh.view(),
                                    session};
    database::DumpCapture dump = database::capture_for_backup(settings, route, password, &progress);
    log_line(stream, journal, "progress",
             text("Дамп БД скачан во временную папку задачи", "Database dump downloaded to the job's temporary folder"));
    return std::make_unique<database::DumpCapture>(std::move(dump));
}

// The web capture of a project: its own crawl store below "http-progress"
// and its newest web copy for conditional requests; a crawl that this job
// did not make is never the answer as it stands.
std::unique_ptr<wick_core::source::Source> capture_web(AppState& state, const Profile& profile,
                                                       const BackupCredentials& secrets, const ProgressStream& stream,
                                                       const backup_log::Journal& journal, std::string_view job) {
    using wick_core::source::Source;
    wick_core::web::auth::HttpAuth auth = wick_core::source::http_auth(profile.source, secrets.source);
    wick_core::storage::private_dir(state.root / "http-progress");
    std::optional<wick_core::web::persistence::PreviousSnapshot> previous;
    // The earlier copy only helps with conditional requests, so a failed lookup is treated like
    // having no copy, and the crawl goes ahead without it.
    Result<std::optional<Snapshot>> latest = latest_http_snapshot(state, profile.id);
    if (latest && *latest) previous = wick_core::web::persistence::PreviousSnapshot{(*latest)->id, profile.id, (*latest)->path};
    const std::string phase(text("Загрузка HTTP/HTTPS", "Downloading over HTTP/HTTPS"));
    const std::string writing(text("Запись офлайн-копии сайта", "Writing the offline copy of the site"));
    const std::string pages(text("страниц", "pages"));
    // One capture reports two stages through two callbacks: URLs while downloading, then pages
    // while writing the offline copy.
    wick_core::web::Capture capture = wick_core::web::capture_profile(
        profile.source.root, profile.source.http, http_checkpoint_path(state.root, profile.id), previous, auth,
        [&](std::uint64_t done, std::uint64_t total) { stream.report(done, total, phase, "URL", false); }, job,
        [&](std::uint64_t done, std::uint64_t total) { stream.report(done, total, writing, pages, false); });
    // A partial copy is saved, but the user is told it is partial, why, and
    // where: the job's log names members by hash, not by address.
    if (capture.report.partial) {
        // Groups the issues by reason in the order they first appear. Reasons and addresses are
        // views into capture.report, so the text must be finished before `capture` is moved into
        // the returned Source.
        std::vector<std::pair<std::string_view, std::vector<std::string_view>>> reasons;
        for (const auto& issue : capture.report.issues) {
            auto it = std::find_if(reasons.begin(), reasons.end(),
                                   [&](const auto& reason) { return reason.first == issue.reason; });
            // The iterator is taken again from insert(), because growing the vector can invalidate
            // the old one.
            if (it == reasons.end()) it = reasons.insert(reasons.end(), {issue.reason, {}});
            if (!issue.url.empty()) it->second.push_back(issue.url);
        }
        std::string why;
        // Keeps the message short: at most five reasons with three addresses each. A reason with
        // four addresses reads "reason (a, b, c, …)", with exactly three "reason (a, b, c)", and
        // with none it stands alone. A sixth reason adds "; …" at the end.
        for (std::size_t i = 0; i < reasons.size() && i < 5; ++i) {
            const auto& [reason, urls] = reasons[i];
            why += (i ? "; " : "") + std::string(reason);
            for (std::size_t j = 0; j < urls.size() && j < 3; ++j) why += (j ? ", " : " (") + std::string(urls[j]);
            if (!urls.empty()) why += urls.size() > 3 ? ", …)" : ")";
        }
        if (reasons.size() > 5) why += "; …";
        std::string warning = i18n::format("Копия сайта неполная: {}", "The site copy is partial: {}", why);
        log_line(stream, journal, "warning", warning);
        stream.warn(std::move(warning));
    }
    return std::make_unique<Source>(Source::Http{std::make_unique<wick_core::source::WebCapture>(std::move(capture))});
}

// The live source of the project's own kind; none for a database-only
// project. Kinds whose capture this build lacks fail with the engine's "not
// available in this build".
std::unique_ptr<wick_core::source::Source> connect_source(AppState& state, const Profile& profile,
                                                          const BackupCredentials& secrets,
                                                          std::optional<wick_core::source::SftpSession>& session,
                                                          const ProgressStream& stream,
                                                          const backup_log::Journal& journal, std::string_view job) {
    using wick_core::source::Source;
    const auto& source = profile.source;
    const std::string& kind = source.kind;
    // A null result means no live source; capture_snapshot then relies on the dump alone.
    if (kind == "database") return nullptr;
    if (kind == "http") return capture_web(state, profile, secrets, stream, journal, job);
    // A guard against a wrong call: capture_snapshot sends this kind to capture_kubernetes before
    // it would come here.
    if (kind == "kubernetes") throw Error("The Kubernetes capture is run by the backup itself");
    if (kind == "local") {
        // Preflight makes the same test; repeated here, it also holds at the point where the
        // folder is really opened.
        if (!state.allow_local_sources)
            throw Error(std::string(text("Подключение «Папка» удалено. Настройте сетевой источник проекта.",
                                         "Local folder connections have been removed. Configure a network source "
                                         "for the project.")));
        return std::make_unique<Source>(Source::Local{fs::canonical(source.root)});
    }
    // The reused session is moved out and the caller's optional emptied, so the source becomes its
    // sole owner. The database dump borrows the same session, and so has to be done before this.
    if (session) {
        wick_core::source::SftpSession taken = std::move(*session);
        session.reset();
        return std::make_unique<Source>(wick_core::source::into_configured_backup_source(std::move(taken), source));
    }
    return std::make_unique<Source>(Source::connect(source, secrets.source));
}

// The cluster's objects, encrypted, in a staging folder of the job's
// workspace. With an incremental base, that copy's archive is offered for
// reuse; when it cannot be reused because it is damaged, the log says so and
// every object is encrypted anew.
wick_core::storage::TempDir capture_kubernetes(const Profile& profile, const BackupCredentials& secrets,
                                               const std::optional<std::string>& base, const fs::path& archive_dir,
                                               const ProgressStream& stream, const backup_log::Journal& journal) {
    namespace kubernetes = wick_core::kubernetes;
    const std::string phase(text("Читаем конфигурацию Kubernetes", "Reading Kubernetes configuration"));
    log_line(stream, journal, "progress", phase);
    stream.report(0, 0, phase, "", false);
    std::optional<kubernetes::PreviousBackup> previous;
    // The base copy is looked for under its id with ".tar" in the current archive folder.
    if (base) previous = kubernetes::PreviousBackup{archive_dir / (*base + ".tar"), *base, profile.id};
    // The callbacks capture locals by reference, so they must not be called after capture()
    // returns.
    kubernetes::CaptureEvents events;
    events.progress = [&](std::size_t recorded) { stream.report(recorded, 0, phase, "", false); };
    // Goes to the log alone: the backup is still whole, it just took more work. The next callback
    // also warns the user, because there objects are missing from the copy.
    events.reuse_abandoned = [&](const Error& why) {
        log_line(stream, journal, "warning",
                 i18n::format("Не удалось использовать предыдущую копию Kubernetes, все объекты зашифрованы заново: {}",
                              "Could not reuse the previous Kubernetes copy; every object was encrypted anew: {}",
                              why.full()));
    };
    events.group_unavailable = [&](const std::string& group_version) {
        std::string warning =
            i18n::format("Группа API Kubernetes {} недоступна (HTTP 503), её объекты не вошли в копию",
                         "The Kubernetes API group {} is unavailable (HTTP 503); its objects are not in this backup",
                         group_version);
        log_line(stream, journal, "warning", warning);
        stream.warn(std::move(warning));
    };
    return kubernetes::capture(profile.source, secrets.source.view(), previous, events);
}

// The S3 capture with its listing progress: entries listed so far, as files.
std::unique_ptr<wick_core::source::Source> capture_s3(const Profile& profile, const BackupCredentials& secrets,
                                                      const ProgressStream& stream, const backup_log::Journal& journal) {
    using wick_core::source::Source;
    const std::string phase(text("Получаем список объектов S3", "Listing S3 objects"));
    log_line(stream, journal, "progress", phase);
    stream.report(0, 0, phase, "", false);
    const std::string unit(text("файлов", "files"));
    wick_core::storage::TempDir folder = wick_core::s3::capture(
        profile.source, secrets.source, [&](std::uint64_t listed) { stream.report(listed, 0, phase, unit, false); });
    // The listing folder moves into the Source and lives as long as it does, unlike the Kubernetes
    // folder, which the source knows only by path.
    return std::make_unique<Source>(Source::S3{std::move(folder)});
}

// Bundles references for one call and owns nothing. `prepared` is not const because the capture
// takes its session and writes the incremental base into its job.
struct Capture {
    const std::shared_ptr<AppState>& state;
    PreparedBackup& prepared;
    const ProgressStream& stream;
    const Policy& policy;
};

// Does the whole capture and returns the snapshot of the written archive; problems leave as
// exceptions, which run_backup turns into the job's failure. The dump is taken first, then the
// live source is opened, then both are written as one archive.
Snapshot capture_snapshot(Capture run) {
    using wick_core::source::Source;
    PreparedBackup& prepared = run.prepared;
    const Profile& profile = prepared.profile;
    const backup_log::Journal& journal = prepared.journal;
    const ProgressStream& stream = run.stream;
    const std::string& kind = profile.source.kind;

    // The workspace and the two observers are held in named locals until the function returns, so
    // they cover the dump, the capture and the writing alike.
    auto workspace = wick_core::storage::workspace(fs::path(prepared.work_dir));
    auto transfers = wick_core::transfer::observe(backup_run::transfer_observer(stream, journal));
    auto retries = wick_core::retry::observe(backup_run::retry_observer(stream, journal));
    cancel::check();
    if (prepared.sftp_session) prepared.sftp_session->watch_cancellation();
    // Credential and policy errors found earlier are raised only now, inside the job, so they end
    // up in its journal and its record like other failures.
    if (const auto* failed = std::get_if<Error>(&prepared.credentials)) throw *failed;
    const BackupCredentials& secrets = std::get<BackupCredentials>(prepared.credentials);
    if (const auto* failed = std::get_if<std::string>(&run.policy)) throw Error(*failed);

    std::unique_ptr<wick_core::database::DumpCapture> dump;
    // Points into prepared.sftp_session, which connect_source may empty. It must not be used after
    // that call.
    wick_core::source::SftpSession* session = prepared.sftp_session ? &*prepared.sftp_session : nullptr;
    if (profile.database) dump = dump_database(profile, secrets, session, stream, journal);

    if (kind == "sftp") {
        std::string_view phase = text("Подключение SFTP", "Connecting over SFTP");
        log_line(stream, journal, "progress", phase);
        stream.report(0, 0, phase, "", false);
    }
    std::optional<std::string> base;
    // std::get cannot throw here, since the string alternative was already turned into an Error
    // above.
    if (std::get<backup_management::Policy>(run.policy).incremental) {
        // Without a base, `base` stays empty and the archive is written without reference to an
        // earlier copy. A base is also noted in the job record.
        base = backup_management::predecessor(*run.state, profile.id, prepared.archive_dir, prepared.job.id);
        prepared.job.incremental_base = base;  // saved again with the finished job
    }

    // The staging folder of a Kubernetes capture outlives the source that
    // lists it and goes once the archive is written.
    std::optional<wick_core::storage::TempDir> cluster_copy;
    // Locals are destroyed in reverse order, so `site` and `source`, declared after the staging
    // folder, go before the folder they read from.
    std::unique_ptr<Source> site;
    if (kind == "kubernetes") {
        cluster_copy.emplace(capture_kubernetes(profile, secrets, base, prepared.archive_dir, stream, journal));
        site = std::make_unique<Source>(Source::Local{cluster_copy->path()});
    } else if (kind == "s3") {
        site = capture_s3(profile, secrets, stream, journal);
    } else {
        site = connect_source(*run.state, profile, secrets, prepared.sftp_session, stream, journal, prepared.job.id);
    }
    // Four cases: dump and site are joined, a dump alone is wrapped with an empty site, a site
    // alone is used as it is, and neither is an error. The last happens for kind "database" when
    // the profile has no database settings.
    std::unique_ptr<Source> source;
    if (dump) {
        std::optional<Source> own;
        if (site) own.emplace(std::move(*site));
        source = std::make_unique<Source>(wick_core::source::with_database(std::move(own), std::move(*dump)));
    } else if (site) {
        source = std::move(site);
    } else {
        throw Error(std::string(text("Не выбран источник резервного копирования", "Choose a backup source")));
    }

    // Reached only after the source was opened or captured without an error, so a failed attempt
    // does not mark the project as connected.
    run.state->catalog.with(
        [&](sqlite::Connection& connection) { profiles::mark_connected(connection, profile.id, kind); });
    if (kind != "sftp") {
        std::string_view phase = text("Получение списка файлов", "Listing files");
        log_line(stream, journal, "progress", phase);
        stream.report(0, 0, phase, "", false);
    }
    auto archive_progress = backup_run::archive_progress(stream, journal, kind == "sftp");
    std::vector<std::string> left_out;
    // Writes the archive and sorts the notices as they arrive: left-out paths are kept for one
    // warning at the end, text notices are logged and shown at once, and the rest goes to the
    // progress display.
    auto [path, manifest] = wick_core::snapshot::create_incremental_with_progress(
        *source, profile.id, kind, prepared.archive_dir, prepared.job.id, base,
        [&](const wick_core::snapshot::ArchiveProgress& notice) {
            if (auto* gone = std::get_if<wick_core::snapshot::ArchiveProgress::LeftOut>(&notice.value))
                left_out = gone->paths;
            else if (auto* note = std::get_if<wick_core::snapshot::ArchiveProgress::Notice>(&notice.value)) {
                // Fewer lanes than asked for is the user's to see, not the log's only.
                log_line(stream, journal, "warning", note->text);
                stream.warn(note->text);
            } else
                archive_progress(notice);
        },
        member_checks());
    // Files left out do not fail the backup. The archive stands, and the user is told what is not
    // in it.
    if (!left_out.empty()) {
        std::string warning = wick_core::snapshot::left_out_warning(left_out);
        log_line(stream, journal, "warning", warning);
        stream.warn(std::move(warning));
    }
    return recovery::snapshot_of(manifest, path);
}

std::string cleanup_warning(std::string_view error) {
    return i18n::format("Не удалось полностью убрать временные файлы: {}", "Could not fully clean up temporary files: {}",
                        error);
}

}  // namespace

// Runs a prepared backup to its end and closes the job. An empty value means stopped, a failure
// carries the sentence for the user, and a BackupResult means the copy is on record. Each return
// goes through release(), after the last log line.
Result<std::optional<BackupResult>> run_backup(const std::shared_ptr<AppState>& state, PreparedBackup prepared,
                                               const cancel::Cancellation& cancellation, const EventSink& sink) {
    using Answer = Result<std::optional<BackupResult>>;
    const ProgressStream stream(prepared.job.id, state, sink);
    const backup_log::Journal journal = prepared.journal;
    log_line(stream, journal, "started", text("Начало копирования", "Backup started"));
    if (const auto& notice = prepared.awake.notice()) log_line(stream, journal, "warning", *notice);

    // Everything after the run's last line is let go in this order: the
    // progress record, the sleep prevention, the operation lock.
    auto release = [&] {
        clear_progress(*state);
        { power::Awake awake = std::move(prepared.awake); }
        { OperationLock::Permit permit = std::move(prepared.operation_permit); }
    };

    cancel::Scope scope = cancellation.enter();
    // The variant holds either the project's policy or the text of the error from reading it. The
    // error is not returned here but thrown by capture_snapshot, so the job fails through the
    // normal path.
    Policy policy = std::string();
    try {
        policy = state->catalog.with(
            [&](sqlite::Connection& connection) { return backup_management::for_run(connection, prepared.profile.id); });
    } catch (const Error& error) {
        policy = err(error);
    }

    // The job log keeps what the libraries and the system said behind a
    // failure; the window gets the sentence alone.
    std::optional<std::string> logged_failure;
    std::optional<std::string> disk_failure;
    Result<Snapshot> captured = explained([&] {
        try {
            return capture_snapshot(Capture{state, prepared, stream, policy});
        } catch (const Error& error) {
            // Free space is measured right at the failure, before cleanup removes the working
            // files and changes the figures.
            disk_failure = out_of_space(error, prepared.archive_dir, state->root);
            // The fuller text is kept when it says more than the user's sentence, or when the disk
            // message is about to replace that sentence, since the original cause would otherwise
            // be lost.
            if (std::string logged = error.logged(); logged != error.full() || disk_failure)
                logged_failure = std::move(logged);
            throw;
        }
    });
    // The disk message names a folder and a remedy, so it takes the place of the general one.
    if (!captured && disk_failure) captured = Result<Snapshot>::failure(std::move(*disk_failure));
    // Closes a session that the source did not take over, for example when the capture failed
    // before connecting.
    prepared.sftp_session.reset();

    // Only remembered for now: how a cleanup error is told depends on whether the backup was
    // stopped, failed or succeeded.
    std::optional<std::string> cleanup_error;
    try {
        recovery::cleanup(state->root, prepared.job);
    } catch (const Error& error) {
        cleanup_error = err(error);
    }
    // The store gave this run its secrets: the items of deleted projects it
    // refused before go now, not at some later save.
    if (std::holds_alternative<BackupCredentials>(prepared.credentials)) credentials::drain_queue(*state);

    // finalize() throwing means a stop came in. It outranks the capture's result: even when the
    // archive was written, the job is recorded as stopped and recovery::complete is not reached.
    bool stopped = false;
    try {
        cancellation.finalize();
    } catch (const Error&) {
        stopped = true;
    }
    if (stopped) {
        try {
            state->catalog.with([&](sqlite::Connection& connection) { recovery::stop(connection, prepared.job); });
        } catch (const Error& error) {
            release();
            return Answer::failure(err(error));
        }
        log_line(stream, journal, "stopped", stopped_text());
        release();
        // A stop with leftovers is returned as a failure, so the user hears of the files; a stop
        // without them returns the empty value.
        if (cleanup_error) return Answer::failure(*cleanup_error);
        return Answer(std::nullopt);
    }

    std::optional<std::string> failure;
    if (captured) {
        try {
            // The new copy is recorded before old ones are pruned or the crawl store is cleared.
            // If recording fails, both steps are skipped, so older copies and the crawl are still
            // there.
            state->catalog.with(
                [&](sqlite::Connection& connection) { recovery::complete(connection, prepared.job, *captured); });
        } catch (const Error& error) {
            failure = err(error);
        }
        const auto* rules = std::get_if<backup_management::Policy>(&policy);
        // Without keep_latest nothing is pruned. The new snapshot's id is passed along with the
        // number to keep.
        if (!failure && rules && rules->keep_latest) {
            try {
                const std::size_t removed =
                    backup_management::prune(*state, prepared.profile.id, captured->id, *rules->keep_latest);
                // Silent when nothing was removed. Otherwise the count picks the word form: 1
                // gives "1 older backup", 3 gives "3 older backups".
                if (removed > 0)
                    log_line(stream, journal, "progress",
                             i18n::format("Политика хранения удалила {}", "The retention policy removed {}",
                                          i18n::plural("{0, plural, one{# старую копию} few{# старые копии} "
                                                       "many{# старых копий} other{# старой копии}}",
                                                       "{0, plural, one{# older backup} other{# older backups}}",
                                                       removed)));
            } catch (const Error& error) {
                // The new copy is already on record, so a retention problem is a warning and the
                // backup still succeeds.
                std::string warning = i18n::format("Не удалось применить политику хранения: {}",
                                                   "Could not apply the backup retention policy: {}", err(error));
                log_line(stream, journal, "warning", warning);
                stream.warn(std::move(warning));
            }
        }
        // The finished crawl is in the copy now; kept, it would answer the
        // next crawl with the same identity without asking the site.
        if (!failure && prepared.profile.source.kind == "http") {
            try {
                clear_http_checkpoint(http_checkpoint_path(state->root, prepared.profile.id));
            } catch (const Error& error) {
                std::string warning = cleanup_warning(err(error));
                log_line(stream, journal, "warning", warning);
                stream.warn(std::move(warning));
            }
        }
    } else {
        failure = captured.error();
    }
    if (failure) {
        // Also reached when recovery::complete failed, so the job is closed as failed with that
        // error. A catalog error here is ignored in favour of the backup's own failure, except for
        // Poisoned, which is returned instead.
        try {
            state->catalog.with(
                [&](sqlite::Connection& connection) { recovery::finish(connection, prepared.job, *failure); });
        } catch (const Error& error) {
            if (error.has<Poisoned>()) {
                release();
                return Answer::failure(err(error));
            }
        }
    }

    if (cleanup_error) {
        // After a success the user is warned about the leftovers. After a failure the note goes to
        // the log only, so that it does not compete with the real reason.
        if (!failure) {
            std::string warning = cleanup_warning(*cleanup_error);
            log_line(stream, journal, "warning", warning);
            stream.warn(std::move(warning));
        } else {
            log_line(stream, journal, "warning", *cleanup_error);
        }
    }
    if (failure) {
        // The log gets the detailed text only if the capture itself failed and left one. When the
        // capture succeeded, the failure came from the catalog and is logged as it is.
        log_line(stream, journal, "failed", captured || !logged_failure ? *failure : *logged_failure);
        release();
        return Answer::failure(*failure);
    }
    log_line(stream, journal, "completed", text("Архив проверен и сохранён", "Archive verified and saved"));
    release();
    return Answer(std::optional<BackupResult>(BackupResult{std::move(*captured)}));
}

}  // namespace wick_desktop
