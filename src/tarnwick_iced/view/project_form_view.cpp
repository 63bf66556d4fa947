/*
 * Turns the app and form state into the node tree of the project form without changing that state.
 * An open folder browser takes the whole panel; otherwise render gathers nodes in a vector that
 * the section functions append to, so the order of the calls is the order on screen. The source
 * kind picks the source section, and the database, button, status and preview parts follow.
 * Controls carry messages for the app to handle, and the flag e, read from app.interactive() and
 * handed down, tells them whether to act. The stop buttons of running work leave that flag out.
 */
#include "tarnwick_iced/view/project_form_view.hpp"

#include <algorithm>

#include "tarnwick_iced/view/form_widgets.hpp"
#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "wick_core/web/crawl/preview.hpp"

namespace tarnwick_iced::form_view {

using namespace view;
using form::Choice;
using form::Field;
using form::Flag;

namespace {


Node note(std::string text, float size) { return label(std::move(text), size, palette::MUTED); }

// Drops the slashes at the end of a path, however many there are: "/srv/www//" gives "/srv/www",
// while "/" and "" both give an empty string. A caller can then append "/" and a name without
// doubling the slash.
std::string trim_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Shows one of three bodies: the error of a failed read, a line for an empty folder, or a button
// per subfolder. The navigation row above and the cancel and choose row below are added in each
// case, so a failed read still leaves a way home, up or out.
Node browser_panel(const app::App& app, const app::Browser& browser) {
    const bool e = app.interactive();
    std::vector<Node> items;
    items.push_back(text(tr({"Выберите папку на сервере", "Choose a folder on the server"})).bold().sized(18));
    items.push_back(text(browser.path).mono().sized(12).tinted(palette::MUTED));
    // No parent exists at the root or for a path without a slash. The button tests for that as
    // well as for e, because BrowseFolder without a path is the request for the home folder:
    // unguarded, "up" from the root would jump there.
    auto up = parent(browser.path);
    items.push_back(row(8, {action_style(tr({"Домашняя папка", "Home folder"}),
                                         when(e, app::msg::BrowseFolder{std::nullopt}))
                                .keyed(BROWSER_HOME),
                            action_style(tr({"На уровень выше", "Parent folder"}),
                                         when(e && up.has_value(), app::msg::BrowseFolder{up}))
                                .keyed(BROWSER_PARENT)}));
    if (browser.error) {
        // An empty path, or one of slashes only, is retried without a path, which is the same
        // message the home button sends. Any other path is sent again exactly as it was.
        std::optional<std::string> again;
        if (!trim_slashes(browser.path).empty()) again = browser.path;
        items.push_back(label(*browser.error, 13));
        items.push_back(
            action_style(tr({"Повторить", "Retry"}), when(e, app::msg::BrowseFolder{again})).keyed(BROWSER_RETRY));
    } else if (browser.directories.empty()) {
        items.push_back(note(tr({"В этой папке нет вложенных папок.", "This folder has no subfolders."}), 13));
    } else {
        // With the end slashes gone, "/srv/" and "media" join to "/srv/media". At the root the
        // base is empty, so "media" becomes "/media" and not "//media".
        const std::string base = trim_slashes(browser.path);
        for (const auto& name : browser.directories)
            items.push_back(action_style(name, when(e, app::msg::BrowseFolder{base + "/" + name})));
    }
    // Choosing is blocked after a failed read, since the folder in the path line was never listed.
    // Leaving the browser doesn't depend on the error.
    items.push_back(row(8, {action_style(tr({"Отмена", "Cancel"}), when(e, app::msg::CloseBrowser{})).keyed(BROWSER_CANCEL),
                            action_style(tr({"Выбрать эту папку", "Choose this folder"}),
                                         when(e && !browser.error, app::msg::ChooseBrowsedFolder{}), Look::Accent)
                                .keyed(BROWSER_CHOOSE)}));
    return panel(column(10, std::move(items)));
}

// Pairs of the stored kind and its shown name, in button order. The table is built once, on the
// first call, so a translated name put here would keep the language of that moment; "database" is
// left blank for that reason and named by connection_type on each draw. "local" isn't listed, so
// it gets no button.
const std::vector<std::pair<std::string, std::string>>& kinds() {
    static const std::vector<std::pair<std::string, std::string>> fixed = {
        {"http", "HTTP / HTTPS"}, {"ftp", "FTP"}, {"ftps", "FTPS"}, {"sftp", "SSH / SFTP"},
        {"database", ""},         {"s3", "S3"}, {"kubernetes", "Kubernetes"},
    };
    return fixed;
}

// Draws the kind buttons with the current one accented. The lock doesn't hold for "local": such a
// profile can still be moved to a network source. As "local" has no button, none is accented until
// then.
Node connection_type(const form::Form& form, bool e) {
    const auto& profile = form.profile;
    // A locked type keeps its row of buttons, none of them acting, and says
    // so in the caption: nothing below moves when a test locks it.
    const bool locked = profile.connection_locked && profile.source.kind != "local";
    std::vector<Node> buttons;
    // The stored value, not the shown name, goes into the message and the widget id, so both stay
    // the same when the language changes.
    for (const auto& [value, shown] : kinds()) {
        std::string name = value == "database" ? tr({"База данных", "Database"}) : shown;
        buttons.push_back(action_style(std::move(name), when(e && !locked, app::msg::OptionChosen{value, Choice::Kind}),
                                       value == profile.source.kind ? Look::Accent : Look::Plain)
                              .keyed(option_id(Choice::Kind, value)));
    }
    // The locked caption names the protocol in use, because the buttons under it no longer explain
    // why they don't act.
    std::string caption = locked ? trf({"{} · тип закреплён после первого подключения",
                                        "{} · type locked after the first successful connection"},
                                       protocol(profile))
                                 : tr({"Тип подключения", "Connection type"});
    return column(5, {label(std::move(caption), 12, palette::MUTED), flow(std::move(buttons)).spaced(6)});
}

// Serves "ftp", "ftps" and "sftp". The inputs are gathered in a column of their own and added to
// out as one node, so they sit closer together than the 13 units render puts between its items.
void server_section(const form::Form& form, bool e, std::vector<Node>& out) {
    const std::string& kind = form.profile.source.kind;
    std::vector<Node> items;
    items.push_back(row(10, {input(form, Field::Host, tr({"Сервер", "Server"}), "files.example.com", e),
                             input(form, Field::Port, tr({"Порт", "Port"}), "22", e),
                             input(form, Field::Username, tr({"Имя пользователя", "Username"}), "", e)}));
    items.push_back(input(form, Field::ParallelDownloads, tr({"Параллельные загрузки", "Parallel downloads"}), "4", e));
    // The false handed to both helpers selects the login and host key of the site's own server.
    // database_section calls the same helpers with true for the database's SSH server.
    if (kind == "sftp") {
        items.push_back(ssh_auth(form, false, e));
        items.push_back(fingerprint(form, false, e));
    } else {
        // Only "ftp" and "ftps" get here, as render calls this function for three kinds. The hint
        // falls back to an empty placeholder when the form has none to give.
        items.push_back(input(form, Field::Secret, tr({"Пароль FTP / FTPS", "FTP / FTPS password"}),
                              form.source_secret_hint().value_or(""), e));
        // Plain FTP has no certificate to check, so it gets the switch that permits an unencrypted
        // connection. FTPS gets the CA file instead, and leaving that blank means the system trust
        // store.
        if (kind == "ftp")
            items.push_back(toggle(tr({"Разрешить FTP без шифрования", "Allow unencrypted FTP"}),
                                   form.profile.source.ftp.allow_insecure, Flag::AllowInsecure, e));
        else
            items.push_back(file_field(form, Field::CaCertificate, tr({"Сертификат CA", "CA certificate"}),
                                       tr({"Системное хранилище доверия", "System trust store"}), e));
    }
    // Browsing connects to the server, so over SFTP it must wait until the user has trusted the
    // host key. The FTP kinds have no host key and need only e.
    const bool browse = e && (kind != "sftp" || form.trust_host_key);
    items.push_back(row(9, {input(form, Field::Folder, tr({"Папка на сервере", "Server folder"}),
                                  tr({"Выберите папку или введите путь", "Choose a folder or enter a path"}), e),
                            action_style(tr({"Обзор…", "Browse…"}), when(browse, app::msg::BrowseFolder{std::nullopt}))
                                .keyed(BROWSE)})
                        .aligned(Align::End));
    // The switch is on exactly when the profile holds a database. The inputs behind it aren't
    // added here: render appends them after this section.
    items.push_back(toggle(tr({"Добавить базу данных", "Add database"}), form.profile.database.has_value(),
                           Flag::Database, e));
    out.push_back(column(11, std::move(items)));
}

// Appends straight to out, unlike server_section, so each input is spaced like the rest of the
// form. The login and cookie inputs exist only while their switch is on; turning one on moves what
// follows.
void http_section(const form::Form& form, bool e, std::vector<Node>& out) {
    const auto& http = form.profile.source.http;
    out.push_back(input(form, Field::Url, tr({"URL сайта", "Site URL"}), "https://example.com/", e));
    out.push_back(toggle(tr({"Скачивать только раздел стартового URL", "Download only the starting URL’s section"}),
                         http.restrict_to_section, Flag::RestrictToSection, e));
    out.push_back(row(10, {input(form, Field::MaxPages, tr({"Максимум страниц", "Page limit"}), "200", e),
                           input(form, Field::MaxDepth, tr({"Глубина переходов", "Link depth"}), "3", e),
                           input(form, Field::MaxMegabytes, tr({"Лимит загрузки, МиБ", "Download limit, MiB"}), "250", e)}));
    out.push_back(input(form, Field::ParallelDownloads, tr({"Параллельные загрузки", "Parallel downloads"}), "4", e));
    out.push_back(toggle(tr({"Учитывать robots.txt", "Respect robots.txt"}), http.respect_robots, Flag::RespectRobots, e));
    out.push_back(toggle(tr({"Искать страницы через sitemap.xml", "Discover pages through sitemap.xml"}), http.use_sitemap,
                         Flag::UseSitemap, e));
    out.push_back(input(form, Field::AdditionalUrls, tr({"Дополнительные стартовые URL", "Additional start URLs"}),
                        "https://example.com/docs/", e));
    out.push_back(row(10, {input(form, Field::IncludePaths, tr({"Включать страницы по путям", "Include pages under paths"}),
                                 "/docs /blog", e),
                           input(form, Field::ExcludePaths, tr({"Исключить пути", "Exclude paths"}), "/cart /search", e)}));
    out.push_back(input(form, Field::CdnOrigins,
                        tr({"Разрешённые адреса CDN для ресурсов", "Allowed CDN origins for assets"}),
                        "https://cdn.example.com", e));
    out.push_back(input(form, Field::ResourceTypes,
                        tr({"MIME-типы ресурсов для скачивания", "MIME types of assets to download"}),
                        "text/css image/* font/*", e));
    out.push_back(note(tr({"Разделяйте значения пробелами. Для путей учитываются границы разделов, например /docs "
                           "включает /docs/guide.",
                           "Separate entries with spaces. Paths match entire segments, so /docs includes /docs/guide."}),
                       12));
    out.push_back(toggle(tr({"HTTP Basic по HTTPS", "HTTP Basic over HTTPS"}), http.basic_auth, Flag::BasicAuth, e));
    if (http.basic_auth) {
        // Only a profile with an id has been saved before, so only then can a blank password stand
        // for one already kept. A new profile gets no hint.
        std::string hint;
        if (!form.profile.id.empty())
            hint = tr({"Оставьте пустым, чтобы сохранить пароль", "Leave blank to keep the saved password"});
        // Username and Secret are the same form fields the server, S3 and Kubernetes sections use;
        // the labels alone give them their meaning here.
        out.push_back(row(10, {input(form, Field::Username, tr({"Логин HTTP Basic", "HTTP Basic username"}), "", e),
                               input(form, Field::Secret, tr({"Пароль HTTP Basic", "HTTP Basic password"}), hint, e)}));
    }
    out.push_back(toggle(tr({"Отправлять cookies профиля", "Send profile cookies"}), http.use_cookies, Flag::UseCookies, e));
    if (http.use_cookies)
        out.push_back(input(form, Field::Cookies, tr({"Cookies в формате заголовка Cookie", "Cookies in Cookie header format"}),
                            "session=…; locale=ru", e));
    // Both switches bring an input for a stored secret, so one shared note serves them. It appears
    // once even when both are on.
    if (http.basic_auth || http.use_cookies)
        out.push_back(note(tr({"Пустое поле оставляет сохранённое значение для того же адреса. Секреты хранятся в "
                               "системном хранилище.",
                               "A blank field keeps the saved value for the same address. Secrets are stored in the "
                               "system credential store."}),
                           12));
    out.push_back(toggle(tr({"Браузерный режим", "Browser mode"}), http.browser_render, Flag::BrowserRender, e));
    // Said whether the switch is on or not: ticking it moves nothing below.
    out.push_back(note(tr({"Chrome или Chromium загружает JavaScript и прокручивает страницы. Копия сохраняется для "
                               "офлайн-просмотра.",
                               "Chrome or Chromium runs JavaScript and scrolls the pages. The copy is saved for offline "
                               "viewing."}),
                           12));
}

// Reuses the general source fields under other labels: Host holds the bucket, Folder the key
// prefix, Username the access key ID and Secret the secret key. Code that reads these fields must
// look at the source kind first. The inputs form one column, added to out as a single node.
void s3_section(const form::Form& form, bool e, std::vector<Node>& out) {
    out.push_back(column(
        12, {row(10, {input(form, Field::Host, tr({"Бакет", "Bucket"}), "example-bucket", e),
                      input(form, Field::Region, tr({"Регион", "Region"}), "us-east-1", e)}),
             input(form, Field::Endpoint, tr({"Адрес S3-совместимого сервиса", "S3-compatible endpoint"}),
                   tr({"Пусто для Amazon S3", "Leave blank for Amazon S3"}), e),
             input(form, Field::Folder, tr({"Префикс ключей (необязательно)", "Key prefix (optional)"}), "media/", e),
             input(form, Field::Username, tr({"Идентификатор ключа доступа", "Access key ID"}), "", e),
             input(form, Field::Secret, tr({"Секретный ключ", "Secret access key"}), form.source_secret_hint().value_or(""),
                   e),
             toggle(tr({"Копировать историю версий и маркеры удаления", "Back up object versions and delete markers"}),
                    form.profile.source.s3.include_versions, Flag::IncludeVersions, e)}));
}

// The general fields take on yet another meaning here: Folder is the kubeconfig path, Host the
// kubectl path, Username the context and Secret the password that encrypts the backups. Folder and
// Host use file_field because they name files on this computer, not places on a server.
void kubernetes_section(const form::Form& form, bool e, std::vector<Node>& out) {
    out.push_back(file_field(form, Field::Folder, tr({"Локальный kubeconfig", "Local kubeconfig"}), "", e));
    out.push_back(input(form, Field::Username, tr({"Контекст Kubernetes", "Kubernetes context"}), "", e));
    out.push_back(file_field(form, Field::Host,
                             tr({"Путь к kubectl (если не найден автоматически)",
                                 "Path to kubectl (if not found automatically)"}),
                             "", e));
    out.push_back(input(form, Field::Secret,
                        tr({"Пароль шифрования копий (от 12 символов)",
                            "Backup encryption password (at least 12 characters)"}),
                        form.source_secret_hint().value_or(""), e));
}

// Reads profile.database without a check, so the caller must make sure it is set; render does this
// before the call. The inputs shown depend on engine, transport and source kind together, and
// changing one of these can bring or remove whole rows.
void database_section(const form::Form& form, bool e, std::vector<Node>& out) {
    const auto& database = *form.profile.database;
    const bool postgres = database.engine == "postgresql";
    // Two overlapping tests on the transport steer this section. "direct" gets the TLS block only,
    // "ssh" the SSH block only, and "ssh-tunnel" gets both.
    const bool over_ssh = database.transport == "ssh" || database.transport == "ssh-tunnel";
    std::vector<Node> items;
    items.push_back(text(tr({"База данных", "Database"})).bold().sized(18));
    std::vector<std::pair<std::string, std::string>> transports = {
        {"direct", tr({"Напрямую к СУБД", "Direct database connection"})}, {"ssh", tr({"Через SSH", "Via SSH"})}};
    // The tunnel is offered for PostgreSQL alone, so the list of transports has to be built after
    // the engine is known.
    if (postgres) transports.emplace_back("ssh-tunnel", tr({"Через SSH-туннель", "Through an SSH tunnel"}));
    items.push_back(options(tr({"Подключение к БД", "Database connection"}), Choice::Transport, database.transport,
                            transports, e));
    items.push_back(options(tr({"СУБД", "Database engine"}), Choice::Engine, database.engine,
                            {{"mysql", "MySQL"}, {"mariadb", "MariaDB"}, {"postgresql", "PostgreSQL"}}, e));
    items.push_back(row(10, {input(form, Field::DatabaseName, tr({"Имя базы", "Database name"}), "site_database", e),
                             input(form, Field::DatabaseUser, tr({"Пользователь БД", "Database user"}), "db_user", e)}));
    items.push_back(row(10, {input(form, Field::DatabaseHost,
                                   over_ssh ? tr({"Хост БД с SSH-сервера", "Database host as seen from the SSH server"})
                                            : tr({"Сервер БД", "Database server"}),
                                   "127.0.0.1", e),
                             input(form, Field::DatabasePort, tr({"Порт БД", "Database port"}), postgres ? "5432" : "3306",
                                   e)}));
    // A blank password can keep the saved one only while the form still points at the same
    // database. Once same_database() says otherwise the hint goes, because the old password
    // belongs to another place.
    std::string keep;
    if (form.same_database())
        keep = tr({"Оставьте пустым, чтобы сохранить пароль", "Leave blank to keep the saved password"});
    items.push_back(input(form, Field::DatabasePassword, tr({"Пароль БД", "Database password"}), keep, e));
    // Routines and events are choices for MySQL and MariaDB dumps; for PostgreSQL the row is left
    // out.
    if (!postgres)
        items.push_back(row(10, {toggle(tr({"Процедуры и функции", "Procedures and functions"}), database.include_routines,
                                        Flag::IncludeRoutines, e),
                                 toggle(tr({"События", "Events"}), database.include_events, Flag::IncludeEvents, e)}));
    // TLS and the local dump utility go together: both matter when the dump client runs on this
    // computer. With the "ssh" transport neither is shown.
    if (database.transport == "direct" || database.transport == "ssh-tunnel") {
        items.push_back(options("TLS", Choice::TlsMode, database.tls_mode,
                                {{"verify-full", tr({"Проверять сертификат и имя сервера", "Verify certificate and server name"})},
                                 {"disable", tr({"Без TLS", "No TLS"})}},
                                e));
        // Without TLS no certificate is presented, so there is nothing for a CA file to verify.
        if (database.tls_mode != "disable")
            items.push_back(file_field(form, Field::DatabaseCaCertificate, tr({"Сертификат CA", "CA certificate"}),
                                       tr({"Путь к PEM-сертификату", "Path to PEM certificate"}), e));
        items.push_back(file_field(form, Field::ClientPath,
                                   tr({"Утилита дампа на этом компьютере", "Local dump utility"}),
                                   tr({"Автоматический поиск в PATH", "Search PATH automatically"}), e));
    }
    if (over_ssh) {
        // Only an SFTP source has SSH access that the database could share, so the switch isn't
        // offered for other kinds.
        const bool offer_reuse = form.profile.source.kind == "sftp";
        if (offer_reuse)
            items.push_back(toggle(tr({"Использовать SSH/SFTP-доступ этого сайта", "Reuse this site's SSH/SFTP connection"}),
                                   database.use_source_ssh, Flag::UseSourceSsh, e));
        // The reuse flag counts only while the switch for it is on offer. Take an FTP source whose
        // flag is still true: offer_reuse is false, so the SSH inputs are shown and the user can
        // fill them in.
        if (!(offer_reuse && database.use_source_ssh)) {
            items.push_back(row(10, {input(form, Field::SshHost, tr({"SSH-сервер БД", "Database SSH server"}),
                                           "ssh.example.com", e),
                                     input(form, Field::SshPort, tr({"Порт SSH", "SSH port"}), "22", e),
                                     input(form, Field::SshUser, tr({"Пользователь SSH", "SSH user"}), "", e)}));
            // True selects the login and host key of the database's SSH server, which are kept
            // apart from those of the site.
            items.push_back(ssh_auth(form, true, e));
            items.push_back(fingerprint(form, true, e));
        }
    }
    items.push_back(row(10, {input(form, Field::DumpMegabytes, tr({"Лимит дампа, МиБ", "Dump limit, MiB"}), "2048", e),
                             input(form, Field::DumpTimeout, tr({"Тайм-аут дампа, минут", "Dump timeout, minutes"}), "30",
                                   e)}));
    out.push_back(column(11, std::move(items)));
}

// Decides whether the connection test may be started. It looks at the kind and at host key trust,
// not at whether the inputs are filled in, so a blank host doesn't disable the button. "local" has
// no server to test.
bool testable(const form::Form& form) {
    const auto& profile = form.profile;
    const std::string& kind = profile.source.kind;
    if (kind == "local") return false;
    if (kind == "sftp" && !form.trust_host_key) return false;
    // A database with an SSH server of its own brings a second host key and a second trust flag.
    // One set to reuse the site's SSH access isn't held back by that flag.
    if (profile.database && profile.database->uses_ssh() && !profile.database->use_source_ssh &&
        !form.trust_database_host_key)
        return false;
    return true;
}

}  // namespace

// Works on the text alone and never asks the server. "/srv/www/" is trimmed to "/srv/www", its
// last slash is at 4, and the result is "/srv".
std::optional<std::string> parent(std::string_view path) {
    std::string trimmed = trim_slashes(path);
    auto at = trimmed.rfind('/');
    if (at == std::string::npos) {
        // "/" and "///" trim to nothing: the root has no parent.
        return std::nullopt;
    }
    // For "/srv" the last slash is at 0, and cutting there would leave an empty string. The root
    // is returned by name instead.
    if (at == 0) return std::string("/");
    return trimmed.substr(0, at);
}

// Has two faces: a progress line while a crawl runs, or the start button with the last result
// under it. The result comes from the form and the running crawl from the app.
Node http_preview(const app::App& app, const form::Form& form) {
    const bool e = app.interactive();
    // Returning here hides an earlier result while a new one is on its way. The cancel button
    // skips the e test, so the crawl can be stopped even when the app isn't interactive.
    if (app.preview)
        return row(10, {label(tr({"Проверяем страницы и ресурсы…", "Checking pages and assets…"}), 13),
                        action_style(tr({"Отмена", "Cancel"}), app::msg::CancelPreview{}).keyed(PREVIEW_CANCEL)})
            .aligned(Align::Center);
    std::vector<Node> items;
    items.push_back(
        action_style(tr({"Предварительный просмотр", "Preview crawl"}), when(e, app::msg::PreviewCrawl{})).keyed(PREVIEW));
    items.push_back(note(tr({"Просмотр показывает страницы, ресурсы и причины пропусков. Архив появится после создания "
                             "копии.",
                             "The preview lists pages, resources, and reasons for skips. Create a backup to save the "
                             "archive."}),
                         12));
    if (form.preview) {
        const auto& preview = *form.preview;
        // Issues, omissions and pages are numbered as one list in that order, so a single page
        // number covers all three and the problems come first.
        const std::uint64_t total = preview.issues.size() + preview.omissions.size() + preview.pages.size();
        // Rounds up, and keeps at least one page so that pages - 1 can't wrap below zero. With 95
        // entries, (95 + 39) / 40 gives 3 pages; with none the division gives 0 and the result is
        // 1.
        const std::uint64_t pages = std::max<std::uint64_t>(1, (total + PREVIEW_PAGE - 1) / PREVIEW_PAGE);
        // preview_offset is a page number counted from 0, not an entry index. An offset past the
        // end is brought back to the last page: 7 becomes 2 when there are 3 pages.
        const std::uint64_t page = std::min(form.preview_offset, pages - 1);
        // The skipped figure is the full count, which can be larger than the number of omissions
        // listed below it.
        items.push_back(text(trf({"Подходит: {} · Пропущено: {} · Ошибок: {}", "Eligible: {} · Skipped: {} · Issues: {}"},
                                 preview.pages.size(), preview.omitted_count,
                                 preview.issues.size()))
                            .bold()
                            .sized(14));
        if (preview.partial) items.push_back(note(tr({" · неполная копия", "· partial backup"}), 13));
        // `omitted_count` counts every skipped address, also those past the
        // kept list.
        if (preview.issues.size() == 500 || preview.omissions.size() < preview.omitted_count)
            items.push_back(note(tr({"Показаны первые 500 пропусков или замечаний каждого вида",
                                     "Showing up to 500 skipped links and 500 issues"}),
                                 12));
        // The label counts from 1, the messages from 0. On the first page page - 1 wraps to a huge
        // unsigned value, but the page > 0 condition keeps it from being used.
        if (pages > 1)
            items.push_back(row(8, {action_style(tr({"Назад", "Previous"}),
                                                 when(e && page > 0, app::msg::PreviewPage{page - 1}))
                                        .keyed(PREVIEW_PREVIOUS),
                                    label(std::to_string(page + 1) + " / " + std::to_string(pages), 13),
                                    action_style(tr({"Далее", "Next"}),
                                                 when(e && page + 1 < pages, app::msg::PreviewPage{page + 1}))
                                        .keyed(PREVIEW_NEXT)})
                                .aligned(Align::Center));
        const std::string in_scope = tr({"В области обхода", "In crawl scope"});
        // An issue or an omission is shown with its reason; a page with the
        // scope line.
        auto reasoned = [](const wick_core::web::Issue& issue) {
            return column(2, {text(issue.url).mono().sized(12), note(issue.reason, 12)});
        };
        // Finds the list an index falls in by taking off the size of each list it has passed. With
        // 3 issues and 5 omissions, index 10 becomes 7, then 2, and shows pages[2]. The index must
        // be below total, as the last list is read without a check.
        auto entry = [&](std::uint64_t index) -> Node {
            if (index < preview.issues.size()) return reasoned(preview.issues[index]);
            index -= preview.issues.size();
            if (index < preview.omissions.size()) return reasoned(preview.omissions[index]);
            index -= preview.omissions.size();
            return column(2, {text(preview.pages[index]).mono().sized(12), note(in_scope, 12)});
        };
        // The upper bound stops a short last page at the end of the data: page 2 of 95 entries
        // runs from 80 to 94, not to 119.
        for (std::uint64_t i = page * PREVIEW_PAGE; i < std::min(total, (page + 1) * PREVIEW_PAGE); ++i)
            items.push_back(entry(i));
    }
    return column(6, std::move(items));
}

// Assembles the panel from top to bottom: name, kind, source, database, buttons, status line,
// crawl preview. It is rebuilt from the current state on each call, so a section appears or goes
// as soon as the state behind it changes.
Node render(const app::App& app, const form::Form& form) {
    // The browser replaces the form instead of lying over it, so none of the form's buttons can be
    // pressed while a folder is being picked.
    if (app.browser) return browser_panel(app, *app.browser);
    const bool e = app.interactive();
    const auto& profile = form.profile;
    const std::string& kind = profile.source.kind;
    std::vector<Node> items;
    items.push_back(input(form, Field::Name, tr({"Название проекта", "Project name"}),
                          tr({"Название проекта", "Project name"}), e));
    items.push_back(connection_type(form, e));
    // "database" matches none of these branches: it has no source inputs, and its fields come from
    // database_section below.
    if (kind == "ftp" || kind == "ftps" || kind == "sftp")
        server_section(form, e, items);
    else if (kind == "http")
        http_section(form, e, items);
    else if (kind == "s3")
        s3_section(form, e, items);
    else if (kind == "kubernetes")
        kubernetes_section(form, e, items);
    else if (kind == "local")
        items.push_back(note(tr({"Прежние копии доступны во вкладке «Копии». Выберите сетевой источник для новых копий.",
                                 "Find earlier backups on the Backups tab. Choose a network source to create new "
                                 "backups."}),
                             13));
    // The first test protects the dereference in database_section. The others keep database
    // settings held by the profile out of sight for kinds that don't offer them.
    if (profile.database && kind != "http" && kind != "s3" && kind != "kubernetes")
        database_section(form, e, items);
    // Each button has a condition besides e. Cancel waits for applies_at_once(), the test for
    // testable(), and saving is refused for "local", which needs a network source first.
    items.push_back(row(8, {action_style(tr({"Отмена", "Cancel"}), when(e && app.applies_at_once(), app::msg::CancelForm{}))
                                .keyed(CANCEL_FORM),
                            action_style(tr({"Проверить подключение", "Test connection"}),
                                         when(e && testable(form), app::msg::TestConnection{}))
                                .keyed(TEST_CONNECTION),
                            action_style(tr({"Сохранить проект", "Save project"}),
                                         when(e && kind != "local", app::msg::SaveProject{}), Look::Accent)
                                .keyed(SAVE_PROJECT)}));
    // Under the buttons, in room kept for it: nothing moves when it comes
    // or goes, and the user's eyes are there. A running read of the form (a
    // test, a fingerprint or a folder read) is shown there too, with its stop.
    std::optional<Message> stop;
    // The test has a stop button id of its own; the fingerprint and folder reads switch to the
    // shared one below.
    const char* stop_id = TEST_CANCEL;
    // At most one stop is offered, the test's before the others. A folder read already asked to
    // stop gets none, so its line stays until the read ends but can't be cancelled twice.
    if (app.test) {
        stop = app::msg::CancelTest{};
    } else if (app.pin) {
        stop = app::msg::CancelFingerprint{};
        stop_id = view::BUSY_CANCEL;
    } else if (app.browse && !app.browse->cancel.requested()) {
        stop = app::msg::CancelBrowse{};
        stop_id = view::BUSY_CANCEL;
    }
    // app.busy alone isn't enough, since it doesn't tell whether the work belongs to this form.
    // One of the three reads must be running too; otherwise the place shows the form's note.
    if (app.busy && (app.test || app.pin || app.browse)) {
        std::vector<Node> line;
        line.push_back(label(*app.busy + "…", 13, palette::STRONG));
        if (stop) line.push_back(action_style(tr({"Отмена", "Cancel"}), std::move(stop)).keyed(stop_id));
        items.push_back(view::in_note_box(row(10, std::move(line)).aligned(Align::Center)).keyed(FORM_BUSY_LINE));
    } else {
        items.push_back(view::note_place(app, app::NoteTopic::Form));
    }
    // Comes last because its height changes with the result and the page shown, and here that
    // moves none of the inputs or buttons.
    if (kind == "http") items.push_back(http_preview(app, form));
    return panel(column(13, std::move(items)));
}

}  // namespace tarnwick_iced::form_view
