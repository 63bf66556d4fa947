/*
 * Seeds a new data folder with sample projects, copies and jobs, then supplies named shots that
 * put an opened App into one state apiece. The folder has to be filled before the App is opened on
 * it, because the shots take their project ids from the App's loaded overview. A shot works either
 * by sending messages and letting the runtime settle, or by writing the App's fields directly
 * where a panel needs no real work behind it. All shots share one App, so `arrange` clears the
 * previous shot's traces before running the next and reports false when the state cannot be
 * reached.
 */
#include "tarnwick_iced/qt/tools/sample_window.hpp"

#include <ctime>

#include "tarnwick_iced/form/form.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace tarnwick_iced::qt::sample {

namespace {

namespace msg = app::msg;
namespace fs = std::filesystem;
using wick_core::i18n::Language;

// In seconds, the unit of `std::time`, which the copies' ages are subtracted from.
constexpr std::uint64_t DAY = 86'400;

// The id is new on each call, so it differs from run to run and shots must look projects up in the
// overview instead of naming them. Settings that just some kinds need (domain, region, host key)
// are filled in by the caller.
wick_desktop::Profile project(std::string name, std::string kind, std::string host, std::string root) {
    wick_desktop::Profile profile;
    profile.id = wick_core::uuid::new_v4();
    profile.name = std::move(name);
    profile.source.kind = std::move(kind);
    profile.source.host = std::move(host);
    profile.source.root = std::move(root);
    profile.source.username = "deploy";
    profile.connection_locked = true;
    return profile;
}

// Whether the App can open its project and schedule forms (a program built
// with form models handed in through the context has them only when given).
template <class A>
bool forms_ready(const A& a) {
    // The test has to depend on the template parameter: in a plain function a missing `forms`
    // member would be a compile error, while here it makes the condition false and the answer
    // true.
    if constexpr (requires { a.context.forms; }) return bool(a.context.forms);
    else return true;
}

// Sends a message and waits for what it started.
void say(app::TestRuntime& runtime, app::Message message) {
    runtime.send(std::move(message));
    runtime.settle();
}

// The sample project of a rendered site, with the long name.
std::string rendered_project(const app::App& app) {
    // Looks for the `browser_render` flag, which `fill` sets on one project. The id is empty when
    // there is no overview or no such project, and callers turn that into "does not apply".
    if (app.overview)
        for (const auto& profile : app.overview->profiles)
            if (profile.source.http.browser_render) return profile.id;
    return {};
}

// First in the overview's order, which need not be the order `fill` inserted them in. An empty id
// makes the shots that capture it answer false.
std::string first_project(const app::App& app) {
    return app.overview && !app.overview->profiles.empty() ? app.overview->profiles.front().id : std::string();
}

// One side of a known pair, in `language`.
std::string in(Language language, std::string_view russian, std::string_view english) {
    // The pair is resolved inside `with_language`, so the choice follows the argument and not the
    // language current in the caller.
    return std::string(wick_core::i18n::with_language(language, [&] { return wick_core::i18n::text(russian, english); }));
}

}  // namespace

// Sample projects of three kinds, a few copies each, a completed and a
// failed job.
void fill(const fs::path& data) {
    auto state = wick_desktop::open_app_state(data);
    // Read once, so the ages of all copies and of the failed job are measured from the same
    // moment.
    const std::uint64_t now = std::uint64_t(std::time(nullptr));
    // The order matters: the lines below address projects by index, and the position also sets the
    // age and size of the copies.
    std::vector<wick_desktop::Profile> projects = {
        project("Магазин & блог", "sftp", "shop.example.org", "/var/www/shop"),
        project("Documentation site", "http", "", "https://docs.example.org/"),
        project("Media bucket", "s3", "example-media", "uploads/"),
        // A name as long as users give them, of a rendered site whose last copy is partial.
        project("Интернет-магазин «Северный ветер» — каталог товаров, блог, справка и архив акций 2019–2026 годов",
                "http", "", "https://wind.example.org/"),
    };
    projects[3].domain = "wind.example.org";
    projects[3].source.http.browser_render = true;
    projects[0].source.host_key = "SHA256:Yk3p2yGQz2m0qvT1s8bX3o3Q9e6Tq1kq8kC8YqJb8lA";
    projects[1].domain = "docs.example.org";
    projects[2].source.s3.region = "eu-central-1";
    // All rows are written within this one call on the catalog's connection; `n` is the project's
    // position in the list.
    state->catalog.with([&](auto& connection) {
        int n = 0;
        for (const auto& profile : projects) {
            connection.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", profile.id, profile.compact());
            for (int copy = 0; copy < 3; ++copy) {
                wick_desktop::Snapshot snapshot;
                snapshot.id = wick_core::uuid::new_v4();
                snapshot.profile_id = profile.id;
                // Copy 0 is a project's newest, and later projects are older: the third project (n
                // = 2) has copies 2, 3 and 4 days old.
                snapshot.created_at = now - std::uint64_t(copy + n) * DAY;
                // Whole mebibytes plus a fixed remainder, so sizes differ and are not round. For n
                // = 1 and copy = 2 it is 7 + 13 + 2 = 22 MiB plus 123,456, or 23,192,128 bytes.
                snapshot.bytes = (std::uint64_t(7 + n * 13 + copy) << 20) + 123'456;
                snapshot.file_count = 1200 + std::uint64_t(copy * 17);
                // Just a recorded path: `fill` itself writes no archive there, so a shot must not
                // rely on reading one.
                snapshot.path = (data / "archives" / (snapshot.id + ".tar")).string();
                snapshot.pinned = copy == 2;
                // Projects of the other kinds get no web summary. For both http projects the
                // newest copy differs from the two older ones, which have 0 and false here.
                if (profile.source.kind == "http")
                    snapshot.web = wick_core::web::WebSummary{412, copy == 0 ? 3u : 0u, copy == 0, "offline/index.html"};
                wick_desktop::insert_snapshot(connection, snapshot, false);
                if (copy == 0) {
                    auto job = wick_desktop::recovery::new_job("backup", profile.id, std::nullopt, std::nullopt);
                    // The job takes its copy's id, which ties the two together; only the newest
                    // copy of a project gets a job.
                    job.id = snapshot.id;
                    job.status = "completed";
                    job.finished_at = snapshot.created_at + 95;
                    job.started_at = snapshot.created_at;
                    wick_desktop::recovery::save(connection, job);
                }
            }
            ++n;
        }
        // Belongs to the bucket project, whose host the error names, and runs for 100 seconds
        // about an hour ago. The error is stored as one fixed text, since `fill` is not told a
        // language.
        auto failed = wick_desktop::recovery::new_job("backup", projects[2].id, std::nullopt, std::nullopt);
        failed.status = "failed";
        failed.started_at = now - 3600;
        failed.finished_at = now - 3500;
        failed.error = "Не удалось подключиться к серверу example-media.s3.eu-central-1.amazonaws.com: время ожидания "
                       "истекло: сервер не ответил за 30 секунд, проверьте адрес, порт и настройки сети";
        wick_desktop::recovery::save(connection, failed);
    });
}

namespace {

// The rendered site's project just after a partial copy: the end of its
// backup as the window hears it, the copy and the run's warning.
bool partial_copy(app::App& a, app::TestRuntime& r) {
    const std::string rendered = rendered_project(a);
    say(r, msg::Navigate{app::Page::project(rendered)});
    if (rendered.empty() || !a.overview) return false;
    // The latest `created_at` wins, whatever order the overview lists copies in; on a tie the
    // first one found stays. With the sample data this is copy 0, three days old, the one marked
    // partial.
    std::optional<wick_desktop::Snapshot> newest;
    for (const auto& copy : a.overview->snapshots)
        if (copy.profile_id == rendered && (!newest || copy.created_at > newest->created_at)) newest = copy;
    // Must be in place before `BackupFinished` is sent: that message carries just the copy, while
    // the warning is held in the live record.
    a.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                             std::make_shared<wick_desktop::Guarded<app::Live>>(), rendered};
    a.live->live->with([&](app::Live& record) {
        record.warning = in(a.language, "Копия сайта неполная: HTTP 503; Сервер перегружен; обход остановлен",
                            "The site copy is partial: HTTP 503; Stopped crawling because the server is "
                            "overloaded");
    });
    say(r, msg::BackupFinished{app::Result<app::BackupResult>(app::BackupResult(newest))});
    return newest.has_value();
}

// The tasks page while the rendered site's backup runs.
bool rendered_crawl(app::App& a, app::TestRuntime& r) {
    const std::string rendered = rendered_project(a);
    say(r, msg::Navigate{app::Page::tasks()});
    // This job is not saved to the catalog; it exists in the live record alone, so clearing `live`
    // is enough to end the pretended run.
    auto job = wick_desktop::recovery::new_job("backup", rendered, std::nullopt, std::nullopt);
    job.status = "running";
    // Taken when the shot is arranged and not when the folder was filled, so the run looks 75
    // seconds old however long the earlier pictures took.
    job.started_at = std::uint64_t(std::time(nullptr)) - 75;
    wick_desktop::BackupProgress progress;
    // Job and progress must carry the same id to describe one run.
    progress.job_id = job.id;
    progress.phase = in(a.language, "Загрузка HTTP/HTTPS", "Downloading over HTTP/HTTPS");
    progress.unit = "URL";
    progress.done = 37;
    progress.total = 120;
    wick_core::transfer::Event event;
    event.phase = progress.phase;
    event.path = "https://wind.example.org/assets/catalog.css";
    event.status = "skipped";
    event.reason = in(a.language, "Ресурс не изменился, использован предыдущий архив",
                      "Unchanged resource reused from the previous archive");
    progress.event = event;
    // Set after the navigation has settled, and nothing is sent afterwards, so the progress stays
    // at 37 of 120 while the window is drawn.
    a.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                             std::make_shared<wick_desktop::Guarded<app::Live>>(), rendered};
    a.live->live->with([&](app::Live& record) {
        record.job = job;
        record.progress = progress;
    });
    return !rendered.empty();
}

// The projects page and the tabs of the first project, `id`.
std::vector<Shot> project_shots(const std::string& id) {
    // The lambdas capture `id` by value because the shots outlive this call. The first one has
    // nothing to do: `arrange` has already opened the projects page.
    return {
        {"projects", [](app::App&, app::TestRuntime&) { return true; }},
        {"project-backups", [id](app::App&, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::project(id)});
             return !id.empty();
         }},
        {"project-schedule", [id](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::Navigate{app::Page::project(id)});
             say(r, msg::SelectProjectTab{app::ProjectTab::Schedule});
             return !id.empty();
         }},
        {"project-management", [id](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::Navigate{app::Page::project(id)});
             say(r, msg::SelectProjectTab{app::ProjectTab::BackupManagement});
             return !id.empty();
         }},
        {"project-options", [id](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::Navigate{app::Page::project(id)});
             say(r, msg::SelectProjectTab{app::ProjectTab::Options});
             return !id.empty();
         }},
    };
}

// The other pages, a new project's form and a backup's end and progress.
std::vector<Shot> page_shots() {
    return {
        {"new-project", [](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::NewProject{});
             return true;
         }},
        {"tasks", [](app::App&, app::TestRuntime& r) { say(r, msg::Navigate{app::Page::tasks()}); return true; }},
        {"partial-copy", partial_copy},
        {"rendered-crawl", rendered_crawl},
        {"settings", [](app::App&, app::TestRuntime& r) { say(r, msg::Navigate{app::Page::settings()}); return true; }},
        {"update-available", [](app::App& a, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::settings()});
             // Written straight into the App after the page has settled, so the shot needs no
             // update check and shows the same release each time.
             a.update_status = {app::UpdateStatus::Available{
                 app::Release{tarnwick_iced::updater::Version::parse("0.2.8"), std::string("Faster backups.")}}};
             return true;
         }},
        {"version-history", [](app::App&, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::version_history()});
             return true;
         }},
        {"job-log", [](app::App& a, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::tasks()});
             if (!a.overview || a.overview->jobs.empty()) return false;
             say(r, msg::OpenJobLog{a.overview->jobs.front().id});
             return true;
         }},
    };
}

// Confirmations, prompts and notes over the pages.
std::vector<Shot> prompt_shots(const std::string& id) {
    // Most of these open a panel by setting its field, without the message that would normally
    // lead there, so no backup, deletion or file access is started. The paths are sample text.
    return {
        {"backup-confirmation", [id](app::App& a, app::TestRuntime&) {
             a.page = app::Page::project(id);
             a.backup_prompt = id;
             return !id.empty();
         }},
        {"delete-confirmation", [id](app::App& a, app::TestRuntime&) {
             a.page = app::Page::project(id);
             a.delete_target = app::DeleteTarget::project(id);
             return !id.empty();
         }},
        {"export-project", [id](app::App& a, app::TestRuntime&) {
             a.page = app::Page::project(id);
             a.project_transfer = app::ProjectTransfer{{}, {}, app::ProjectTransfer::Export{id, false}};
             return !id.empty();
         }},
        {"import-project", [](app::App& a, app::TestRuntime&) {
             a.project_transfer = app::ProjectTransfer{{}, {}, app::ProjectTransfer::Import{"/home/user/shop.tarnwick"}};
             return true;
         }},
        {"archive-prompt", [](app::App& a, app::TestRuntime&) {
             a.prompt = app::ArchivePrompt{"/home/user/archives/shop.tar", {}, std::nullopt, true};
             return true;
         }},
        {"restore-prompt", [](app::App& a, app::TestRuntime&) {
             // Differs from the archive prompt above in its last two members: a folder is given
             // and the flag is false.
             a.prompt = app::ArchivePrompt{"/home/user/archives/shop.tar", {}, std::string("/home/user"), false};
             return true;
         }},
        {"new-project-note", [](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::NewProject{});
             a.note(in(a.language, "Сервер отклонил имя пользователя или пароль",
                       "The server refused the username or password"),
                    true);
             return true;
         }},
        {"leave-new-project", [](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::NewProject{});
             // The changed name is what makes leaving the form worth asking about. The navigation
             // is then expected to be held back by a prompt, and the shot applies only if one
             // really appeared.
             a.form->change(form::Field::Name, "Shop");
             say(r, msg::Navigate{app::Page::settings()});
             return a.leave_prompt.has_value();
         }},
        {"settings-note", [](app::App& a, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::settings()});
             a.note(in(a.language, "Нет доступа для записи в папку архивов", "Cannot write to the archive folder"), true);
             return true;
         }},
        {"close-prompt", [](app::App& a, app::TestRuntime&) {
             a.close_prompt = true;
             return true;
         }},
        {"error-note", [](app::App& a, app::TestRuntime&) {
             a.note("Не удалось подключиться к серверу: время ожидания истекло", true);
             return true;
         }},
    };
}

}  // namespace

std::vector<Shot> shots(const app::App& opened) {
    const std::string id = first_project(opened);
    std::vector<Shot> all = project_shots(id);
    // The order of the result is the order the pictures are made in: project tabs, other pages,
    // then prompts.
    for (const auto& more : {page_shots(), prompt_shots(id)}) all.insert(all.end(), more.begin(), more.end());
    return all;
}

bool arrange(app::App& app, app::TestRuntime& runtime, const Shot& shot, Language language, int width) {
    // Every shot starts from the opened window.
    app.page = app::Page::projects();
    // A field that a new shot sets must be cleared in this list too, or it shows up in later
    // shots. The form matters most: a changed one left open would answer the next shot's
    // `Navigate` with the leave prompt.
    app.form.reset();
    app.log.reset();
    app.backup_prompt.reset();
    app.delete_target.reset();
    app.project_transfer.reset();
    app.prompt.reset();
    app.leave_prompt.reset();
    app.close_prompt = false;
    app.status.reset();
    app.update_status = {};
    app.live.reset();
    // Set before the shot runs, since several shots pick their texts by `a.language`.
    app.language = language;
    app.window_width = float(width);
    if (!shot.arrange(app, runtime)) return false;
    // Set again because the messages a shot sends may have changed the width. On a false answer
    // the App is left partly arranged, which the next call's resets undo.
    app.window_width = float(width);
    return true;
}

}  // namespace tarnwick_iced::qt::sample
