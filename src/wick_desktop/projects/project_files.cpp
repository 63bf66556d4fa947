/*
 * Converts a stored project to and from one password-encrypted file. Export reads the project and
 * its secrets, empties the id and machine-local paths, builds the JSON in one presized buffer and
 * encrypts it into a file that is published last. Import runs the other way: it checks the header,
 * decrypts, parses, writes the attached files into a new folder and only then stores the project
 * under a new id. The attachment map ties the steps together, as import takes entries out as it
 * writes them and refuses any left over. Until the project is stored, an exception removes the new
 * folder.
 */
#include "wick_desktop/projects/project_files.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "wick_core/age.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/io.hpp"
#include "wick_core/json.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/tar.hpp"
#include "wick_core/text.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/projects/run_secrets.hpp"

namespace wick_desktop::project_file {

namespace fs = std::filesystem;
namespace age = wick_core::age;
namespace json = wick_core::json;
namespace i18n = wick_core::i18n;
using wick_core::Error;
using wick_core::SecretString;

namespace {

constexpr std::string_view SCHEMA = "tarnwick.project";
constexpr std::uint32_t VERSION = 1;

Error message(std::string_view russian, std::string_view english) { return Error(std::string(i18n::text(russian, english))); }

[[noreturn]] void fail(std::string_view russian, std::string_view english) { throw message(russian, english); }

// Runs `call`; an Error it throws gets the pair as its outer context.
template <class F>
decltype(auto) under(std::string_view russian, std::string_view english, F&& call) {
    return wick_core::with_context(i18n::text(russian, english), std::forward<F>(call));
}

[[noreturn]] void unavailable() { fail("Папка файлов проекта недоступна", "The project files folder is unavailable"); }

// `name`, or "name (2)", "name (3)", ... when a stored project has it, so
// that an imported project can be told apart from the one it was exported
// from. Takes the catalog mutex.
std::string distinct_name(AppState& state, const std::string& name) {
    return state.catalog.with([&](sqlite::Connection& connection) {
        // json_extract raises an error on malformed JSON, so json_valid stands in front of it to
        // keep one broken row from stopping an import.
        sqlite::Statement& taken = connection.cached(
            "SELECT EXISTS(SELECT 1 FROM profiles WHERE json_valid(json) AND json_extract(json,'$.name')=?1)");
        // The statement is cached and shared between calls, so it is reset before returning;
        // SQLite refuses to bind new values to a statement that has been stepped and not reset.
        auto used = [&](const std::string& candidate) {
            taken.bind_all(candidate);
            bool found = taken.step() && taken.boolean(0);
            taken.reset();
            return found;
        };
        // Each candidate is built from the original name, not from the previous candidate. With
        // "Shop" and "Shop (2)" stored, importing "Shop" tries both and returns "Shop (3)", not
        // "Shop (2) (3)".
        std::string candidate = name;
        for (unsigned n = 2; used(candidate); ++n) candidate = fmt::format("{} ({})", name, n);
        return candidate;
    });
}

[[noreturn]] void too_large() { fail("Конфиг проекта слишком большой", "The project file is too large"); }

[[noreturn]] void invalid_file() { fail("Некорректный конфиг проекта", "Invalid project file"); }

[[noreturn]] void empty_or_large() {
    fail("Файл подключения пуст или превышает 1 МиБ", "The connection file is empty or exceeds 1 MiB");
}

[[noreturn]] void kubernetes_refused() {
    fail("Профиль Kubernetes использует локальный kubeconfig. Создайте профиль на другом компьютере вручную.",
         "A Kubernetes profile uses a local kubeconfig. Create the profile manually on the other computer.");
}

// Indexes the table by the enum's numeric value, so ATTACHMENTS must list its rows in the order of
// the enum: source_key is row 0 and database_ca row 3. Reordering one without the other would give
// files the wrong names.
const AttachmentKind& kind_of(Attachment kind) { return ATTACHMENTS[static_cast<std::size_t>(kind)]; }

// Opens a file, repeating the call when a signal interrupts it. O_CLOEXEC is added to whatever the
// caller asks for, so programs started later do not inherit descriptors of key files. The mode
// matters only together with O_CREAT.
int open_or_throw(const fs::path& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw wick_core::os_error(errno, path.string());
    return fd;
}

void fsync_or_throw(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) throw wick_core::os_error(errno, path.string());
}

// A text built straight into one wiped buffer of a size known beforehand.
class PlainText {
public:
    // The capacity is final: the buffer never grows, so no reallocation can leave an earlier copy
    // of the secrets behind in freed memory.
    explicit PlainText(std::size_t capacity) : bytes_(capacity) {}
    void append(std::string_view part) {
        // used_ never exceeds the buffer size, so the subtraction cannot wrap around. Reaching the
        // throw means the capacity estimate in serialise no longer matches what it writes.
        if (part.size() > bytes_.size() - used_) throw Error("project file: plaintext buffer overrun");
        std::memcpy(bytes_.data() + used_, part.data(), part.size());
        used_ += part.size();
    }
    // Points into this object's buffer, so the view must not be used after the object is gone.
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), used_}; }

private:
    age::SecretBytes bytes_;
    std::size_t used_ = 0;
};

// Wipes every string and number of a parsed document when it goes away: the
// parser's copies of the secrets and of the attached files.
class WipedDocument {
public:
    // Keeps only a reference, so the document must outlive this object. Declaring it directly
    // after the document ensures that, since locals are destroyed in reverse order.
    explicit WipedDocument(json::Value& value) : value_(value) {}
    ~WipedDocument() { wipe(value_); }
    WipedDocument(const WipedDocument&) = delete;
    WipedDocument& operator=(const WipedDocument&) = delete;

private:
    static void wipe(json::Value& value) {
        if (value.is_string()) {
            auto& text = value.get_ref<std::string&>();
            // sodium_memzero is used because a compiler may drop an ordinary memset on memory that
            // is about to be freed.
            if (!text.empty()) sodium_memzero(text.data(), text.size());
        } else if (value.is_number()) {
            // Attached files are stored as arrays of byte numbers, so the numbers are as secret as
            // the strings.
            value = 0;
        } else if (value.is_structured()) {
            for (auto& element : value) wipe(element);
        }
    }
    json::Value& value_;
};

using AttachmentMap = std::map<Attachment, age::SecretBytes>;

// Reads one attached file for export into a wiped buffer.
age::SecretBytes read_attachment(const AttachmentKind& kind, const std::string& path) {
    // The context names the fixed file name of the kind, such as site-ssh.key, so the user can
    // tell which of the project's files could not be opened.
    OpenFile file = under(fmt::format("Не удалось открыть файл подключения {}", kind.file_name),
                          fmt::format("Could not open connection file {}", kind.file_name),
                          [&] { return read_regular(path, ATTACHMENT_LIMIT); });
    // One byte more than the limit, so that a file which grows after its size was checked is
    // noticed: reading 1048577 bytes means it is too large, while exactly 1048576 is accepted. The
    // result is then copied into a buffer of the exact length.
    age::SecretBytes buffer(ATTACHMENT_LIMIT + 1);
    wick_core::tar::FdSource source(file.fd());
    std::size_t n = wick_core::io::read_full(source, age::MutableBytes(buffer.data(), buffer.size()));
    if (n == 0 || n > ATTACHMENT_LIMIT) empty_or_large();
    return age::SecretBytes(age::Bytes(buffer.data(), n));
}

// The compact plaintext of a project file.
PlainText serialise(const Profile& profile, const BackupCredentials& secrets, const AttachmentMap& attachments) {
    std::string record = profile.compact();
    SecretString credentials_text = secrets.to_json_text();
    // An upper bound for everything appended below. The fixed text around the record and the
    // credentials takes 84 bytes, within the 128 allowed. A new member in the format must be
    // counted here too, or append throws.
    std::size_t capacity = record.size() + credentials_text.view().size() + 128;
    // A byte takes at most three digits and a comma, hence the factor 4: the bytes 7 and 255
    // become "7,255", five characters out of eight reserved. The extra 8 covers the quotes, colon,
    // brackets and separating comma of the member, six characters in all.
    for (const auto& [kind, bytes] : attachments) capacity += bytes.size() * 4 + kind_of(kind).json_name.size() + 8;
    PlainText text(capacity);
    text.append(R"({"schema":")");
    text.append(SCHEMA);
    text.append(R"(","version":)");
    text.append(std::to_string(VERSION));
    text.append(R"(,"profile":)");
    text.append(record);
    text.append(R"(,"credentials":)");
    text.append(credentials_text.view());
    text.append(R"(,"attachments":{)");
    bool first = true;
    for (const auto& [kind, bytes] : attachments) {
        if (!first) text.append(",");
        first = false;
        text.append("\"");
        text.append(kind_of(kind).json_name);
        text.append("\":[");
        char number[4];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The largest value, 255, needs three digits, so the four-character array always
            // suffices and the error code can be ignored. No terminator is written; the length
            // comes from the returned end pointer.
            auto [end, ec] = std::to_chars(number, number + sizeof number, bytes.data()[i]);
            (void)ec;
            if (i > 0) text.append(",");
            text.append(std::string_view(number, static_cast<std::size_t>(end - number)));
        }
        // The digits of the last byte are still on the stack after the loop.
        sodium_memzero(number, sizeof number);
        text.append("]");
    }
    text.append("}}");
    return text;
}

struct ProjectFile {
    Profile profile;
    BackupCredentials credentials;
    AttachmentMap attachments;
};

// The plaintext's document; every failure but a foreign schema or version is
// "Invalid project file", without the parser's own text.
ProjectFile parse_plaintext(std::string_view text) {
    json::Value document;
    try {
        document = json::parse(text);
    } catch (const Error&) {
        invalid_file();
    }
    WipedDocument wiped(document);
    ProjectFile file;
    std::string schema;
    std::uint64_t version = 0;
    try {
        // Types are checked before each value is read, so a document of the wrong shape ends as
        // "Invalid project file" and not as a conversion error from the JSON library.
        if (!document.is_object()) invalid_file();
        auto member = [&](const char* key) -> const json::Value& {
            auto found = document.find(key);
            if (found == document.end()) invalid_file();
            return *found;
        };
        const json::Value& schema_value = member("schema");
        const json::Value& version_value = member("version");
        if (!schema_value.is_string() || !version_value.is_number_unsigned()) invalid_file();
        schema = schema_value.get<std::string>();
        version = version_value.get<std::uint64_t>();
        // Separates nonsense from a plausible other version: 4294967296 is an invalid file, while
        // 2 passes here and is reported below as unsupported.
        if (version > UINT32_MAX) invalid_file();
        const json::Value& profile = member("profile");
        if (!profile.is_object()) invalid_file();
        file.profile = Profile::from_json(profile);
        const json::Value& secrets = member("credentials");
        if (!secrets.is_object()) invalid_file();
        file.credentials = BackupCredentials::from_json(secrets);
        const json::Value& attachments = member("attachments");
        if (!attachments.is_object()) invalid_file();
        for (const auto& [name, bytes] : attachments.items()) {
            const AttachmentKind* kind = nullptr;
            for (const auto& candidate : ATTACHMENTS)
                if (candidate.json_name == name) kind = &candidate;
            if (!kind || !bytes.is_array()) invalid_file();
            // Sizes are not judged here: an empty or oversized array is accepted and refused
            // later, in write_attachment.
            age::SecretBytes data(bytes.size());
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const json::Value& byte = bytes[i];
                // Refuses negative and fractional numbers as well as anything above 255, so the
                // narrowing to one byte below loses nothing.
                if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) invalid_file();
                data.data()[i] = static_cast<std::uint8_t>(byte.get<std::uint64_t>());
            }
            file.attachments.emplace(kind->kind, std::move(data));
        }
    } catch (const Error&) {
        invalid_file();
    }
    // Stands outside the try block because the catch above would turn this message into "Invalid
    // project file". It is reached only after all the members have been read, so a file of another
    // version that also has another shape is reported as invalid.
    if (schema != SCHEMA || version != VERSION)
        fail("Версия конфига проекта не поддерживается", "Unsupported project file version");
    return file;
}

// A folder that is removed with its contents unless kept.
class NewFolder {
public:
    NewFolder() = default;
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;
    ~NewFolder() {
        // path_ is set only after mkdir succeeded, so a folder that already existed is never
        // removed here.
        if (!path_ || kept_) return;
        // The variant with an error code is used because this destructor may run while another
        // exception is in flight, and a second one would end the program.
        std::error_code ignored;
        fs::remove_all(*path_, ignored);
    }
    // mkdir both tests the name and takes it in one step, so two imports can never share a folder.
    // A name already in use leads to another random suffix; any other error, or the 65537th clash,
    // is thrown.
    void create(const fs::path& parent) {
        for (int attempt = 0;; ++attempt) {
            fs::path path = parent / ("project-" + wick_core::storage::random_suffix());
            if (::mkdir(path.c_str(), 0700) == 0) {
                path_ = std::move(path);
                return;
            }
            if (errno != EEXIST || attempt == 1 << 16) throw wick_core::os_error(errno, path.string());
        }
    }
    const std::optional<fs::path>& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::optional<fs::path> path_;
    bool kept_ = false;
};

// Writes one carried file of an imported project into its folder and points
// the project's field at it.
void write_attachment(const AttachmentKind& kind, std::string& field, AttachmentMap& attachments,
                      const NewFolder& folder) {
    // The path in the file comes from another computer, so it is dropped first. A certificate that
    // was not supplied then leaves the field empty, while a missing key stops the import.
    field.clear();
    auto found = attachments.find(kind.kind);
    if (found == attachments.end()) {
        if (kind.key) fail("В конфиге отсутствует файл SSH-ключа", "The project file is missing its SSH key");
        return;
    }
    // Taking the entry out of the map marks it as used; import_project treats whatever remains
    // after all kinds are handled as unexpected.
    age::SecretBytes bytes = std::move(found->second);
    attachments.erase(found);
    if (bytes.size() == 0 || bytes.size() > ATTACHMENT_LIMIT) empty_or_large();
    if (!folder.path()) unavailable();
    fs::path path = *folder.path() / kind.file_name;
    // O_EXCL and O_NOFOLLOW make the open fail if anything, a link included, already has this
    // name, so existing data is never overwritten. Mode 0600 keeps the file from other users from
    // the moment it exists.
    OpenFile file(open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    wick_core::tar::FdSink sink(file.fd());
    sink.write(bytes.view());
    // Flushes the content only; the folder entries are flushed by import_project once all the
    // files are written.
    fsync_or_throw(file.fd(), path);
    // The path becomes part of the project's JSON record, which can hold only UTF-8 text, while a
    // Linux path may contain any bytes.
    if (!wick_core::text::is_utf8(path.native()))
        fail("Путь файла подключения должен быть в UTF-8", "The connection file path must use UTF-8");
    field = path.native();
}

// The kinds in the order an import handles them.
constexpr Attachment IMPORT_ORDER[] = {Attachment::source_key, Attachment::ftp_ca, Attachment::database_ca,
                                       Attachment::database_key};

}  // namespace

// A database that goes through the source's SSH connection has no sign-in of its own, so
// use_source_ssh excludes it from the second test and the source alone decides.
bool uses_ssh_agent(const Profile& profile) {
    if (profile.source.kind == "sftp" && profile.source.auth.method == "agent") return true;
    const auto& database = profile.database;
    return database && database->uses_ssh() && !database->use_source_ssh && database->ssh.auth.method == "agent";
}

OpenFile::~OpenFile() {
    // A moved-from OpenFile holds -1, so the descriptor is closed once, by its last owner.
    if (fd_ >= 0) ::close(fd_);
}

OpenFile read_regular(const fs::path& path, std::uint64_t limit) {
    auto acceptable = [&](const struct stat& info) {
        return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= limit;
    };
    auto refuse = [] { fail("Выберите обычный файл допустимого размера", "Choose a regular file within the size limit"); };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw wick_core::os_error(errno, path.string());
    if (!acceptable(info)) refuse();
    // O_NONBLOCK: a file swapped for a FIFO must not hang the open.
    OpenFile file(open_or_throw(path, O_RDONLY | O_NONBLOCK));
    if (::fstat(file.fd(), &info) != 0) throw wick_core::os_error(errno, path.string());
    if (!acceptable(info)) refuse();
    return file;
}

SecretString passphrase(SecretString&& password) { return SecretString(std::move(password)); }

// finish must run after the last write: it seals the final chunk, and without that chunk a reader
// rejects the file as cut short. The work factor is a power of two, so 18 means 262144 scrypt
// iterations.
void encrypt(wick_core::io::Sink& out, std::string_view plaintext, const SecretString& password) {
    age::Encryptor encryptor(out, password.view(), WORK_FACTOR);
    encryptor.write(wick_core::tar::as_bytes(plaintext));
    encryptor.finish();
}

void export_project(AppState& state, std::string_view project_id, const fs::path& target, SecretString password) {
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes. "пароль" is 12 bytes
    // long but counts as 6 characters and is refused.
    std::size_t characters = 0;
    for (char c : password.view())
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++characters;
    if (characters < MIN_PASSWORD_CHARS)
        throw Error(i18n::format("Пароль конфига должен содержать не менее {} символов",
                                 "The project file password must contain at least {} characters", MIN_PASSWORD_CHARS));

    // The project is copied out under the catalog mutex and everything slow happens after the lock
    // is released. Unsupported source kinds are refused here, before the credential store is asked
    // for anything.
    Profile stored = state.catalog.with([&](sqlite::Connection& connection) {
        std::optional<Profile> found = profiles::find(connection, project_id);
        if (!found) fail("Проект не найден", "Project not found");
        if (found->source.kind == "kubernetes") kubernetes_refused();
        if (found->source.kind == "local")
            fail("Для проекта с локальной папкой выберите сетевой источник",
                 "Choose a network source for this local folder project");
        return std::move(*found);
    });
    // The secrets as the project's backup reads them; the credential store
    // may wait for an unlock prompt, so through a catalog connection of its own.
    sqlite::Connection catalog = open_catalog(state.root, sqlite::Mode::read_only);
    BackupCredentials secrets = read_backup_credentials(*state.credentials, catalog, stored, ProfileSecrets{}, true);

    // Moved only now because reading the secrets above still needs the project with its id. From
    // here on the copy loses what belongs to this computer; the stored project is not changed.
    Profile profile = std::move(stored);
    profile.id.clear();
    AttachmentMap attachments;
    for (const AttachmentKind& kind : ATTACHMENTS) {
        std::string* field = path_field(profile, kind.kind);
        if (!field) continue;
        // The file must be read before the next line empties the path that leads to it.
        if (carries(profile, kind.kind)) attachments.emplace(kind.kind, read_attachment(kind, *field));
        field->clear();
    }
    if (profile.database) profile.database->client_path.clear();

    PlainText plaintext = serialise(profile, secrets, attachments);
    // The bytes now exist in serialised form, so the separate copies are released before the slow
    // encryption starts.
    attachments.clear();
    // Import applies the same limit, so a file it would refuse for its size is never written. Four
    // attachments of 1 MiB take at most about 16 MiB as decimal text, which leaves about 8 MiB for
    // the record and the credentials.
    if (plaintext.view().size() > PLAINTEXT_LIMIT) too_large();

    // Optional only so that the object can be constructed inside the call that adds the error
    // context and still live until publish.
    std::optional<wick_core::storage::ReplacingFile> file;
    under("Не удалось создать файл экспорта", "Could not create the export file", [&] { file.emplace(target); });
    wick_core::tar::FdSink sink(file->fd());
    encrypt(sink, plaintext.view(), passphrase(std::move(password)));
    under("Не удалось сохранить файл экспорта", "Could not save the export file", [&] { file->publish(); });
}

Imported import_project(AppState& state, const fs::path& path, SecretString password) {
    OpenFile file = under("Не удалось открыть конфиг проекта", "Could not open the project file",
                          [&] { return read_regular(path, FILE_LIMIT); });
    {
        // A first pass over the header alone, so that a file encrypted to a key or to several
        // recipients gets a clear message before any costly password derivation.
        wick_core::tar::FdSource raw(file.fd());
        wick_core::io::Limited limited(raw, FILE_LIMIT + 1);
        age::Header header = under("Неверный формат конфига проекта", "Invalid project file format",
                                   [&] { return age::read_header(limited); });
        if (header.stanzas.size() != 1 || header.stanzas.front().type != "scrypt")
            fail("Конфиг проекта должен быть защищён паролем", "The project file must be password-protected");
    }
    // The header pass moved the descriptor's position, and the decryptor has to read the header
    // again from the first byte. The source and the limiter are made anew below for the same
    // reason.
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) throw wick_core::os_error(errno, path.string());
    wick_core::tar::FdSource raw(file.fd());
    wick_core::io::Limited limited(raw, FILE_LIMIT + 1);
    // Here the work factor is the highest one accepted. scrypt's memory use grows with it: at 18,
    // with the block size of 8 that age uses, it already takes 256 MiB.
    age::ScryptIdentity identity(passphrase(std::move(password)).view(), WORK_FACTOR);
    std::optional<age::Decryptor> decryptor;
    under("Не удалось открыть конфиг. Проверьте пароль и целостность файла",
          "Could not open the project file. Check the password and file integrity", [&] {
              try {
                  decryptor.emplace(limited, identity);
              } catch (const Error& error) {
                  // The user reads that the password is wrong, not the cipher's words for it.
                  const auto* failure = error.find<age::DecryptError>();
                  // Only a wrong password is reworded; damage and read errors pass on unchanged.
                  // Both kinds still get the outer context about checking the password and the
                  // file's integrity.
                  if (failure && failure->failure() == age::Failure::wrong_passphrase)
                      fail("Пароль не подходит к этому файлу", "The password does not open this file");
                  throw;
              }
          });
    // The additional byte tells a plaintext of exactly 24 MiB, which is accepted, from a longer
    // one, without reading the longer one to its end.
    age::SecretBytes plain(PLAINTEXT_LIMIT + 1);
    // age authenticates the payload chunk by chunk during reading, so damage shows up here and not
    // when the decryptor is created. Parsing starts only after the whole payload has been read.
    std::size_t length = under("Зашифрованный файл повреждён", "The encrypted project file is damaged", [&] {
        return wick_core::io::read_full(*decryptor, age::MutableBytes(plain.data(), plain.size()));
    });
    if (length > PLAINTEXT_LIMIT) too_large();

    ProjectFile project = parse_plaintext(std::string_view(reinterpret_cast<const char*>(plain.data()), length));
    plain.wipe();
    Profile& profile = project.profile;
    // An empty id makes store_profile generate a new UUID, so a file that names an existing
    // project cannot overwrite it.
    profile.id.clear();
    if (profile.source.kind == "kubernetes") kubernetes_refused();
    // Either both sides have a database or neither does: settings without their secrets are
    // refused, and so are secrets without settings.
    if (profile.database.has_value() != project.credentials.database.has_value())
        fail("В конфиге отсутствуют данные подключения к базе или проекту",
             "The project file is missing database or project connection details");

    // Declared before anything is written, so that each throw below removes the folder together
    // with the keys already in it.
    NewFolder folder;
    if (!project.attachments.empty()) {
        fs::path files = state.root / "project-files";
        wick_core::storage::private_dir(files);
        folder.create(files);
    }
    for (Attachment kind : IMPORT_ORDER) {
        // Done in the step of one kind so that it runs once; the path of the dump utility on the
        // other computer means nothing here.
        if (kind == Attachment::database_ca && profile.database) profile.database->client_path.clear();
        std::string* field = path_field(profile, kind);
        if (!field) continue;
        if (carries(profile, kind)) write_attachment(kind_of(kind), *field, project.attachments, folder);
        else field->clear();
    }
    // write_attachment removes each entry it uses, so a remaining one belongs to a kind the
    // settings do not need, such as a database key in a project without a database.
    if (!project.attachments.empty())
        fail("Конфиг содержит лишние файлы подключения", "The project file contains unexpected connection files");
    // Flushes the names of the files and then the name of the folder itself. This comes before the
    // project is stored, so that after a power cut a stored project does not point to files that
    // were lost.
    if (folder.path()) {
        wick_core::storage::sync_dir(*folder.path());
        wick_core::storage::sync_dir(folder.path()->parent_path());
    }

    profile.name = distinct_name(state, profile.name);
    // Determined before the profile is moved into store_profile, after which its fields can no
    // longer be relied on.
    bool agent = uses_ssh_agent(profile);
    ProfileSecrets secrets;
    secrets.source = std::move(project.credentials.source);
    if (project.credentials.database) secrets.database = std::move(*project.credentials.database);
    secrets.database_ssh = std::move(project.credentials.database_ssh);
    std::string id = store_profile(state, std::move(profile), secrets);
    // Turns off the cleanup only once store_profile has returned; an exception from it still
    // removes the folder.
    folder.keep();
    return {std::move(id), agent};
}

}  // namespace wick_desktop::project_file
