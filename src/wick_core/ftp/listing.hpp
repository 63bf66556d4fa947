// FTP listing: the LIST line parsers (Unix and DOS styles), the
// special-file pattern, the classification of one line, the recursive walk
// within a listing budget, and MDTM times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/source/item.hpp"

namespace wick_core::ftp {

// One entry of a LIST line.
struct ListEntry {
    enum class Kind { file, folder, link, special };
    Kind kind = Kind::file;
    std::string name;
    std::uint64_t size = 0;
    std::string target;  // of a link
};

// A Unix-style line ("-rw-r--r-- 1 owner group 12 Jan 31 12:00 name").
// Throws a client error naming what did not fit.
ListEntry parse_unix_line(std::string_view line);
// A DOS-style line ("01-31-24  12:00PM  <DIR>  name" or a size with commas).
ListEntry parse_dos_line(std::string_view line);

// The file name when the line describes a block or character device, a
// pipe, a socket or a door; else none.
std::optional<std::string> special_name(std::string_view line);

// The entry of one line, or none for "total " lines and for "." and "..".
// `outer_context` puts "The backup was not saved" in front of an
// unsupported line, as the backup walk reports it.
std::optional<ListEntry> classify(std::string_view line, bool outer_context);

// The recursive walk of `relative` (empty: the root) at `depth`.
void list(FtpConnection& connection, std::string_view root, std::string_view relative, int depth,
          source::ListingBudget& budget, std::vector<source::Item>& items, std::vector<std::string>& skipped);

// Seconds since the Unix epoch of a 213 MDTM reply text, or none.
std::optional<std::int64_t> parse_mdtm(std::string_view text);
// MDTM of `path`; an unreadable answer is an unreadable-reply client error.
std::int64_t modification_time(FtpConnection& connection, std::string_view path);

// Fails when two paths are equal after Unicode lower-casing.
void check_case_conflicts(const std::vector<source::Item>& items);

}  // namespace wick_core::ftp
