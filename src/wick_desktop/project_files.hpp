// Project files and the attachment folders they bring.
//
// A project travels to another computer as one password-protected project
// file: an age file (raw form, exactly one scrypt stanza) whose payload is a
// compact JSON document with the project record, its secrets and the key and
// certificate files it signs in with. `export_project` writes one atomically;
// `import_project` turns one into a new stored project, writing its files
// into a fresh folder under the data root's `project-files`.
//
// The catalog remembers which project refers to which of those folders
// (`project_attachments`), so that a folder goes only with the last project
// that uses it and files the user keeps elsewhere are never touched.
//
// The password, the plaintext, the secrets and the attachment bytes live in
// wiped buffers on every path.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wick_core/secret.hpp"
#include "wick_desktop/catalog.hpp"
#include "wick_desktop/sqlite.hpp"

namespace wick_core::io {
class Sink;
}

namespace wick_desktop {
struct Profile;
}

namespace wick_desktop::project_file {

inline constexpr std::size_t MIN_PASSWORD_CHARS = 12;
inline constexpr std::size_t ATTACHMENT_LIMIT = 1024 * 1024;
inline constexpr std::size_t PLAINTEXT_LIMIT = 24 * 1024 * 1024;
inline constexpr std::size_t FILE_LIMIT = 25 * 1024 * 1024;
inline constexpr int WORK_FACTOR = 18;

// The attached files, in their fixed order (the order of the `attachments`
// member of a project file).
enum class Attachment { source_key, database_key, ftp_ca, database_ca };

struct AttachmentKind {
    Attachment kind;
    std::string_view json_name;  // member name in `attachments`
    std::string_view file_name;  // name inside a project folder
    bool key;                    // a key file is required when carried
};

inline constexpr std::array<AttachmentKind, 4> ATTACHMENTS{{
    {Attachment::source_key, "source_key", "site-ssh.key", true},
    {Attachment::database_key, "database_key", "database-ssh.key", true},
    {Attachment::ftp_ca, "ftp_ca", "ftps-ca.pem", false},
    {Attachment::database_ca, "database_ca", "database-ca.pem", false},
}};

// Whether the project's settings use the kind's file: an SFTP source signing
// in by key; a database reaching its own SSH server by key; an FTPS source or
// a database reached "direct" or "ssh-tunnel" with a CA path set. A key kind
// counts even when its path is empty (a missing key is an error).
bool carries(const Profile& profile, Attachment kind);

// The path field of the kind in the project, or null when the project has no
// database for a database kind.
std::string* path_field(Profile& profile, Attachment kind);
const std::string* path_field(const Profile& profile, Attachment kind);

// True when the source is SFTP signing in with the SSH agent, or the project
// has a database reaching its own SSH server with the agent: such a sign-in
// cannot travel in a project file.
bool uses_ssh_agent(const Profile& profile);

// An open read-only file descriptor, closed when the value goes away.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile();
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens `path` (following links) when it is a regular file of at most
// `limit` bytes, checked before opening and again on the open file, so a file
// swapped or grown in between is refused: "Choose a regular file within the
// size limit". An I/O error of the first look is thrown unchanged.
OpenFile read_regular(const std::filesystem::path& path, std::uint64_t limit);

// The password as the encryption's secret: the text is moved out and the
// buffer it came from is left empty.
wick_core::SecretString passphrase(wick_core::SecretString&& password);

// Seals `plaintext` to a single scrypt recipient (work factor 18) in the raw
// age form into `out`. Encryptor and sink failures are thrown unchanged.
void encrypt(wick_core::io::Sink& out, std::string_view plaintext, const wick_core::SecretString& password);

// Writes the project file of `project_id` to `target`: the password must have
// at least 12 characters; Kubernetes and local projects are refused; the
// secrets are read as a backup reads them; machine-local paths are emptied
// and the attached files carried in the file. The file appears under its name
// only complete and flushed (a temporary file in the same folder is renamed
// over it). Runs on a worker thread; the catalog mutex is not held while
// files are read, encrypted or written, nor while the credential store is
// asked.
void export_project(AppState& state, std::string_view project_id, const std::filesystem::path& target,
                    wick_core::SecretString password);

struct Imported {
    std::string id;       // the new project's id
    bool uses_ssh_agent;  // the project signs in with the SSH agent
};

// Opens a project file and stores it as a new project (never replacing one):
// refuses files larger than 25 MiB, without exactly one scrypt stanza, asking
// for a work factor above 18, with a plaintext above 24 MiB, of another schema
// or version, of a Kubernetes project, with database secrets that do not
// match the project, or with files the project does not use. Paths of files
// the project does not carry, and the dump utility's path, are emptied; the
// carried files go into a new private folder `project-files/project-XXXXXX`,
// which is removed again on every failure.
Imported import_project(AppState& state, const std::filesystem::path& path, wick_core::SecretString password);

// Creates `project_attachments`; inserts the marker
// `project_attachments_migrated` = "1" when missing and, only then, records
// the folders of every stored project. The first error is thrown (the
// caller's schema transaction then rolls the marker back too).
void init_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root);

// Records (insert or ignore) every `project-files/project-<letters and
// digits>/<kind's file name>` folder that the project's carried key and
// certificate paths name; other paths are skipped without error. Runs inside
// the caller's transaction.
void remember_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root,
                          const Profile& profile);

// Whether `path` is a real folder at its canonical place: false when it does
// not exist; "The project files folder is unavailable" when it is a file, a
// symbolic link, or reached through a link or "..". Other I/O errors thrown.
bool is_owned_directory(const std::filesystem::path& path);

// Removes the four known files of a project folder, then the folder when it
// is empty (files the user put there stay). I/O errors are thrown.
void remove_folder(const std::filesystem::path& folder);

// The folders of `project-files` that no project owns: neither registered
// nor named by any project's key or certificate path. An import cut short
// between making its folder and storing its project leaves one, holding the
// imported private key. The caller holds the catalog mutex.
std::vector<std::filesystem::path> unclaimed_folders(sqlite::Connection& connection,
                                                     const std::filesystem::path& data_root);

// Removes the folders only this project uses (their four known files, then
// the folder when it is empty) and then every row of the project. A failure
// leaves every row, so the deletion can be repeated. The caller holds the
// catalog mutex; run before the project row goes.
void delete_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root,
                        std::string_view project_id);

}  // namespace wick_desktop::project_file
