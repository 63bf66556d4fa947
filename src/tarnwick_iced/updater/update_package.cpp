/*
 * Checks a downloaded program package against its minisign signature and unpacks it into a
 * destination folder. verify_download decodes the key and signature documents, hashes the stream,
 * checks two signatures and only then compares the signed version and time with the expected ones.
 * unpack checks no signature itself, so verify_download has to have passed on the same bytes
 * first; hashing leaves the descriptor at its end, so reading it again needs a seek. In unpack,
 * bytes flow from the descriptor through GzipSource into the TAR reader, and entries are created
 * relative to open folder descriptors, not by full path.
 */
#include "tarnwick_iced/updater/update_package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "wick_core/error.hpp"
#include "wick_core/fd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/tar.hpp"
#include "wick_core/text.hpp"
#include "wick_core/web/url_rules.hpp"

namespace tarnwick_iced::updater::platform {

namespace {

namespace i18n = wick_core::i18n;
namespace tar = wick_core::tar;
using wick_core::Error;

[[noreturn]] void invalid_path() { fail("Недопустимый путь в обновлении", "Invalid path in the update"); }

// The buffer is reserved a little too large and cut to the decoded length afterwards: the 56
// characters of a public key reserve 56 / 4 * 3 + 3 = 45 bytes, of which 42 remain.
std::vector<std::uint8_t> base64(std::string_view text, std::string_view what) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, sodium_base642bin stops at the first character it cannot use and
    // still reports success, so the comparison with the end of the text is what refuses trailing
    // or embedded garbage.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        throw Error(fmt::format("invalid Base64 in the {}", what));
    out.resize(length);
    return out;
}

std::string utf8_text(std::vector<std::uint8_t> bytes, std::string_view what) {
    std::string text(bytes.begin(), bytes.end());
    if (!wick_core::text::is_utf8(text)) throw Error(fmt::format("the {} is not UTF-8", what));
    return text;
}

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

// The decompressed package, up to the cap.
class GzipSource final : public wick_core::io::Source {
public:
    // Borrows the descriptor without closing it; unpack owns it.
    GzipSource(int fd, std::uint64_t cap) : fd_(fd), cap_(cap), input_(32 * 1024) {
        // Zeroed allocator fields select zlib's own allocators, and the zero avail_in makes the
        // first read fetch input.
        std::memset(&z_, 0, sizeof z_);
        // 15 + 16 asks for the largest window and a gzip wrapper, so data with a zlib header or
        // none is refused.
        if (inflateInit2(&z_, 15 + 16) != Z_OK) throw wick_core::io_error(wick_core::IoKind::other, "gzip: out of memory");
    }
    ~GzipSource() override { inflateEnd(&z_); }

    std::size_t read(wick_core::io::MutableBytes buffer) override {
        // A return of 0 stands for the end, and reaching the cap looks the same as a finished
        // stream: no error is raised here.
        if (buffer.empty() || done_ || produced_ >= cap_) return 0;
        // Keeps produced_ from passing the cap: with 10 bytes left, a 512-byte buffer gets at most
        // 10.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap_ - produced_));
        z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(want, 1u << 30));
        // One inflate call may take input without giving output, for example while it reads the
        // gzip header. The loop goes on until something arrives, because the caller would take a 0
        // for the end of the archive.
        while (z_.avail_out == want) {
            if (z_.avail_in == 0) {
                ssize_t n;
                do n = ::read(fd_, input_.data(), input_.size());
                while (n < 0 && errno == EINTR);
                if (n < 0) throw wick_core::os_error(errno);
                // Input that runs out before Z_STREAM_END is a truncated package and must not pass
                // for a normal end.
                if (n == 0) throw wick_core::io_error(wick_core::IoKind::unexpected_eof, "gzip: unexpected end of file");
                z_.next_in = input_.data();
                z_.avail_in = static_cast<uInt>(n);
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            // Bytes produced by this last call are still returned below; later calls give 0, and
            // anything after the first gzip member is not decompressed.
            if (rc == Z_STREAM_END) {
                done_ = true;
                break;
            }
            // Z_BUF_ERROR only says that no progress was possible with the present input, so the
            // next turn may fetch more.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw wick_core::io_error(wick_core::IoKind::invalid_input,
                                          fmt::format("gzip: {}", z_.msg ? z_.msg : "corrupt data"));
        }
        std::size_t got = want - z_.avail_out;
        produced_ += got;
        return got;
    }

private:
    int fd_;
    std::uint64_t cap_;
    std::uint64_t produced_ = 0;
    bool done_ = false;
    std::vector<Bytef> input_;
    z_stream z_;
};

using wick_core::Fd;

// The components of an archive path; empty components (doubled or trailing
// slashes) are dropped, "." and ".." are kept for the caller to refuse.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With <=, a path that ends in a slash gets one last turn with an empty part. "A.app//x/"
    // gives "A.app" and "x".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool plain(const std::string& name) { return name != "." && name != ".."; }

// The name's extension as a path reads it: after the last dot, when the dot
// is neither the first character nor the last.
bool app_folder_name(const std::string& name) {
    // "Tool.app" passes; ".app" fails because its dot comes first, and "Tool.app.old" fails
    // because the last extension counts.
    std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
}

// Opens (creating as needed) each folder of `parts` below `root`, never
// following a symbolic link, so nothing lands outside the destination.
Fd open_folder(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Walks on a duplicate, so the caller's root stays open. With a count of 0 the result is the
    // root folder again, which is how unpack gets the parent of a top-level entry.
    Fd current(::dup(root));
    if (current.get() < 0) throw wick_core::os_error(errno);
    for (std::size_t i = 0; i < count; ++i) {
        int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST is accepted because the name may have appeared since the first open; the
            // second open, with the same flags, then decides whether it is a real folder.
            if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) throw wick_core::os_error(errno);
            next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // A file or a symbolic link sits where a folder is needed, which is reported as a bad
            // path and not as a system error.
            if (errno == ENOTDIR || errno == ELOOP) invalid_path();
            throw wick_core::os_error(errno);
        }
        current = Fd(next);
    }
    return current;
}

// Gives the access time the same value as the modification time. It has to run after the last
// write to the entry, which would move the modification time again.
void set_times(int fd, const char* name, std::uint64_t mtime) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(fd, name, times, AT_SYMLINK_NOFOLLOW) != 0) throw wick_core::os_error(errno);
}

// A PAX extended header's "path" record, if any.
std::optional<std::string> pax_path(std::string_view records) {
    // Each record reads "LENGTH key=value" plus a line feed, and LENGTH counts the whole record,
    // its own digits included. For "14 path=a.app" the space is at 2, key and value are the 14 - 2
    // - 2 = 10 characters from index 3, and the next record begins at 14. A repeated path replaces
    // the earlier one.
    std::optional<std::string> path;
    while (!records.empty()) {
        std::size_t space = records.find(' ');
        if (space == std::string_view::npos) throw wick_core::io_error(wick_core::IoKind::invalid_input, "malformed PAX header");
        std::size_t length = 0;
        for (char c : records.substr(0, space)) {
            if (c < '0' || c > '9') throw wick_core::io_error(wick_core::IoKind::invalid_input, "malformed PAX header");
            length = length * 10 + static_cast<std::size_t>(c - '0');
            // Stopping once the value passes the remaining size keeps a long run of digits from
            // overflowing; the check below then refuses it.
            if (length > records.size()) break;
        }
        // A length that ends inside its own prefix would make the subtraction below wrap around.
        if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
            throw wick_core::io_error(wick_core::IoKind::invalid_input, "malformed PAX header");
        std::string_view record = records.substr(space + 1, length - space - 2);
        if (record.starts_with("path=")) path = std::string(record.substr(5));
        records.remove_prefix(length);
    }
    return path;
}

}  // namespace

// The views point into the caller's text, which has to outlive them. A line end at the very end
// adds no empty line, while empty lines in the middle are kept.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Base64 is undone twice: the argument is the whole key document encoded, and the document's
// second line is the encoded key itself.
PublicKey PublicKey::decode(std::string_view text) {
    std::string doc = utf8_text(base64(wick_core::web::trim_white_space(text), "public key"), "public key");
    auto rows = lines(doc);
    if (rows.size() < 2 || !rows[0].starts_with(UNTRUSTED)) throw Error("invalid minisign public key document");
    auto raw = base64(wick_core::web::trim_white_space(rows[1]), "public key");
    // The 42 bytes are a 2-byte algorithm tag, 8 of key id and 32 of key, hence the offsets 2 and
    // 10 below. Without the length check the copies could read past the end.
    if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw Error("invalid minisign public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

// Has the same two layers as the key. The four lines used are the untrusted comment, the signature
// (2 + 8 + 64 = 74 bytes), the trusted comment and the global signature; further lines are
// ignored.
Signature Signature::decode(std::string_view text) {
    std::string doc = utf8_text(base64(wick_core::web::trim_white_space(text), "signature"), "signature");
    auto rows = lines(doc);
    if (rows.size() < 4 || !rows[0].starts_with(UNTRUSTED) || !rows[2].starts_with(TRUSTED))
        throw Error("invalid minisign signature document");
    auto raw = base64(wick_core::web::trim_white_space(rows[1]), "signature");
    if (raw.size() != 74) throw Error("invalid minisign signature");
    if (raw[0] == 'E' && raw[1] == 'd')
        fail("Подпись пакета обновления в устаревшем формате minisign; нужна подпись с предварительным хешированием",
             "The update package signature uses the legacy minisign format; a prehashed signature is required");
    if (raw[0] != 'E' || raw[1] != 'D') throw Error("unsupported minisign signature algorithm");
    auto global = base64(wick_core::web::trim_white_space(rows[3]), "signature");
    if (global.size() != 64) throw Error("invalid minisign global signature");
    Signature s;
    std::memcpy(s.key_id.data(), raw.data() + 2, 8);
    std::memcpy(s.signature.data(), raw.data() + 10, 64);
    // Has to stay exactly as signed, since verify_download feeds these bytes to the global
    // signature's check.
    s.trusted_comment = std::string(rows[2].substr(TRUSTED.size()));
    std::memcpy(s.global_signature.data(), global.data(), 64);
    return s;
}

// The key is matched as a bare prefix, so it should carry its colon. The result is a view into the
// comment and lives no longer than it.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
    for (;;) {
        std::size_t tab = comment.find('\t');
        std::string_view part = comment.substr(0, tab);
        if (part.starts_with(key)) return part.substr(key.size());
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

void verify_download(int fd, std::string_view key_text, std::string_view signature_text,
                     const Version& expected_version, std::uint64_t expected_time) {
    if (sodium_init() < 0) throw Error("libsodium could not start");
    PublicKey key = PublicKey::decode(key_text);
    Signature signature = Signature::decode(signature_text);
    // The key id proves nothing; it reports a wrong key before the whole file is hashed.
    if (signature.key_id != key.key_id)
        throw Error("the signature was made with another key (key id mismatch)");

    crypto_generichash_state hash;
    // Unkeyed BLAKE2b with a 64-byte result, which the prehashed form signs in place of the file.
    // Hashing by chunks keeps memory use the same for every package size.
    crypto_generichash_init(&hash, nullptr, 0, 64);
    std::vector<std::uint8_t> chunk(65'536);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw wick_core::os_error(errno);
        if (n == 0) break;
        crypto_generichash_update(&hash, chunk.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash_final(&hash, digest.data(), digest.size());

    auto failed = [](std::string cause) {
        throw Error(std::move(cause))
            .context(std::string(i18n::text("Подпись пакета обновления не прошла проверку",
                                            "The update package signature failed verification")));
    };
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        failed("signature verification failed");
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the comment to this package. The version and time below may be relied on only after
    // this check.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        failed("the trusted comment's signature failed verification");

    auto version = comment_field(signature.trusted_comment, "version:");
    if (!version)
        fail("В подписи пакета отсутствует версия выпуска", "The package signature is missing the release version");
    // A correctly signed package of another release would pass both signatures; this comparison
    // and the one of the time refuse it.
    if (Version::parse(*version) != expected_version)
        fail("Подписанная версия пакета не совпадает с манифестом", "The signed package version differs from the manifest");
    auto released = comment_field(signature.trusted_comment, "released_at:");
    if (!released) fail("В подписи пакета отсутствует дата выпуска", "The package signature is missing the release date");
    std::uint64_t time = 0;
    auto [end, ec] = std::from_chars(released->data(), released->data() + released->size(), time);
    // from_chars stops at the first non-digit and still succeeds, so "12x" is caught by the end
    // comparison, and a value beyond 64 bits by ec.
    if (released->empty() || ec != std::errc() || end != released->data() + released->size())
        throw Error(fmt::format("invalid release time \"{}\" in the signature", *released));
    if (time != expected_time)
        fail("Подписанная дата выпуска не совпадает с манифестом", "The signed release date differs from the manifest");
}

std::filesystem::path unpack(int raw_fd, const std::filesystem::path& destination, const UnpackLimits& limits) {
    // Takes ownership before anything can throw, so the descriptor is closed even if the
    // destination cannot be opened.
    Fd file(raw_fd);
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw wick_core::os_error(errno, destination.string());
    GzipSource gzip(file.get(), limits.decompressed);
    tar::Reader reader(gzip, tar::Reader::End::first_zero_block);

    std::optional<std::string> bundle_name;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    std::optional<std::string> long_name;
    // Folders get their own modes and times after everything inside them.
    struct Folder {
        std::vector<std::string> parts;
        std::uint32_t mode;
        std::uint64_t mtime;
    };
    std::vector<Folder> folders;
    std::vector<std::uint8_t> buffer(65'536);

    while (auto raw = reader.next_header()) {
        const char type = raw->header.type_flag();
        // A long-name or PAX entry describes the entry after it. Its path waits in long_name,
        // replaces the next header's name and is then cleared, so it cannot reach a later entry.
        // Such entries skip the count and size totals below.
        if (type == 'L') {
            long_name = reader.read_long_name();
            continue;
        }
        if (type == 'x') {
            // The size is the archive's own claim, so it is held to 1 MiB before memory is
            // reserved for it.
            if (raw->size > 1'048'576) throw wick_core::io_error(wick_core::IoKind::invalid_input, "PAX header too large");
            std::string records(static_cast<std::size_t>(raw->size), '\0');
            tar::read_full(reader, tar::MutableBytes(reinterpret_cast<std::uint8_t*>(records.data()), records.size()));
            if (auto path = pax_path(records)) long_name = std::move(path);
            continue;
        }
        std::string name = long_name ? *long_name : raw->header.name();
        long_name.reset();
        if (!wick_core::text::is_utf8(name)) throw Error(fmt::format("invalid UTF-8 in the path \"{}\"", name));

        // The path: a top folder named "*.app", then plain names only.
        if (name.starts_with('/')) invalid_path();
        auto parts = components(name);
        // Has to come before open_folder, which creates whatever folders it is given. "T.app/../x"
        // fails on its "..", and "lib/T.app" on its top folder.
        if (parts.empty() || !app_folder_name(parts[0]) || !std::all_of(parts.begin(), parts.end(), plain))
            invalid_path();
        if (!bundle_name) bundle_name = parts[0];
        else if (*bundle_name != parts[0])
            fail("Обновление содержит несколько пакетов .app", "The update contains multiple .app bundles");

        const bool regular = type == '0' || type == '\0';
        const bool folder = type == '5';
        if (!regular && !folder)
            fail("Обновление содержит недопустимый тип файла", "The update contains an unsupported file type");

        const std::uint64_t size = raw->size;
        // The first comparison catches a sum that wraps past 64 bits. The count is compared before
        // it grows, so the default limit admits 40,000 entries and refuses the next.
        if (total + size < total || total + size > limits.total_size || count >= limits.entries)
            fail("Слишком большой пакет обновления", "The update package exceeds the size limit");
        total += size;

        // Drops the set-user-ID, set-group-ID and sticky bits.
        const std::uint32_t mode = raw->header.mode() & 0777;
        const std::uint64_t mtime = raw->header.mtime();
        if (folder) {
            // The folder is made with a workable mode now; a read-only one set at once could stop
            // the entries below it from being created.
            open_folder(root.get(), parts, parts.size());
            folders.push_back(Folder{parts, mode, mtime});
        } else {
            Fd parent = open_folder(root.get(), parts, parts.size() - 1);
            const char* leaf = parts.back().c_str();
            struct stat existing;
            // An entry that repeats an earlier file's path replaces it. Removing the name first
            // means that nothing is written through an existing link.
            if (::fstatat(parent.get(), leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(existing.st_mode)) invalid_path();
                if (::unlinkat(parent.get(), leaf, 0) != 0) throw wick_core::os_error(errno);
            }
            // O_EXCL fails if the name has come back since the removal. The file stays private to
            // its owner until its content is complete.
            Fd out(::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.get() < 0) throw wick_core::os_error(errno);
            for (;;) {
                std::size_t n = reader.read(tar::MutableBytes(buffer.data(), buffer.size()));
                if (n == 0) break;
                tar::FdSink(out.get()).write(tar::Bytes(buffer.data(), n));
            }
            if (::fchmod(out.get(), mode) != 0) throw wick_core::os_error(errno);
            set_times(parent.get(), leaf, mtime);
        }
        ++count;
    }
    if (!bundle_name) fail("В архиве обновления отсутствует пакет .app", "The update archive is missing the .app bundle");
    // Going backwards reaches inner folders first when the archive lists outer ones first, so an
    // outer mode without search permission cannot block the way. Folders that have no entry of
    // their own keep the mode they were created with.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        Fd parent = open_folder(root.get(), it->parts, it->parts.size() - 1);
        if (::fchmodat(parent.get(), it->parts.back().c_str(), it->mode, 0) != 0) throw wick_core::os_error(errno);
        set_times(parent.get(), it->parts.back().c_str(), it->mtime);
    }
    std::filesystem::path bundle = destination / *bundle_name;
    struct stat info;
    if (::lstat(bundle.c_str(), &info) != 0) throw wick_core::os_error(errno, bundle.string());
    // An archive whose "X.app" is a regular file passes the name checks and is refused here.
    if (!S_ISDIR(info.st_mode)) fail("Неверный формат пакета для Linux", "Invalid Linux package format");
    return bundle;
}

}  // namespace tarnwick_iced::updater::platform
