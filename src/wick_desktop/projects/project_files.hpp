// Project files and the attachment folders they bring.
//
// A project travels to another computer as one password-protected project
// file: an age file (raw form, exactly one scrypt stanza) whose payload is a
// compact JSON document with the project record, its secrets and the key and
// certificate files it signs in with. `export_project` writes one atomically;
// `import_project` turns one into a new stored project, writing its files
// into a fresh folder under the data root's `project-files`.
//
// The attachment folders and the catalog's record of them are in
// project_attachments.hpp.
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
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/project_attachments.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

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

}  // namespace wick_desktop::project_file
