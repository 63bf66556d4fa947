/*
 * Opens and locks the files of the data root, and supplies the error texts and clock the services
 * use. `lock_file` hands the descriptor to a `LockFile` as soon as it is open, and the lock lasts
 * as long as that value. `lock_catalog` is its exclusive form for one fixed file name.
 */
#include "wick_desktop/catalog/catalog.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"

namespace wick_desktop {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

LockFile lock_catalog(const fs::path& data_root) { return lock_file(data_root / "desktop-catalog.lock", true); }

namespace {

// The cause of a refused lock. A lock held elsewhere is what the message
// says; the system's words for it ("Resource temporarily unavailable") stay
// in the detail.
Error refused_lock(int error_number) {
    if (error_number == EWOULDBLOCK)
        return Error::make<wick_core::IoError>(wick_core::IoKind::would_block, error_number, std::string(),
                                               wick_core::errno_detail(error_number));
    return wick_core::os_error(error_number);
}

}  // namespace

LockFile lock_file(const fs::path& path, bool exclusive) {
    // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold
    // the lock after this one is closed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw wick_core::os_error(errno, path.string());
    // Owned before the lock is tried, so the throw below closes the descriptor.
    LockFile file(fd);
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // Copied at once, because building the message may change `errno`.
        int error = errno;
        throw refused_lock(error).context(std::string(i18n::text("Каталог уже открыт в другом экземпляре приложения «Пелко»",
                                                                 "Another instance of Пелко is using this catalog")));
    }
    return file;
}

sqlite::Connection open_catalog(const fs::path& data_root, sqlite::Mode mode) {
    return sqlite::Connection::open(data_root / "catalog.sqlite", mode);
}

std::string err(const Error& error) { return error.full(); }

std::string core_err(const Error& error) { return wick_core::storage::explain(error); }

std::uint64_t now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock at -5 seconds gives 0; the bare cast would give 18446744073709551611.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace wick_desktop
