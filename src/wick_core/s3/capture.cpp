/*
 * Turns an S3 selection into a folder on disk and offers the cheaper connection test. The blocking
 * entry points `capture` and `check_connection` build a client from validated settings and run one
 * coroutine on a runtime local to the call. `capture_from` takes the full listing first, adds up
 * its sizes, and then handles one entry at a time: `download` stores the body, and only afterwards
 * does the entry's index line follow. An entry without an ETag has no body here and gets an index
 * line alone. The two test peer strings are the one piece of state shared between calls.
 */
#include "wick_core/s3/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/source/s3_options.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/url.hpp"

namespace wick_core::s3 {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The limit itself is still accepted: 99999 bodies pass and 100000 are refused. Entries without an
// ETag do not count.
constexpr std::uint64_t MAX_BODIES = 99999;
constexpr std::uint64_t MAX_TOTAL = 107374182400ull;  // 100 GiB
constexpr std::size_t INDEX_BUFFER = 64 * 1024;

// Guards the two strings below. `configured_client` copies them into each new client's settings,
// so a later `use_test_peer` leaves clients already built as they are.
std::mutex test_peer_mutex;
std::string test_ca_file;
std::string test_connect_to;

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

// One error for every mismatch with the listing: version, ETag, announced length, or the number of
// bytes received.
Error changed() {
    return message("Объект S3 изменился или загружен не полностью", "The S3 object changed or its download is incomplete");
}

std::string_view read_context() { return i18n::text("Не удалось прочитать объект S3", "Could not read the S3 object"); }

// A buffered sink over a guarded file; `flush` hands the buffer on.
class BufferedFile final : public io::Sink {
public:
    explicit BufferedFile(storage::GuardedFile file) : file_(std::move(file)) {}
    using io::Sink::write;
    // Keeps the bytes in order even when a large block bypasses the buffer, because anything
    // buffered is flushed first. With 60000 bytes waiting and 6000 new ones, the sum 66000 exceeds
    // 65536, so the 60000 go out and the 6000 start a new buffer.
    void write(io::Bytes data) override {
        if (buffer_.size() + data.size() > INDEX_BUFFER) flush();
        if (data.size() >= INDEX_BUFFER)
            file_.write_all(data.data(), data.size());
        else
            buffer_.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    // Must be called after the last write: the class has no destructor that flushes, so the
    // buffered tail would otherwise be dropped.
    void flush() {
        if (buffer_.empty()) return;
        file_.write_all(buffer_);
        buffer_.clear();
    }

private:
    storage::GuardedFile file_;
    std::string buffer_;
};

// O_EXCL makes an existing file an error, so no earlier body or index is overwritten. The mode
// gives access to the owner only. The caller owns the returned descriptor and hands it to a
// `GuardedFile`.
int create_new(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error(errno);
    return fd;
}

constexpr std::string_view KEPT_HEADERS[] = {"content-type",  "content-encoding", "content-disposition",
                                             "content-language", "cache-control", "expires",
                                             "x-amz-website-redirect-location"};

// None for a missing or empty text, a sign, a space or any other non-digit. The bound is tested
// before multiplying, so nothing wraps: from 1844674407370955160 one more digit gives at most
// 18446744073709551609, which still fits 64 bits.
std::optional<std::uint64_t> decimal(const std::string* text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The checks of an answer against the listed entry.
void check_head(const runtime::HttpHead& head, const Entry& entry) {
    const std::string* version = head.first("x-amz-version-id");
    // An answer without a version header is accepted only for the listed version "null", the ID S3
    // gives to objects stored without versioning. If the listing carried no version, the header is
    // not compared.
    if (entry.version_id) {
        if (version ? *version != *entry.version_id : *entry.version_id != "null") throw changed();
    }
    const std::string* marker = head.first("x-amz-delete-marker");
    if (marker && *marker == "true") throw changed();
    // The ETag is mandatory in the answer, and `entry.etag` is dereferenced, so the entry must
    // have one. `capture_from` ensures this by downloading only entries with an ETag.
    const std::string* etag = head.first("etag");
    if (!etag || *etag != *entry.etag) throw changed();
    // A missing length is tolerated here, since `download` counts the bytes it receives against
    // the same listed size.
    if (const std::string* length = head.first("content-length")) {
        auto value = decimal(length);
        if (!value || *value != static_cast<std::uint64_t>(entry.size)) throw changed();
    }
    // S3 uses this header to count metadata entries it could not return as headers. Any value but
    // "0" would leave the index with incomplete metadata.
    if (const std::string* missing = head.first("x-amz-missing-meta"); missing && *missing != "0")
        throw message("Хранилище S3 вернуло пользовательские метаданные объекта не полностью",
                      "S3 did not return all custom metadata for the object");
}

// The capture folder in a default-constructible wrapper, as the runtime's
// task needs one.
asio::awaitable<std::optional<storage::TempDir>> held(asio::awaitable<storage::TempDir> capture) {
    co_return co_await std::move(capture);
}

// These tests accept ASCII only and do not depend on the locale, unlike the functions of <cctype>.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

[[noreturn]] void refuse(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

// Accepts 3 to 63 lower-case letters, digits, hyphens and dots, with a letter or digit at both
// ends: "a.b" passes, "a..b" and "-ab" do not. The suffix "--x-s3" marks directory buckets, which
// are not general purpose ones.
bool valid_bucket(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name)
        if (!digit(c) && !lower(c) && c != '-' && c != '.') return false;
    const auto edge = [](char c) { return digit(c) || lower(c); };
    if (!edge(name.front()) || !edge(name.back())) return false;
    if (name.find("..") != std::string_view::npos) return false;
    return !name.ends_with("--x-s3");
}

// The region becomes part of the host name in `Client::locate`, so the allowed characters leave no
// way to add a dot, slash or port.
bool valid_region(std::string_view region) {
    if (region.empty() || region.size() > 64) return false;
    for (char c : region)
        if (!digit(c) && !lower(c) && c != '-') return false;
    return true;
}

// Empty is valid and selects the Amazon S3 host. `Client::locate` takes only host and path from
// the address, so other parts are refused here instead of being dropped there.
bool valid_endpoint(std::string_view endpoint) {
    if (endpoint.empty()) return true;
    const auto parsed = url::Url::parse(endpoint);
    // An empty query or fragment ("https://h/?") still counts as one.
    return parsed && parsed->scheme() == "https" && parsed->has_host() && !parsed->hostname().empty() &&
           parsed->username().empty() && parsed->password().empty() && !parsed->query() && !parsed->fragment();
}

// The ID is written into the Authorization header, where slashes and commas separate fields;
// neither is allowed here.
bool valid_access_key_id(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    for (char c : id)
        if (!letter(c) && !digit(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
    return true;
}

}  // namespace

bool valid_secret(std::string_view secret) {
    if (secret.empty() || secret.size() > 1024) return false;
    // A space (32) or a newline (10) picked up while pasting fails the lower bound. The cast keeps
    // the comparison the same whether `char` is signed or not.
    for (char c : secret)
        if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
    return true;
}

void validate(const source::SourceConfig& config) {
    if (!valid_bucket(config.host))
        refuse("Введите имя бакета S3 общего назначения", "Enter the name of a general purpose S3 bucket");
    if (!valid_region(config.s3.region)) refuse("Введите регион S3", "Enter the S3 region");
    if (!valid_endpoint(config.s3.endpoint))
        refuse("Укажите адрес S3 по HTTPS без учётных данных, параметров и фрагмента",
               "Enter an HTTPS endpoint without credentials, query parameters, or a fragment");
    // The limit counts bytes, not characters: 600 Cyrillic letters in UTF-8 take 1200 bytes and
    // are refused.
    if (config.root.size() > 1024)
        refuse("Префикс S3 должен занимать не более 1024 байт", "The S3 prefix cannot exceed 1024 bytes");
    if (!valid_access_key_id(config.username))
        refuse("Введите идентификатор ключа доступа S3", "Enter an S3 access key ID");
}

void use_test_peer(std::string ca_file, std::string connect_to) {
    std::lock_guard lock(test_peer_mutex);
    test_ca_file = std::move(ca_file);
    test_connect_to = std::move(connect_to);
}

ClientHandle configured_client(const source::SourceConfig& config, const SecretString& secret) {
    // Runs before anything is copied, so `Client::locate` gets a bucket, region and endpoint that
    // have passed their rules.
    validate(config);
    if (!valid_secret(secret.view()))
        throw message("Введите секретный ключ для этого подключения S3", "Enter the secret access key for this S3 connection");
    ClientSettings settings;
    settings.region = config.s3.region;
    settings.endpoint = config.s3.endpoint;
    settings.access_key_id = config.username;
    settings.secret_access_key = secret;
    {
        std::lock_guard lock(test_peer_mutex);
        settings.ca_file = test_ca_file;
        settings.connect_to = test_connect_to;
    }
    return std::make_shared<const Client>(std::move(settings));
}

std::unique_ptr<runtime::Runtime> runtime() { return std::make_unique<runtime::Runtime>(); }

storage::TempDir capture(const source::SourceConfig& config, const SecretString& secret,
                         const std::function<void(std::uint64_t)>& progress) {
    ClientHandle client = configured_client(config, secret);
    auto loop = runtime();
    // `config` is passed by reference into the coroutine and stays alive because this call blocks
    // until it ends. `held` fills the optional whenever it returns, so the dereference has a
    // value.
    return std::move(*loop->run(held(capture_from(std::move(client), config, progress))));
}

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<storage::TempDir> capture_from(ClientHandle client, const source::SourceConfig& config,
                                               std::function<void(std::uint64_t)> progress) {
    std::vector<Entry> entries = co_await list(client, config, false, progress);
    std::uint64_t bodies = 0;
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        if (!entry.etag) continue;
        ++bodies;
        const auto size = static_cast<std::uint64_t>(entry.size);
        // Compared before adding, because a wrapped total could slip under MAX_TOTAL.
        if (size > std::numeric_limits<std::uint64_t>::max() - total)
            throw message("Переполнение размера архива", "The archive size exceeds the supported range");
        total += size;
    }
    if (bodies > MAX_BODIES)
        throw message("Превышен лимит размера удалённого каталога", "Remote directory listing exceeded its size limit");
    if (total > MAX_TOTAL) throw message("Лимит копии: 100 ГиБ", "Backup size limit is 100 GiB");

    storage::TempDir folder = storage::temp_dir("tarnwick-s3-");
    storage::check(folder.path(), total);
    // `create_new` does not create directories, so "objects" has to exist before the first
    // download.
    if (::mkdir((folder.path() / "objects").c_str(), 0700) != 0) throw os_error(errno);
    BufferedFile index_file(
        storage::GuardedFile(create_new(folder.path() / std::string(index::INDEX_FILE)), folder.path()));
    index::write_record(index_file, index::IndexHeader{1, config.host, config.root, config.s3.region,
                                                       config.s3.include_versions});

    // Several versions of one key are fine, but the same key and version twice is refused. The
    // object file's name is built from this same pair, so a repeat would otherwise surface as a
    // failed file creation.
    std::set<std::pair<std::string, std::optional<std::string>>> written;
    std::uint64_t number = 0;
    const std::string phase(i18n::text("Загрузка объектов S3", "Downloading S3 objects"));
    for (const Entry& entry : entries) {
        // Entries without a body do not wait on the network, so a long run of them needs its own
        // look at the stop signal.
        cancel::check();
        if (!written.emplace(entry.key, entry.version_id).second) throw invalid_listing();
        index::IndexEntry line{entry.key, entry.version_id, entry.is_latest, entry.last_modified, !entry.etag, {}};
        if (entry.etag) {
            // Counts bodies, not entries: for object, delete marker, object, the second object is
            // number 2 of 2.
            ++number;
            auto tracker = transfer::Transfer::start(phase, entry.key, static_cast<std::uint64_t>(entry.size), number,
                                                     bodies);
            line.body = co_await download(client, config.host, entry, folder.path(), tracker);
            tracker.complete();
        }
        // Written only after `download` returned, so a line with a body describes a file that was
        // received in full and hashed.
        index::write_record(index_file, line);
    }
    index_file.flush();
    co_return folder;
}
#pragma GCC diagnostic pop

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<index::IndexBody> download(const ClientHandle& client, const std::string& bucket, const Entry& entry,
                                           const fs::path& folder, transfer::Transfer& tracker,
                                           std::chrono::nanoseconds stall) {
    S3Request request;
    request.bucket = bucket;
    request.key = entry.key;
    if (entry.version_id) request.query.emplace_back("versionId", *entry.version_id);
    // With If-Match, S3 answers 412 if the object was replaced since the listing, and `send` fails
    // without retrying that status.
    request.headers.emplace_back("if-match", *entry.etag);
    std::shared_ptr<runtime::Exchange> exchange;
    try {
        exchange = co_await cancel::wait(client->send(request));
    } catch (const Error& error) {
        // A stop is passed on unwrapped so that callers still recognise it; other failures gain
        // the context of a failed read.
        if (cancel::is_cancelled(error)) throw;
        throw response_error(read_context(), error);
    }
    cancel::check();
    const runtime::HttpHead& head = exchange->response();
    // Comes before the file is created, so a refused answer leaves no object file behind.
    check_head(head, entry);

    index::IndexBody body;
    body.file = index::file_name(entry.key, entry.version_id);
    body.etag = *entry.etag;
    for (std::string_view name : KEPT_HEADERS)
        if (const std::string* value = head.first(name)) body.headers.emplace(std::string(name), *value);
    // The comparison is case-sensitive and expects lower-case names. The prefix is 11 characters
    // long, so "x-amz-meta-owner" is kept as "owner".
    for (const auto& [name, value] : head.headers)
        if (name.starts_with("x-amz-meta-")) body.metadata.emplace(name.substr(11), value);

    const fs::path path = folder / body.file;
    storage::GuardedFile file(create_new(path), folder);
    Sha256 digest;
    const auto listed = static_cast<std::uint64_t>(entry.size);
    std::uint64_t received = 0;
    for (;;) {
        std::optional<std::string> piece;
        try {
            // The limit applies to each piece, not to the whole body, so a large object may take
            // long as long as data keeps arriving.
            piece = co_await cancel::wait(exchange->next(stall));
        } catch (const Error& error) {
            if (cancel::is_cancelled(error)) throw;
            const IoError* io = io_cause(error);
            Error wrapped = error;
            if (io && io->kind() == IoKind::timed_out)
                throw std::move(wrapped).context(std::string(
                    i18n::text("Проверьте адрес хранилища, сертификат и сеть", "Check the storage endpoint, certificate, and network")));
            throw std::move(wrapped).context(std::string(read_context()));
        }
        if (!piece) break;
        // `received` never exceeds `listed`, so the subtraction cannot wrap. With 10 bytes listed
        // and 8 received, a piece of 3 exceeds the remaining 2 and is refused before it is
        // written.
        if (piece->size() > listed - received) throw changed();
        file.write_all(*piece);
        digest.update(*piece);
        received += piece->size();
        tracker.advance(received);
    }
    // Catches a body that ended early. An empty object passes with 0 on both sides, leaving an
    // empty file and the digest of no data.
    if (received != listed) throw changed();
    body.size = received;
    body.sha256 = digest.finish_hex();
    co_return body;
}
#pragma GCC diagnostic pop

void check_connection(const source::SourceConfig& config, const SecretString& secret) {
    ClientHandle client = configured_client(config, secret);
    auto loop = runtime();
    loop->run(probe(std::move(client), config));
}

asio::awaitable<void> probe(ClientHandle client, const source::SourceConfig& config) {
    std::vector<Entry> first = co_await list(client, config, true, [](std::uint64_t) {});
    // An empty selection counts as success: the listing worked and there is no object to read.
    if (first.empty()) co_return;
    S3Request request;
    // HEAD tests read access without transferring a body. The answer is not compared with the
    // listing, so unlike `download` this sends no If-Match.
    request.method = "HEAD";
    request.bucket = config.host;
    request.key = first.front().key;
    if (first.front().version_id) request.query.emplace_back("versionId", *first.front().version_id);
    try {
        (void)co_await cancel::wait(client->send(request));
    } catch (const Error& error) {
        if (cancel::is_cancelled(error)) throw;
        throw response_error(read_context(), error);
    }
    cancel::check();
}

}  // namespace wick_core::s3
