/*
 * Turns an accepted release into a verified program folder staged beside the running one, then
 * starts the old program as a supervisor. The public entry takes the operation lock and rechecks
 * the channel before the platform part does the work. There, control runs strictly forward: check
 * the installed folder, download, verify, unpack, check the new folder, stage, hand off. Every
 * refusal is an exception, so an early exit unwinds the two temporary-folder guards, which delete
 * their folders unless the handoff disarmed them.
 */
#include "tarnwick_iced/updater/update_install.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "tarnwick_iced/system/usage.hpp"
#include "wick_core/error.hpp"
#include "wick_core/fd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/process.hpp"
#include "wick_core/storage.hpp"
#include "wick_desktop/system/power.hpp"

namespace tarnwick_iced::updater {

namespace {

namespace i18n = wick_core::i18n;
namespace fs = std::filesystem;
using wick_core::Error;

std::string write_access() {
    return std::string(i18n::text("Для установки нужны права записи в папку приложения",
                                  "Installing requires write access to the application folder"));
}

std::string atomic_replace_message() {
    return std::string(i18n::text("Не удалось атомарно заменить пакет «Пелко»",
                                  "Could not replace the Пелко bundle atomically"));
}

// Owns the parsed property-list tree. Items fetched from the dictionary belong to that tree, so
// they are valid only while this object lives.
struct Plist {
    plist_t node = nullptr;
    ~Plist() {
        if (node) plist_free(node);
    }
};

// Returns none both for a missing key and for a value that is not a string, so callers need a
// single test for either case.
std::optional<std::string> string_value(plist_t dict, const char* key) {
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    // The library hands out its own allocated copy of the string, which the caller has to free.
    std::free(value);
    return out;
}

}  // namespace

void install(wick_desktop::AppState& state, const Release& release, const Channel& channel,
             const InstallLimits& limits) {
    // Refuses an unconfigured channel before the lock is taken or any request is sent.
    if (auto reason = unavailable_reason(channel)) throw Error(*reason);
    // Does not wait: a running backup or restore makes the installation fail at once. The permit
    // stays in scope until this function returns, so it covers the download and the handoff too.
    auto permit = state.operation_lock.try_acquire();
    if (!permit)
        fail("Дождитесь окончания резервного копирования или восстановления", "Wait for the backup or restore to finish");
    wick_desktop::power::Awake awake = wick_desktop::power::Awake::acquire();
    std::optional<Release> current = check(channel);
    if (!current) fail("Обновлений нет", "No updates available");
    // Equality covers notes, address, signature and publication time as well as the version, so a
    // manifest that keeps the version but changes its signature also stops here.
    if (!(*current == release))
        fail("Доступный выпуск изменился. Проверьте обновления ещё раз",
             "The available release has changed. Check for updates again");
    platform::install(state, release, channel.public_key, channel, limits);
}

namespace platform {

SigningMode signing_mode(std::string_view report) {
    const std::vector<std::string_view> rows = lines(report);
    // Only the last "designated" line counts. If it lacks either Developer ID mark, the search
    // ends and the signature lines below decide.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (!it->starts_with("designated => ")) continue;
        // The prefix "designated => " is 14 characters long, so what remains is the bare
        // requirement.
        std::string_view rest = it->substr(14);
        if (rest.find("anchor apple generic") != std::string_view::npos &&
            rest.find("certificate leaf[subject.OU]") != std::string_view::npos)
            return SigningMode{std::string(rest)};
        break;
    }
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // The last line with either prefix decides. A closing "Signature size=" line therefore
        // leads to the error, even if "Signature=adhoc" stands earlier in the report.
        if (!it->starts_with("Signature=") && !it->starts_with("Signature size=")) continue;
        if (*it == "Signature=adhoc") return SigningMode{};
        break;
    }
    fail("Автообновление поддерживает сборки с подписью ad hoc или Developer ID",
         "Automatic updates support ad hoc and Developer ID signed builds");
}

SigningMode installed_signing(const fs::path&) { return SigningMode{}; }

fs::path app_executable(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / EXECUTABLE_NAME; }

fs::path installed_bundle(const fs::path& executable) {
    auto outside = [] {
        fail("Запустите «Пелко» из пакета .app", "Launch Пелко from its .app bundle");
    };
    // Resolves symbolic links, including /proc/self/exe, so the folder found is the real one and
    // not that of a link. Throws when the path does not exist.
    fs::path exe = fs::canonical(executable);
    // Three steps up undo "Contents/MacOS/<executable>":
    // /opt/Demo.app/Contents/MacOS/tarnwick-iced gives /opt/Demo.app.
    fs::path bundle = exe.parent_path().parent_path().parent_path();
    std::error_code ec;
    if (bundle.empty() || !fs::exists(bundle, ec) || bundle.extension() != ".app" ||
        bundle.filename() == ".app")
        outside();
    fs::path expected = app_executable(bundle);
    // Rebuilding the expected path and comparing it part by part proves the inner folder names and
    // the executable name, which the three steps up did not look at.
    if (!std::equal(expected.begin(), expected.end(), exe.begin(), exe.end())) outside();
    return bundle;
}

fs::path installed_bundle() { return installed_bundle("/proc/self/exe"); }

void validate_bundle(const fs::path& bundle, const Version& expected) {
    struct stat info;
    if (::stat(app_executable(bundle).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        fail("В пакете отсутствует исполняемый файл", "The app bundle is missing its executable");
    const fs::path info_path = bundle / "Contents" / "Info.plist";
    std::ifstream in(info_path, std::ios::binary);
    if (!in) throw wick_core::os_error(errno, info_path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    Plist doc;
    // The parser takes a 32-bit length. A larger file is not parsed at all, leaves the node null
    // and is reported as no property list.
    if (text.size() < 0xFFFFFFFFu) plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &doc.node);
    if (!doc.node) throw Error(fmt::format("{}: not a property list", info_path.string()));
    if (plist_get_node_type(doc.node) != PLIST_DICT)
        throw Error(fmt::format("{}: the property list is not a dictionary", info_path.string()));
    // A missing key yields none, which differs from any string, so it is refused like a wrong
    // value.
    if (string_value(doc.node, "CFBundleIdentifier") != std::string(BUNDLE_ID) ||
        string_value(doc.node, "CFBundleExecutable") != std::string(EXECUTABLE_NAME))
        fail("Пакет предназначен для другого приложения", "The package is for a different app");
    auto version = string_value(doc.node, "CFBundleShortVersionString");
    if (!version) fail("Не указана версия пакета Linux", "The Linux bundle version is missing");
    // Build metadata takes part in equality: 1.2.0+a does not match 1.2.0+b.
    if (Version::parse(*version) != expected)
        fail("Версия пакета не совпадает с версией обновления", "The bundle version differs from the update version");
}

void verify_codesign(const fs::path& bundle, const std::optional<std::string>& requirement) {
    auto refuse = [](std::string_view why) {
        throw Error(i18n::format("Не удалось подтвердить подпись программы для Linux: {}",
                                 "Could not verify the Linux program signature ({})", why));
    };
    if (requirement) refuse("a Developer ID requirement cannot be checked on Linux");
    const fs::path exe = app_executable(bundle);
    struct stat info;
    // Unlike the stat in validate_bundle, lstat does not follow links, so an executable that is a
    // symbolic link is refused here.
    if (::lstat(exe.c_str(), &info) != 0) refuse(fmt::format("{}: {}", exe.string(), std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) refuse(fmt::format("{} is not a regular file", exe.string()));
    if ((info.st_mode & S_IXUSR) == 0) refuse(fmt::format("{} is not executable", exe.string()));
}

TempFolder::~TempFolder() {
    if (!armed_ || path_.empty()) return;
    // Errors are swallowed because a destructor may run during unwinding, where a second exception
    // would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TempFolder create_update_folder(const fs::path& folder, std::string_view suffix) {
    for (int attempt = 0;; ++attempt) {
        fs::path path = folder / (std::string(TEMP_PREFIX) + wick_core::storage::random_suffix() + std::string(suffix));
        // mkdir both tests and claims the name in one step. A name already taken is retried with a
        // new suffix, up to 17 attempts in all; any other error throws at once.
        if (::mkdir(path.c_str(), 0700) == 0) return TempFolder(path);
        if (errno == EEXIST && attempt < 16) continue;
        throw wick_core::os_error(errno).context(write_access());
    }
}

TempFolder stage_for_exchange(const fs::path& app_folder, const fs::path& new_bundle) {
    TempFolder staged = create_update_folder(app_folder, ".app");
    // rename may replace an empty directory, so the folder just created reserves the name until
    // the new bundle takes its place. Both paths must be on one file system, which holds in
    // install because the work folder also lies in the application folder.
    if (::rename(new_bundle.c_str(), staged.path().c_str()) != 0) throw wick_core::os_error(errno).context(atomic_replace_message());
    return staged;
}

void handoff(const fs::path& installed, const fs::path& data_dir, TempFolder& work, TempFolder& staged) {
    wick_core::process::Command command = wick_core::process::Command::inherit(app_executable(installed));
    // The supervisor receives this process's id, the data folder, the work folder and the staged
    // folder, in that order.
    command.arguments = {"--supervise-update", std::to_string(::getpid()), data_dir.string(), work.path().string(),
                         staged.path().string()};
    try {
        wick_core::process::Child::spawn(command, wick_core::process::Pipes{.inherit = true}).release();
    } catch (Error& error) {
        error.context(std::string(i18n::text("Не удалось запустить установку обновления после закрытия «Пелко»",
                                             "Could not start the update after closing Пелко")));
        throw;
    }
    // Disarmed only after the spawn succeeded: the supervisor now needs both folders, while a
    // failed spawn leaves them to be deleted by their guards.
    work.keep();
    staged.keep();
}

void install(wick_desktop::AppState& state, const Release& release, std::string_view key, const Channel& channel,
             const InstallLimits& limits) {
    const fs::path installed = installed_bundle();
    validate_bundle(installed, Version::parse(command_line::VERSION));
    const SigningMode mode = installed_signing(installed);
    verify_codesign(installed, mode.requirement);
    const fs::path app_folder = installed.parent_path();
    if (app_folder.empty()) fail("Папка приложения недоступна", "The application folder is unavailable");

    TempFolder work = create_update_folder(app_folder, "");
    wick_core::storage::private_dir(work.path());
    // O_TMPFILE creates a file without a name, so the package disappears when its last descriptor
    // closes. It is opened for reading too, because the same descriptor is verified and unpacked
    // later.
    wick_core::Fd file(::open(work.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.get() < 0) throw wick_core::os_error(errno, work.path().string());

    Client http = client(std::chrono::seconds(300), channel);
    std::uint64_t copied = 0;
    bool too_large = false;
    Client::Reply reply = http.get(release.url, [&](std::string_view chunk) {
        // Tested before writing, so the file never exceeds the limit. With a limit of 10 and 6
        // bytes copied, a chunk of 4 is accepted and one of 5 stops the transfer.
        if (copied + chunk.size() > limits.package) {
            too_large = true;
            return false;
        }
        wick_core::process::write_all(file.get(), chunk);
        copied += chunk.size();
        return true;
    });
    // A stopped transfer returns normally, so this flag is what turns it into an error.
    if (too_large) fail("Пакет обновления слишком велик", "The update package is too large");
    if (reply.status >= 400) status_error(reply.status, release.url);

    // Writing left the offset at the end; verification has to start at the first byte.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) throw wick_core::os_error(errno);
    verify_download(file.get(), key, release.signature, release.version, release.published_at);
    if (::lseek(file.get(), 0, SEEK_SET) != 0) throw wick_core::os_error(errno);
    // Unpacks from the descriptor that was just verified, without opening a path again, and gives
    // up ownership of it.
    fs::path bundle = unpack(file.release(), work.path(), limits.unpack);
    // The unpacked folder must state exactly the release's version and pass the same checks as the
    // installed one before it is moved beside it.
    validate_bundle(bundle, release.version);
    verify_codesign(bundle, mode.requirement);
    TempFolder staged = stage_for_exchange(app_folder, bundle);
    handoff(installed, state.root, work, staged);
}

}  // namespace platform

}  // namespace tarnwick_iced::updater
