/*
 * Holds the rules that listings of file sources share: a budget for one remote listing, checks of
 * relative paths, the removal of files a restore could not create, and the listing order. The path
 * checks build on each other: `portable_relative` calls `archive_relative`, which calls
 * `validate_archive_path`, so the later steps can rely on valid UTF-8 and non-empty components.
 * Name and path lengths are outside that chain; `leave_out_unrestorable` applies them and records
 * the file instead of throwing.
 */
#include "wick_core/source/item.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/text.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::source {

namespace {

Error size_limit() {
    return Error(std::string(
        i18n::text("Превышен лимит размера удалённого каталога", "Remote directory listing exceeded its size limit")));
}

bool is_control(long code_point) {
    return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

// The path is escaped because it may contain the very control character it is refused for.
[[noreturn]] void not_portable(std::string_view path) {
    throw Error(fmt::format("Filename is not portable: {}", escape_controls(path)));
}

}  // namespace

void ListingBudget::consume(std::uint64_t len) {
    if (len > MAX_ENTRY_BYTES)
        throw Error(std::string(
            i18n::text("Слишком длинная запись удалённого каталога", "Remote directory entry is too large")));
    // Comparing before subtracting keeps the unsigned counters from wrapping. With 10 bytes left,
    // a name of 10 passes and leaves 0, while one of 11 throws.
    if (entries == 0 || bytes < len) throw size_limit();
    entries -= 1;
    bytes -= len;
}

// The limit for a single entry does not apply here; only the bytes left do.
void ListingBudget::consume_path_prefix(std::uint64_t len) {
    if (bytes < len) throw size_limit();
    bytes -= len;
}

ListingBudget::Clock::duration ListingBudget::remaining(Clock::time_point until) const {
    // Tested before the clock, so a listing both cancelled and out of time reports the
    // cancellation.
    if (cancel::stop_requested()) throw cancel::cancelled();
    // `until` can shorten the wait but not extend it past the listing's own deadline. The returned
    // duration is always above zero.
    const auto end = std::min(until, deadline);
    const auto now = clock::now();
    if (end <= now)
        throw io_error(IoKind::timed_out,
                       std::string(i18n::text("Истекло время чтения списка папки", "Remote directory listing timed out")));
    return end - now;
}

void validate_archive_path(std::string_view path) {
    // The text form guarantees UTF-8 only where the caller checked it; a path
    // that is not UTF-8 cannot be judged by its characters.
    if (!text::is_utf8(path)) throw Error("Non-UTF-8 filenames are unsupported in MVP");
    // `std::min` turns the `npos` after the last slash into the end of the path. "a/" therefore
    // yields "a" and then an empty component, which is refused, and so is an empty path. Only
    // whole components are compared, so "..a" passes.
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            throw Error(fmt::format("Unsafe archive path: {}", escape_controls(path)));
        if (end == path.size()) break;
        start = end + 1;
    }
    if (path.find_first_of(":\\") != std::string_view::npos) not_portable(path);
    // Decoding is needed because continuation bytes overlap the control range: "И" is D0 98, and
    // 98 alone would look like a control character.
    for (std::size_t i = 0; i < path.size();)
        if (is_control(text::next_code_point(path, i))) not_portable(path);
}

std::string archive_relative(std::string_view path) {
    validate_archive_path(path);
    return std::string(path);
}

std::string archive_relative(std::span<const std::uint8_t> path) { return archive_relative(text::as_text(path)); }

std::string portable_relative(std::string_view path) {
    std::string text = archive_relative(path);
    // Folder names are tested as well as the file name: "notes./a" fails on its first component,
    // while ".notes" passes.
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        // Components are never empty here; their last byte is ASCII exactly
        // when their last character is.
        const char last = path[end - 1];
        if (last == ' ' || last == '.') not_portable(path);
        if (end == path.size()) break;
        start = end + 1;
    }
    return text;
}

std::string portable_relative(std::span<const std::uint8_t> path) { return portable_relative(text::as_text(path)); }

std::optional<std::string> unrestorable(std::string_view path) {
    if (path.size() > MAX_PATH_BYTES)
        return std::string(i18n::text("Путь длиннее 4095 байт", "The path is longer than 4,095 bytes"));
    // Stepping past the separator also ends the loop: for "a/b" `start` goes 0, 2, 4, and 4 is
    // beyond size 3. Lengths are in bytes, so 128 Cyrillic letters (256 bytes) are too long for a
    // name.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end - start > MAX_NAME_BYTES)
            return std::string(i18n::text("Имя длиннее 255 байт", "A name is longer than 255 bytes"));
        start = end + 1;
    }
    return std::nullopt;
}

// Lengths are judged first and name clashes only among the files that remain. If "a/" plus an
// overlong name is dropped, it no longer makes "a" a folder, and a file "a" can stay.
void leave_out_unrestorable(Listing& listing) {
    auto leave_out = [&](std::string path, std::string_view reason) {
        transfer::skipped(path, reason);
        listing.skipped.push_back(path);
        listing.left_out.push_back(std::move(path));
    };
    std::vector<Item> kept;
    kept.reserve(listing.items.size());
    for (auto& item : listing.items) {
        if (auto reason = unrestorable(item.path)) leave_out(std::move(item.path), *reason);
        else kept.push_back(std::move(item));
    }
    // A name the listing gives both to a file and to a folder of files: the
    // restore makes the folder first or the file first and then cannot make
    // the other.
    std::unordered_set<std::string_view> folders;
    // Inserts each parent folder of a file: "a/b/c" gives "a" and "a/b". The views point into the
    // strings of `kept`, which must stay unchanged while the set is in use.
    for (const auto& item : kept)
        for (std::size_t slash = item.path.find('/'); slash != std::string::npos; slash = item.path.find('/', slash + 1))
            folders.insert(std::string_view(item.path).substr(0, slash));
    // The answers are stored before anything is moved: the next loop moves the paths out of
    // `kept`, after which the views in `folders` could no longer be compared.
    std::vector<bool> doubled(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) doubled[i] = folders.count(kept[i].path) > 0;
    folders.clear();
    std::vector<Item> files;
    files.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (doubled[i]) leave_out(std::move(kept[i].path), i18n::text("Папка с тем же именем", "A folder has the same name"));
        else files.push_back(std::move(kept[i]));
    }
    listing.items = std::move(files);
}

// Both texts spell out the limits, so a change to `MAX_NAME_BYTES` or `MAX_PATH_BYTES` must be
// repeated here and in `unrestorable`.
std::string every_file_left_out() {
    return std::string(i18n::text(
        "Все файлы источника не вошли в копию, потому что при восстановлении их нельзя создать (имя длиннее 255 "
        "байт, путь длиннее 4095 байт или одно имя у файла и у папки); они названы в журнале задания",
        "Every file of the source was left out because a restore could not create it (a name longer than 255 "
        "bytes, a path longer than 4,095 bytes, or one name for both a file and a folder); the job log names them"));
}

// The first differing byte decides. Everything before it is equal, so both bytes belong to the
// same component and no splitting is needed.
bool path_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        // A component that ends first sorts first.
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        // Where `char` is signed, bytes from 0x80 up would sort before ASCII without the casts.
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    // One path is the beginning of the other, or they are equal: "a" comes before "a/b", and equal
    // paths give false.
    return a.size() < b.size();
}

// Items with equal paths keep the order in which they were found.
void sort_items(std::vector<Item>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return path_less(a.path, b.path); });
}

}  // namespace wick_core::source
