// The live source of one backup: a connected server, a finished capture in a
// temporary folder, or a local folder, optionally paired with a database
// dump. The archive writer lists it, reads each file through it and asks it
// afterwards whether the file stayed the same. It stands above every source
// kind and chooses among them; the kinds know nothing of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "wick_core/database/capture.hpp"
#include "wick_core/io.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::ftp {
class FtpRemoteSource;
}

namespace wick_core::source {

class SftpRemoteSource;

// A finished web capture: the crawl report and the folder of captured files.
using WebCapture = web::Capture;

class Source {
public:
    struct Bundle {
        std::unique_ptr<Source> site;  // none for a database-only project
        std::unique_ptr<database::DumpCapture> dump;
    };
    struct Http {
        std::unique_ptr<WebCapture> capture;
        // The report's resources by the capture path of their bodies, once
        // asked for.
        mutable std::optional<std::unordered_map<std::string, std::size_t>> bodies;
    };
    struct Ftp {
        std::shared_ptr<ftp::FtpRemoteSource> remote;
    };
    struct Local {
        std::filesystem::path folder;  // never removed by the source
    };
    struct Sftp {
        std::shared_ptr<SftpRemoteSource> remote;
    };
    struct S3 {
        storage::TempDir folder;
    };
    using Variant = std::variant<Bundle, Http, Ftp, Local, Sftp, S3>;

    explicit Source(Variant value);
    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    ~Source();

    // Builds the live source of a source description; an empty secret
    // stands for none.
    static Source connect(const SourceConfig& config, const SecretString& secret);

    Listing list_with_progress(const std::function<void(std::uint64_t found)>& progress);
    Listing list();
    // A reader of the item's bytes, owned by the caller.
    std::unique_ptr<io::Source> read(const Item& item);
    // Whether the file still has the item's size and modification time.
    bool unchanged(const Item& item);
    // Called after a file was archived with `digest` (its SHA-256).
    bool matches_after_read(const Item& item, std::span<const std::uint8_t> digest);

    Item remote_item(const Item& item) const;
    bool is_ftp_item(const Item& item) const;
    bool is_sftp_item(const Item& item) const;
    bool streams_sftp() const;
    ftp::FtpRemoteSource* ftp_source() const;
    // The SFTP site of this source (itself, or a bundle's site), if any.
    SftpRemoteSource* sftp_source() const;
    std::optional<web::WebSummary> web_summary() const;
    std::optional<database::DatabaseSummary> database_summary() const;
    // The SHA-256 (lower-case hexadecimal) that the crawl took of a web
    // capture's stored body while fetching it, for the item of that body
    // when it has the size recorded then; none for any other item.
    std::optional<std::string> recorded_digest(const Item& item) const;
    // Refuses an archive folder inside a local source folder.
    void validate_store(const std::filesystem::path& archive_folder) const;

    const Variant& value() const { return value_; }
    Variant& value() { return value_; }

private:
    Variant value_;
};

// The source of a project with a database: the dump's folder under
// "database" and, unless the project has only a database, the site under
// "site". The source owns the dump from now on.
Source with_database(std::optional<Source> site, database::DumpCapture dump);

// The request credentials of a web source: the secret read as the stored
// HTTP credentials (none when empty), bound to the source's start URL.
web::auth::HttpAuth http_auth(const SourceConfig& config, const SecretString& secret);

// The SFTP attempt of `Source::connect`, under the retry policy.
Source connect_sftp(const SourceConfig& config, std::string_view secret);

// The connection test of the project form.
void check_connection(const SourceConfig& config, const SecretString& secret);

// Lists a local folder as the backup does (no final checks).
Listing list_local(const std::filesystem::path& folder, const std::function<void(std::uint64_t)>& progress);

// The final checks of every listing: files a restore could not create left
// out, not empty, at most 100000 entries, at most 100 GiB, then the stable
// listing order.
void finish_listing(Listing& listing);

// The message of a capture kind this build does not have.
Error not_in_this_build(std::string_view what);

}  // namespace wick_core::source
