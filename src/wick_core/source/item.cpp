#include "wick_core/source/item.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::source {

namespace {

Error size_limit() {
    return Error(std::string(
        i18n::text("Превышен лимит размера удалённого каталога", "Remote directory listing exceeded its size limit")));
}

// Decodes one UTF-8 sequence at `i`, advancing it. Returns -1 for anything
// that is not well-formed (stray continuation bytes, truncation, overlong
// forms, surrogates, values above U+10FFFF).
long next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    long value;
    long minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - i < length) return -1;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    i += length;
    return value;
}

bool is_control(long code_point) {
    return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

[[noreturn]] void not_portable(std::string_view path) {
    throw Error(fmt::format("Filename is not portable: {}", escape_controls(path)));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool is_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();)
        if (next_code_point(text, i) < 0) return false;
    return true;
}

void ListingBudget::consume(std::uint64_t len) {
    if (len > MAX_ENTRY_BYTES)
        throw Error(std::string(
            i18n::text("Слишком длинная запись удалённого каталога", "Remote directory entry is too large")));
    if (entries == 0 || bytes < len) throw size_limit();
    entries -= 1;
    bytes -= len;
}

void ListingBudget::consume_path_prefix(std::uint64_t len) {
    if (bytes < len) throw size_limit();
    bytes -= len;
}

ListingBudget::Clock::duration ListingBudget::remaining(Clock::time_point until) const {
    if (cancel::stop_requested()) throw cancel::cancelled();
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
    if (!is_utf8(path)) throw Error("Non-UTF-8 filenames are unsupported in MVP");
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            throw Error(fmt::format("Unsafe archive path: {}", escape_controls(path)));
        if (end == path.size()) break;
        start = end + 1;
    }
    if (path.find_first_of(":\\") != std::string_view::npos) not_portable(path);
    for (std::size_t i = 0; i < path.size();)
        if (is_control(next_code_point(path, i))) not_portable(path);
}

std::string archive_relative(std::string_view path) {
    validate_archive_path(path);
    return std::string(path);
}

std::string archive_relative(std::span<const std::uint8_t> path) { return archive_relative(as_text(path)); }

std::string portable_relative(std::string_view path) {
    std::string text = archive_relative(path);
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

std::string portable_relative(std::span<const std::uint8_t> path) { return portable_relative(as_text(path)); }

std::optional<std::string> unrestorable(std::string_view path) {
    if (path.size() > MAX_PATH_BYTES)
        return std::string(i18n::text("Путь длиннее 4095 байт", "The path is longer than 4,095 bytes"));
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end - start > MAX_NAME_BYTES)
            return std::string(i18n::text("Имя длиннее 255 байт", "A name is longer than 255 bytes"));
        start = end + 1;
    }
    return std::nullopt;
}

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
    for (const auto& item : kept)
        for (std::size_t slash = item.path.find('/'); slash != std::string::npos; slash = item.path.find('/', slash + 1))
            folders.insert(std::string_view(item.path).substr(0, slash));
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

std::string every_file_left_out() {
    return std::string(i18n::text(
        "Все файлы источника не вошли в копию, потому что при восстановлении их нельзя создать (имя длиннее 255 "
        "байт, путь длиннее 4095 байт или одно имя у файла и у папки); они названы в журнале задания",
        "Every file of the source was left out because a restore could not create it (a name longer than 255 "
        "bytes, a path longer than 4,095 bytes, or one name for both a file and a folder); the job log names them"));
}

bool path_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        // A component that ends first sorts first.
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

void sort_items(std::vector<Item>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return path_less(a.path, b.path); });
}

}  // namespace wick_core::source
