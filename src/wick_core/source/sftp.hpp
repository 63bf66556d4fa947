// SFTP sources: the session kept with its description and secret, the
// connection with its SFTP channel, the remote source of a backup, the
// depth-first listing walk, the resumable reader, download lanes and the
// remote folder browser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wick_core/io.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/source/ssh.hpp"

namespace wick_core::source {

class Source;

// What the walk hands to its visitor.
struct RemoteEntry {
    struct File {
        Item item;
    };
    struct Skipped {
        std::string path;
    };
    struct DirectoryDone {};
    std::variant<File, Skipped, DirectoryDone> value;
};

using RemoteVisitor = std::function<void(const RemoteEntry&)>;

class RemoteSource {
public:
    // The canonical root; never changes.
    const std::string& root() const;

    // Walks the whole tree with a fresh listing budget through the counting
    // visitor; fails with "No regular files found; empty snapshots are not
    // published" when no file was counted.
    void visit_files(const RemoteVisitor& visitor);

    // The retried open of `Source::read`: a resumable reader of the item.
    std::unique_ptr<io::Source> open_reader(const Item& item);
    // The retried check of `Source::unchanged`.
    bool unchanged(const Item& item);
};

// The SFTP attempt of `Source::connect`, under the retry policy.
Source connect_sftp(const SourceConfig& config, std::string_view secret);

// The SFTP arm of the connection test.
void check_sftp(const SourceConfig& config, std::string_view secret);

}  // namespace wick_core::source
