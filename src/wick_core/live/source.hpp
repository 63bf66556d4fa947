// The live source of one backup: a connected server, a finished capture in a
// temporary folder, or a local folder, optionally paired with a database
// dump. It is the archive writer's item source for every kind: the writer
// lists it, reads each file through it (or its lanes) and asks it afterwards
// whether the file stayed the same. It stands above every source kind and
// chooses among them; the kinds know nothing of it.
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
#include "wick_core/snapshot/archive_source.hpp"
#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/source/item_source.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::ftp {
class FtpRemoteSource;
}

namespace wick_core::source {

class SftpRemoteSource;

// A finished web capture: the crawl report and the folder of captured files.
using WebCapture = web::Capture;

class Source final : public snapshot::ArchiveSource {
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
    ~Source() override;

    // Builds the live source of a source description; an empty secret
    // stands for none.
    static Source connect(const SourceConfig& config, const SecretString& secret);

    Listing list_with_progress(const std::function<void(std::uint64_t found)>& progress) override;
    Listing list();
    // An SFTP source, or a bundle whose site is one.
    bool walks() const override { return streams_sftp(); }
    // The streamed walk: an SFTP source, or a bundle whose site is one (its
    // database files first, the dump file leading, under "database", then
    // the site's entries under "site"); "Expected an SFTP source" otherwise.
    void walk(const RemoteVisitor& visitor) override;
    std::unique_ptr<io::Source> read(const Item& item) override;
    bool unchanged(const Item& item) override;
    // Only an SFTP file is read again.
    bool matches_after_read(const Item& item, std::span<const std::uint8_t> digest) override;
    bool reads_digest(const Item& item) const override { return is_sftp_item(item); }
    // A bundle's dump file of the size its dump counted has the digest the
    // dump computed from the utility's output; a web capture's stored body
    // the digest the crawl took while fetching it.
    std::optional<std::string> recorded_digest(const Item& item) const override;
    std::optional<std::string> read_phase(const Item& item) const override;
    // A server's file (FTP or SFTP), not a bundle's dump file.
    bool on_lanes(const Item& item) const override { return is_ftp_item(item) || is_sftp_item(item); }
    // FTP lanes are at most one per FTP file; SFTP lanes as the description
    // asks for. A bundle's lanes take its items below "site".
    Lanes lanes(std::size_t files, const std::function<void(std::string)>& notice) override;
    // An FTP site is written whole again after a transient failure.
    std::optional<std::string_view> attempt_label() const override;

    Item remote_item(const Item& item) const;
    bool is_ftp_item(const Item& item) const;
    bool is_sftp_item(const Item& item) const;
    bool streams_sftp() const;
    ftp::FtpRemoteSource* ftp_source() const;
    // The SFTP site of this source (itself, or a bundle's site), if any.
    SftpRemoteSource* sftp_source() const;
    std::optional<web::WebSummary> web_summary() const override;
    std::optional<database::DatabaseSummary> database_summary() const override;
    bool database_only() const override;
    // Refuses an archive folder inside a local source folder.
    void validate_store(const std::filesystem::path& archive_folder) const override;

    const Variant& value() const { return value_; }
    Variant& value() { return value_; }

private:
    // The SHA-256 (lower-case hexadecimal) that the crawl took of a web
    // capture's stored body while fetching it, for the item of that body
    // when it has the size recorded then; none for any other item.
    std::optional<std::string> body_digest(const Item& item) const;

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
