// Writes a PNG of every page and panel of the main window, wide and compact,
// in Russian and in English, so a person can look at the program without
// running it. It fills a data folder with sample projects, copies and jobs,
// opens it as the program does, puts the App into each state and draws the
// window offscreen. Not part of the tests: pixels are never compared.
//
// tarnwick-screenshots OUTPUT_FOLDER DATA_FOLDER
#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarnwick_iced/app.hpp"
#include "tarnwick_iced/qt/reconciler.hpp"
#include "tarnwick_iced/qt/style.hpp"
#include "tarnwick_iced/runtime.hpp"
#include "tarnwick_iced/window_view.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/catalog.hpp"
#include "wick_desktop/profiles.hpp"
#include "wick_desktop/recovery.hpp"
#include "wick_desktop/snapshots.hpp"

namespace {

namespace app = tarnwick_iced::app;
namespace msg = tarnwick_iced::app::msg;
namespace fs = std::filesystem;
using wick_core::i18n::Language;

constexpr std::uint64_t DAY = 86'400;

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

// Sample projects of three kinds, a few copies each, a completed and a
// failed job.
void fill(const fs::path& data) {
    auto state = wick_desktop::open_app_state(data);
    const std::uint64_t now = std::uint64_t(std::time(nullptr));
    std::vector<wick_desktop::Profile> projects = {
        project("Магазин & блог", "sftp", "shop.example.org", "/var/www/shop"),
        project("Documentation site", "http", "", "https://docs.example.org/"),
        project("Media bucket", "s3", "example-media", "uploads/"),
    };
    projects[0].source.host_key = "SHA256:Yk3p2yGQz2m0qvT1s8bX3o3Q9e6Tq1kq8kC8YqJb8lA";
    projects[1].domain = "docs.example.org";
    projects[2].source.s3.region = "eu-central-1";
    state->catalog.with([&](auto& connection) {
        int n = 0;
        for (const auto& profile : projects) {
            connection.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", profile.id, profile.compact());
            for (int copy = 0; copy < 3; ++copy) {
                wick_desktop::Snapshot snapshot;
                snapshot.id = wick_core::uuid::new_v4();
                snapshot.profile_id = profile.id;
                snapshot.created_at = now - std::uint64_t(copy + n) * DAY;
                snapshot.bytes = (std::uint64_t(7 + n * 13 + copy) << 20) + 123'456;
                snapshot.file_count = 1200 + std::uint64_t(copy * 17);
                snapshot.path = (data / "archives" / (snapshot.id + ".tar")).string();
                snapshot.pinned = copy == 2;
                wick_desktop::insert_snapshot(connection, snapshot, false);
                if (copy == 0) {
                    auto job = wick_desktop::recovery::new_job("backup", profile.id, std::nullopt, std::nullopt);
                    job.id = snapshot.id;
                    job.status = "completed";
                    job.finished_at = snapshot.created_at + 95;
                    job.started_at = snapshot.created_at;
                    wick_desktop::recovery::save(connection, job);
                }
            }
            ++n;
        }
        auto failed = wick_desktop::recovery::new_job("backup", projects[2].id, std::nullopt, std::nullopt);
        failed.status = "failed";
        failed.started_at = now - 3600;
        failed.finished_at = now - 3500;
        failed.error = "Не удалось подключиться к серверу example-media.s3.eu-central-1.amazonaws.com: время ожидания "
                       "истекло: сервер не ответил за 30 секунд, проверьте адрес, порт и настройки сети";
        wick_desktop::recovery::save(connection, failed);
    });
}

struct Shot {
    std::string name;
    // Puts the App into the state to draw, through messages where it can;
    // false when the shot does not apply.
    std::function<bool(app::App&, app::TestRuntime&)> arrange;
};

// Whether the App can open its project and schedule forms (a program built
// with form models handed in through the context has them only when given).
template <class A>
bool forms_ready(const A& a) {
    if constexpr (requires { a.context.forms; }) return bool(a.context.forms);
    else return true;
}

// Sends a message and waits for what it started.
void say(app::TestRuntime& runtime, app::Message message) {
    runtime.send(std::move(message));
    runtime.settle();
}

std::string first_project(const app::App& app) {
    return app.overview && !app.overview->profiles.empty() ? app.overview->profiles.front().id : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnwick-screenshots OUTPUT_FOLDER DATA_FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tarnwick_iced::qt::apply_looks(application);

    const fs::path output = argv[1];
    const fs::path data = argv[2];
    fs::remove_all(data);
    fs::create_directories(output);
    fill(data);

    auto [booted, boot] = app::App::boot(app::Context{app::desktop_services()}, data, app::Handshake{});
    app::App app = std::move(booted);
    app::TestRuntime runtime(app);
    runtime.run(std::move(boot));
    runtime.settle();
    say(runtime, msg::WindowOpened{1});
    const std::string id = first_project(app);
    const std::vector<Shot> shots = {
        {"projects", [](app::App&, app::TestRuntime&) { return true; }},
        {"project-backups", [&](app::App&, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::project(id)});
             return !id.empty();
         }},
        {"project-schedule", [&](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::Navigate{app::Page::project(id)});
             say(r, msg::SelectProjectTab{app::ProjectTab::Schedule});
             return !id.empty();
         }},
        {"project-management", [&](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::Navigate{app::Page::project(id)});
             say(r, msg::SelectProjectTab{app::ProjectTab::BackupManagement});
             return !id.empty();
         }},
        {"project-options", [&](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::Navigate{app::Page::project(id)});
             say(r, msg::SelectProjectTab{app::ProjectTab::Options});
             return !id.empty();
         }},
        {"new-project", [](app::App& a, app::TestRuntime& r) {
             if (!forms_ready(a)) return false;
             say(r, msg::NewProject{});
             return true;
         }},
        {"tasks", [](app::App&, app::TestRuntime& r) { say(r, msg::Navigate{app::Page::tasks()}); return true; }},
        {"settings", [](app::App&, app::TestRuntime& r) { say(r, msg::Navigate{app::Page::settings()}); return true; }},
        {"update-available", [](app::App& a, app::TestRuntime& r) {
             say(r, msg::Navigate{app::Page::settings()});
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
        {"backup-confirmation", [&](app::App& a, app::TestRuntime& r) {
             a.page = app::Page::project(id);
             a.backup_prompt = id;
             return !id.empty();
         }},
        {"delete-confirmation", [&](app::App& a, app::TestRuntime& r) {
             a.page = app::Page::project(id);
             a.delete_target = app::DeleteTarget::project(id);
             return !id.empty();
         }},
        {"export-project", [&](app::App& a, app::TestRuntime& r) {
             a.page = app::Page::project(id);
             a.project_transfer = app::ProjectTransfer{{}, {}, app::ProjectTransfer::Export{id, false}};
             return !id.empty();
         }},
        {"import-project", [](app::App& a, app::TestRuntime& r) {
             a.project_transfer = app::ProjectTransfer{{}, {}, app::ProjectTransfer::Import{"/home/user/shop.tarnwick"}};
             return true;
         }},
        {"archive-prompt", [](app::App& a, app::TestRuntime& r) {
             a.prompt = app::ArchivePrompt{"/home/user/archives/shop.tar", {}, std::nullopt, true};
             return true;
         }},
        {"close-prompt", [](app::App& a, app::TestRuntime& r) {
             a.close_prompt = true;
             return true;
         }},
        {"error-note", [](app::App& a, app::TestRuntime& r) {
             a.note("Не удалось подключиться к серверу: время ожидания истекло", true);
             return true;
         }},
    };

    QWidget host;
    host.setObjectName(QStringLiteral("tarnwick-window"));
    host.setAttribute(Qt::WA_StyledBackground);
    tarnwick_iced::qt::Reconciler reconciler(&host, [](app::Message, std::shared_ptr<tarnwick_iced::qt::Binding>) {});
    int written = 0;
    for (const auto& shot : shots) {
        for (Language language : {Language::Russian, Language::English}) {
            for (int width : {1180, 800}) {
                // Every shot starts from the opened window.
                app.page = app::Page::projects();
                app.form.reset();
                app.log.reset();
                app.backup_prompt.reset();
                app.delete_target.reset();
                app.project_transfer.reset();
                app.prompt.reset();
                app.close_prompt = false;
                app.status.reset();
                app.update_status = {};
                app.language = language;
                app.window_width = float(width);
                bool applies = shot.arrange(app, runtime);
                if (!applies) continue;
                app.window_width = float(width);
                host.resize(width, 780);
                reconciler.apply(wick_core::i18n::with_language(language, [&] { return tarnwick_iced::view::render(app); }));
                host.show();
                // Wrapped texts settle their heights over a few layout passes.
                for (int pass = 0; pass < 5; ++pass) {
                    QApplication::sendPostedEvents();
                    QApplication::processEvents();
                }
                const std::string file = shot.name + "-" + (language == Language::Russian ? "ru" : "en") + "-" +
                                         (width < 850 ? "compact" : "wide") + ".png";
                if (!host.grab().save(QString::fromStdString((output / file).string()))) {
                    std::fprintf(stderr, "could not write %s\n", file.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    std::printf("%d pictures in %s\n", written, output.c_str());
    std::fflush(stdout);
    ::_exit(0);
}
