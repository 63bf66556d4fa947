/*
 * Builds the settings page and the version history as trees of nodes. The release notes are
 * constant arrays tied together by RELEASES, which both releases() and version_history() read.
 * settings() stacks one panel per topic and works out two permissions, one for an interactive app
 * and a stricter one that also needs no live job; it passes both to updates(), which turns the
 * App's update status into a line of text and the matching buttons. Nothing is changed here: the
 * buttons carry messages for the App to handle.
 */
#include "tarnwick_iced/view/settings_page.hpp"

#include "tarnwick_iced/system/open_url.hpp"
#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "wick_desktop/jobs/overview.hpp"

namespace tarnwick_iced::view {

namespace {


// Each release has two arrays with the same notes in the same order, so index 1 in Russian is the
// translation of index 1 in English. A new release needs both arrays and a row at the top of
// RELEASES. The arrays must keep static storage, because the table holds only spans over them.
constexpr std::string_view RU_027[] = {"Отдельные ссылки «Показать в файловом менеджере» на страницах проекта и задач",
                                       "Журнал задания открывается прямо из карточки задачи",
                                       "Пароли конфига считаются в символах, а не в байтах"};
constexpr std::string_view EN_027[] = {"“Show in the file manager” on the project and task pages",
                                       "The job log opens straight from its task card",
                                       "Project file passwords are counted in characters, not bytes"};
constexpr std::string_view RU_026[] = {"Копии Kubernetes шифруются по объектам",
                                       "Проверка архива читает индекс S3"};
constexpr std::string_view EN_026[] = {"Kubernetes backups are encrypted object by object",
                                       "Archive verification reads the S3 index"};
constexpr std::string_view RU_025[] = {"Дамп PostgreSQL через SSH-туннель", "Лимит и тайм-аут дампа в настройках БД"};
constexpr std::string_view EN_025[] = {"PostgreSQL dumps through an SSH tunnel",
                                       "Dump limit and timeout in the database settings"};
constexpr std::string_view RU_024[] = {"Инкрементальные копии и закреплённые снимки",
                                       "Политика хранения по проекту", "Очистка не трогает базы инкрементов"};
constexpr std::string_view EN_024[] = {"Incremental backups and pinned snapshots", "A retention policy per project",
                                       "Cleanup keeps the bases of incremental backups"};
constexpr std::string_view RU_023[] = {"Экспорт и импорт проектов с паролем", "Экспорт журнала задания в файл"};
constexpr std::string_view EN_023[] = {"Password-protected project export and import", "Export a job log to a file"};
constexpr std::string_view RU_022[] = {"Выбор папки на сервере в окне обзора",
                                       "Сессия обзора передаётся следующей копии"};
constexpr std::string_view EN_022[] = {"Choose the server folder in a browser window",
                                       "The browsing session is handed to the next backup"};
constexpr std::string_view RU_021[] = {"Копии бакетов S3 с версиями объектов", "Поддержка S3-совместимых сервисов"};
constexpr std::string_view EN_021[] = {"S3 bucket backups with object versions", "S3-compatible services"};
constexpr std::string_view RU_020[] = {"Расписание копий по дням и времени", "Пропущенные запуски не повторяются",
                                       "Работа в фоне после закрытия окна"};
constexpr std::string_view EN_020[] = {"Backup schedules by days and time", "Missed runs are not repeated",
                                       "Keeps running after the window closes"};
// Lists may differ in length between releases, eight lines here against one for 0.1.8, because
// every span carries its own size. Within a release the two languages should stay equal, since no
// code compares them.
constexpr std::string_view RU_019[] = {"Браузерный режим для сайтов на JavaScript",
                                       "Предварительный просмотр обхода сайта",
                                       "Учёт robots.txt и sitemap.xml",
                                       "Пути включения и исключения",
                                       "Разрешённые адреса CDN",
                                       "HTTP Basic и cookies профиля",
                                       "Офлайн-копия открывается с диска",
                                       "Отчёт обхода в архиве"};
constexpr std::string_view EN_019[] = {"Browser mode for JavaScript sites",
                                       "Crawl preview",
                                       "robots.txt and sitemap.xml support",
                                       "Include and exclude paths",
                                       "Allowed CDN origins",
                                       "HTTP Basic and profile cookies",
                                       "The offline copy opens from disk",
                                       "The crawl report is kept in the archive"};
constexpr std::string_view RU_018[] = {"Восстановление незавершённых заданий при запуске"};
constexpr std::string_view EN_018[] = {"Interrupted jobs are recovered at start-up"};
constexpr std::string_view RU_017[] = {"Дамп MySQL и MariaDB", "Дамп на SSH-сервере или локально",
                                       "Процедуры и события в дампе"};
constexpr std::string_view EN_017[] = {"MySQL and MariaDB dumps", "Dumps on the SSH server or locally",
                                       "Routines and events in the dump"};
constexpr std::string_view RU_016[] = {"Копии по FTP и FTPS", "Сертификат CA для FTPS",
                                       "Параллельные загрузки файлов"};
constexpr std::string_view EN_016[] = {"FTP and FTPS backups", "A CA certificate for FTPS", "Parallel file downloads"};
constexpr std::string_view RU_015[] = {"Проверка и восстановление архивов", "Контрольные суммы SHA-256 в манифесте",
                                       "Пароли хранятся в системном хранилище"};
constexpr std::string_view EN_015[] = {"Archive verification and restore", "SHA-256 checksums in the manifest",
                                       "Passwords live in the system credential store"};
constexpr std::string_view RU_014[] = {"Закрепление ключа SSH-сервера"};
constexpr std::string_view EN_014[] = {"Pinned SSH host keys"};
constexpr std::string_view RU_012[] = {"Первая версия: копии по SSH/SFTP в архивы TAR"};
constexpr std::string_view EN_012[] = {"First release: SSH/SFTP backups into TAR archives"};

// The order here is the order on the page, as nothing sorts the table. Versions are plain text and
// are not computed from one another, so the step from 0.1.4 to 0.1.2 needs no filler row.
constexpr Release RELEASES[] = {
    {"0.2.7", RU_027, EN_027}, {"0.2.6", RU_026, EN_026}, {"0.2.5", RU_025, EN_025}, {"0.2.4", RU_024, EN_024},
    {"0.2.3", RU_023, EN_023}, {"0.2.2", RU_022, EN_022}, {"0.2.1", RU_021, EN_021}, {"0.2.0", RU_020, EN_020},
    {"0.1.9", RU_019, EN_019}, {"0.1.8", RU_018, EN_018}, {"0.1.7", RU_017, EN_017}, {"0.1.6", RU_016, EN_016},
    {"0.1.5", RU_015, EN_015}, {"0.1.4", RU_014, EN_014}, {"0.1.2", RU_012, EN_012},
};


// One heading style for the panels of the settings page, so their titles stay alike.
Node section(std::string title) { return text(std::move(title)).bold().sized(18); }


// Takes both permissions because its buttons differ: checking is allowed during a backup,
// installing is not. Without an update channel the panel ends early with the installed version and
// an explanation, and no buttons.
Node updates(const app::App& app, bool enabled, bool free) {
    std::vector<Node> items;
    items.push_back(section(tr({"Обновления", "Updates"})));
    items.push_back(label(trf({"Установленная версия {}", "Installed version {}"}, wick_desktop::PROGRAM_VERSION), 13,
                          palette::MUTED));
    // The pointer is tested first, since the second half dereferences it. An App without services
    // is thus treated like a build with no channel.
    if (!app.context.services || !app.context.services->update_channel_configured()) {
        items.push_back(label(tr({"В этой сборке не настроен канал обновлений.",
                                  "An update channel is not configured for this build."}),
                              13, palette::MUTED));
        return column(10, std::move(items));
    }
    // The status is a variant held by the App, and status is a reference to it. The pointer taken
    // from it therefore stays valid for the whole function and is used three times: for the
    // message, the notes and the install button.
    const auto& status = app.update_status.value;
    const auto* available = std::get_if<app::UpdateStatus::Available>(&status);
    // What the last check said, or that one runs, in one line's room kept
    // before any check too: a check that starts or ends moves nothing.
    Node said = space();
    // A variant holds one alternative at a time, so at most one branch runs. A state with no
    // branch here leaves the blank made above.
    if (std::holds_alternative<app::UpdateStatus::Checking>(status)) {
        said = label(tr({"Проверяем обновления", "Checking for updates"}) + "…", 13);
    } else if (std::holds_alternative<app::UpdateStatus::UpToDate>(status)) {
        said = label(tr({"Установлена актуальная версия", "Пелко is up to date"}), 13, palette::MUTED);
    } else if (const auto* failed = std::get_if<app::UpdateStatus::Failed>(&status)) {
        // The error is filled in by name, so the placeholder must be spelled {error} in both
        // languages.
        said = label(trf({"Не удалось проверить обновления: {error}", "Could not check for updates: {error}"},
                         fmt::arg("error", failed->error)),
                     13, palette::ERROR);
    } else if (available) {
        said = text(trf({"Доступна версия {}", "Version {} is available"}, available->release.version.text()))
                   .bold()
                   .sized(14);
    }
    items.push_back(kept_lines(UPDATE_STATUS, std::move(said)));
    if (available) {
        // Notes are optional and may hold only whitespace; either way no line is added, which
        // avoids an empty gap in the panel. The presence test must come before the value is read.
        if (available->release.notes && !blank(*available->release.notes))
            items.push_back(label(*available->release.notes, 13));
        // Explains why the install button below is inactive: a live job makes free false.
        if (app.live)
            items.push_back(label(tr({"Дождитесь окончания резервного копирования или восстановления",
                                      "Wait for the backup or restore to finish"}),
                                  13));
    }
    std::vector<Node> buttons;
    // A second check cannot be requested while one runs, nor once the app is set to quit when its
    // work is done. A live job alone does not block checking.
    buttons.push_back(action_style(tr({"Проверить обновления", "Check for updates"}),
                                   when(enabled && !app.quit_when_done && !app.update_status.checking(),
                                        app::msg::CheckUpdates{}))
                          .keyed(CHECK_UPDATES));
    // The install button exists only when a newer version was found, and it carries its message
    // only when no backup or restore is running.
    if (available)
        buttons.push_back(action_style(tr({"Установить и перезапустить", "Install and restart"}),
                                       when(free, app::msg::InstallUpdate{}), Look::Accent)
                              .keyed(INSTALL_UPDATE));
    items.push_back(row(8, std::move(buttons)));
    return column(10, std::move(items));
}

}  // namespace

// The span covers a table with static storage, so callers may keep it for as long as the program
// runs.
std::span<const Release> releases() { return RELEASES; }

Node settings(const app::App& app) {
    // The archive folder panel needs the overview, so until it is loaded the page is a single
    // empty text.
    if (!app.overview) return text("");
    const bool enabled = app.interactive();
    // For actions that must not overlap a running job: changing the archive folder, opening an
    // archive and installing an update. Changing the language or the page needs only enabled.
    const bool free = enabled && !app.live;
    const auto& overview = *app.overview;
    // The address shown is the one the button opens.
    std::string site(browser::PROGRAM_WEBSITE);
    if (auto at = site.find("://"); at != std::string::npos) site.erase(0, at + 3);

    std::vector<Node> panels;
    panels.push_back(panel(column(
        8, {section(tr({"О программе", "About"})),
            row(8, {label(tr({"Сайт", "Website"}), 14),
                    button(site, when(enabled, app::msg::OpenProgramWebsite{}), WEBSITE_LINK)
                        .sized(14)
                        .looks(Look::WebLink)})
                .aligned(Align::Center)})));
    // Makes one language button. The current language is highlighted but can still be pressed, and
    // any value other than English gets the Russian id, so a third language would need its own id
    // here. The references it captures are used only within this call.
    auto language = [&](std::string name, app::Language which) {
        return action_style(std::move(name), when(enabled, app::msg::SetLanguage{which}),
                            app.language == which ? Look::Accent : Look::Plain)
            .keyed(which == app::Language::English ? LANGUAGE_ENGLISH : LANGUAGE_RUSSIAN);
    };
    // The two names are not translated, so a reader can find their own language whatever the
    // interface is set to.
    panels.push_back(panel(column(10, {section(tr({"Язык интерфейса", "Interface language"})),
                                       row(8, {language("Русский", app::Language::Russian),
                                               language("English", app::Language::English)})})));
    panels.push_back(panel(updates(app, enabled, free)));
    panels.push_back(panel(row(10, {section(tr({"История версий", "Version history"})),
                                    action_style(tr({"Смотреть изменения", "View changes"}),
                                                 when(enabled, app::msg::Navigate{app::Page::version_history()}))})
                               .aligned(Align::Center)));
    // The reset button is added only when the folder differs from the default, so the row holds
    // one or two buttons. Both need free, since a running job may be using the present folder.
    std::vector<Node> folder;
    folder.push_back(action_style(tr({"Выбрать папку", "Choose folder"}),
                                  when(free, app::msg::OpenDialog{app::Dialog{app::Dialog::ArchiveFolder{}}}),
                                  Look::Accent)
                         .keyed(CHOOSE_ARCHIVE_FOLDER));
    if (!overview.archive_dir_is_default)
        folder.push_back(action_style(tr({"По умолчанию", "Use default"}), when(free, app::msg::UseDefaultArchiveFolder{}))
                             .keyed(DEFAULT_ARCHIVE_FOLDER));
    panels.push_back(panel(column(10, {section(tr({"Хранилище архивов", "Archive storage"})),
                                       label(overview.archive_dir, 12, palette::MUTED), row(8, std::move(folder))})));
    // Both buttons open the same kind of dialog; the flag in OpenArchive tells them apart, false
    // for verifying and true for restoring.
    panels.push_back(panel(column(
        10, {section(tr({"Доступ к вашим данным", "Access your data"})),
             label(tr({"Можно проверить и восстановить архивы TAR и зашифрованные архивы .plk.",
                       "You can verify and restore TAR archives and encrypted .plk archives."}),
                   13, palette::MUTED),
             row(8, {action_style(tr({"Открыть и проверить", "Open and verify"}),
                                  when(free, app::msg::OpenDialog{app::Dialog{app::Dialog::OpenArchive{false}}})),
                     action_style(tr({"Открыть и восстановить", "Open and restore"}),
                                  when(free, app::msg::OpenDialog{app::Dialog{app::Dialog::OpenArchive{true}}}))})})));
    return column(14, std::move(panels)).wide(Length::fill());
}

// Takes the language as an argument instead of asking for the current one, and needs no App: the
// same argument gives the same page.
Node version_history(wick_core::i18n::Language language) {
    const bool russian = wick_core::i18n::is_russian(language);
    std::vector<Node> panels;
    for (const auto& release : RELEASES) {
        std::vector<Node> items;
        // The table holds string views, which do not convert to std::string by themselves, hence
        // the explicit copies here and for the notes.
        items.push_back(text(std::string(release.version)).bold().sized(18));
        // Only the chosen language's list is walked, one bulleted row per note. The list is picked
        // afresh for each release.
        for (auto line : russian ? release.russian : release.english)
            items.push_back(row(8, {label("•", 14, palette::MUTED), label(std::string(line), 14)}));
        panels.push_back(panel(column(8, std::move(items))));
    }
    return column(14, std::move(panels)).wide(Length::fill());
}

}  // namespace tarnwick_iced::view
