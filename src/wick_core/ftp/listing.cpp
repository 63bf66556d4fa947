/*
 * Reads remote folders with LIST, turns their lines into entries and walks the tree into a flat
 * list of files and a list of skipped names. The walk enters a folder, collects all of its lines,
 * classifies them one by one and calls itself for subfolders, with one budget shared throughout. A
 * line is tried as a special file, then in Unix and then in DOS format; one that fits none stops
 * the walk, so that no file is lost unnoticed. The MDTM reader and the check for clashing names
 * stand apart and work on a single reply and on the finished list.
 */
#include "wick_core/ftp/listing.hpp"

#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <unordered_set>

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "wick_core/calendar.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/text.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::ftp {

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

Error unreadable(std::string text) { return Error::make<ClientError>(ClientError::Kind::unreadable, std::move(text)); }

// Whether the line begins as a Unix listing line does: a type letter and
// nine permission letters. Such a line is judged by the Unix parser alone.
bool looks_unix(std::string_view line) {
    if (line.size() < 10 || !std::strchr("-dlbcps", line[0]) || line[0] == '\0') return false;
    for (char c : line.substr(1, 9))
        if (!std::strchr("rwxsStTl-", c) || c == '\0') return false;
    return true;
}

// A listing line for a message: its controls escaped, at most 200 bytes of
// it, cut between characters.
std::string quoted_line(std::string_view line) {
    constexpr std::size_t SHOWN = 200;
    if (line.size() <= SHOWN) return escape_controls(line);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to where one
    // starts. If a two-byte character starts at byte 199, line[200] is its second byte and the cut
    // falls at 199.
    std::size_t cut = SHOWN;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return escape_controls(line.substr(0, cut)) + "…";
}

Error invalid_name(std::string_view name) {
    return Error(i18n::format("Некорректное имя файла FTP: {}", "Invalid FTP file name: {}", escape_controls(name)));
}

// Whitespace-separated fields with their positions.
struct Fields {
    std::string_view line;
    std::size_t at = 0;
    // Stops right after the field, on the blank that ended it, which is where rest and after_blank
    // go on. The views point into the line, which must outlive them.
    bool next(std::string_view& field) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at >= line.size()) return false;
        std::size_t start = at;
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        field = line.substr(start, at - start);
        return true;
    }
    // What follows the next whitespace run.
    std::string_view rest() {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        return line.substr(at);
    }
    // What follows the next single blank: `ls` pads its columns before a
    // field, never after the last one, so blanks beyond the first belong to
    // the name.
    std::string_view after_blank() {
        if (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        return line.substr(at);
    }
};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (!all_digits(text) || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value never wraps. For 18446744073709551615 the last
        // step compares 1844674407370955161 with an equal limit and passes; a last digit of 6
        // lowers the limit by one and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_month(std::string_view text) {
    static constexpr std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text.size() != 3) return false;
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto month : MONTHS)
        if (lower == month) return true;
    return false;
}

// Judges the shape alone: 9:05 passes, 12:34:56 does not because its second part is not all
// digits. The range is not tested, and the parsers drop the time anyway.
bool is_clock(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto hours = text.substr(0, colon), minutes = text.substr(colon + 1);
    return all_digits(hours) && hours.size() <= 2 && all_digits(minutes) && minutes.size() <= 2;
}

const re2::RE2& special_pattern() {
    // Built on the first call and shared afterwards. The size column may be a device's pair of
    // numbers, such as "8, 0", which decimal would refuse. The one captured group is the name.
    static const re2::RE2 pattern(
        R"(^[bcpsD][-rwxsStT]{9}[+@.]?\s+\d+\s+\S+\s+\S+\s+(?:\d+,\s*\d+|\d+)\s+\S+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4})\s+(.+)$)");
    return pattern;
}

}  // namespace

// Takes the columns in order and leaves the rest of the line as the name. A missing or misshapen
// column throws, on which the callers try the DOS format. Month, day and time only prove the
// format and are not kept. Device, pipe and socket lines are refused by their type letter, so
// callers run special_name first.
ListEntry parse_unix_line(std::string_view line) {
    Fields fields{line};
    std::string_view perms, links, owner, group, size, month, day, when;
    if (!fields.next(perms) || perms.size() < 10 || perms.size() > 11)
        throw unreadable("Not a Unix-style LIST line: permissions");
    ListEntry entry;
    switch (perms[0]) {
        case '-': entry.kind = ListEntry::Kind::file; break;
        case 'd': entry.kind = ListEntry::Kind::folder; break;
        case 'l': entry.kind = ListEntry::Kind::link; break;
        default: throw unreadable("Not a Unix-style LIST line: entry type");
    }
    for (std::size_t i = 1; i < 10; ++i)
        if (!std::strchr("-rwxsStTlL", perms[i])) throw unreadable("Not a Unix-style LIST line: permissions");
    if (perms.size() == 11 && !std::strchr("+@.", perms[10]))
        throw unreadable("Not a Unix-style LIST line: permissions");
    if (!fields.next(links) || !all_digits(links)) throw unreadable("Not a Unix-style LIST line: link count");
    if (!fields.next(owner) || !fields.next(group)) throw unreadable("Not a Unix-style LIST line: owner");
    if (!fields.next(size)) throw unreadable("Not a Unix-style LIST line: size");
    auto value = decimal(size);
    if (!value) throw unreadable("Not a Unix-style LIST line: size");
    entry.size = *value;
    if (!fields.next(month) || !is_month(month)) throw unreadable("Not a Unix-style LIST line: month");
    if (!fields.next(day) || !all_digits(day) || day.size() > 2) throw unreadable("Not a Unix-style LIST line: day");
    if (!fields.next(when) || !(is_clock(when) || (all_digits(when) && when.size() == 4)))
        throw unreadable("Not a Unix-style LIST line: time");
    // Only one blank is taken: "12:34  a" gives the name " a". Trimming it would name a file the
    // server does not have.
    std::string_view name = fields.after_blank();
    if (name.empty()) throw unreadable("Not a Unix-style LIST line: name");
    if (entry.kind == ListEntry::Kind::link) {
        auto arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) {
            entry.target = std::string(name.substr(arrow + 4));
            name = name.substr(0, arrow);
        }
    }
    entry.name = std::string(name);
    return entry;
}

ListEntry parse_dos_line(std::string_view line) {
    Fields fields{line};
    std::string_view date, time, size;
    // The length comes first because the indexes after it need eight characters. 01-31-24 and
    // 01-31-2024 pass; a nine-character date fails on the last test.
    if (!fields.next(date) || date.size() < 8 || date[2] != '-' || date[5] != '-' ||
        !all_digits(date.substr(0, 2)) || !all_digits(date.substr(3, 2)) || !all_digits(date.substr(6)) ||
        (date.size() != 8 && date.size() != 10))
        throw unreadable("Not a DOS-style LIST line: date");
    if (!fields.next(time) || time.size() < 6) throw unreadable("Not a DOS-style LIST line: time");
    std::string suffix;
    for (char c : time.substr(time.size() - 2)) suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((suffix != "AM" && suffix != "PM") || !is_clock(time.substr(0, time.size() - 2)))
        throw unreadable("Not a DOS-style LIST line: time");
    if (!fields.next(size)) throw unreadable("Not a DOS-style LIST line: size");
    ListEntry entry;
    if (size == "<DIR>") {
        entry.kind = ListEntry::Kind::folder;
    } else {
        std::string digits;
        // Commas group the digits: 1,234,567 becomes 1234567. A field of commas alone leaves
        // nothing, which decimal refuses.
        for (char c : size)
            if (c != ',') digits += c;
        auto value = decimal(digits);
        if (!value) throw unreadable("Not a DOS-style LIST line: size");
        entry.kind = ListEntry::Kind::file;
        entry.size = *value;
    }
    std::string_view name = fields.rest();
    if (name.empty()) throw unreadable("Not a DOS-style LIST line: name");
    entry.name = std::string(name);
    return entry;
}

std::optional<std::string> special_name(std::string_view line) {
    std::string name;
    if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), special_pattern(), &name))
        return std::nullopt;
    return name;
}

// Returns nothing for a line without an entry to record and throws for one it cannot read. With
// outer_context the refusal also says that the backup was not saved.
std::optional<ListEntry> classify(std::string_view line, bool outer_context) {
    if (line.starts_with("total ")) return std::nullopt;
    ListEntry entry;
    if (auto special = special_name(line)) {
        entry.kind = ListEntry::Kind::special;
        entry.name = std::move(*special);
    } else {
        try {
            entry = parse_unix_line(line);
        } catch (const Error& unix_refusal) {
            try {
                entry = parse_dos_line(line);
            } catch (const Error& dos_refusal) {
                // The user is shown the line; which field the parser stumbled
                // on is for the job log.
                const Error& refusal = looks_unix(line) ? unix_refusal : dos_refusal;
                Error error = Error::make<ClientError>(
                    ClientError::Kind::unreadable,
                    i18n::format("FTP-сервер прислал строку списка, которую не удалось разобрать: {}",
                                 "The FTP server sent a listing line that could not be read: {}", quoted_line(line)),
                    0, IoKind::other, refusal.full());
                error.context(std::string(i18n::text("Неподдерживаемый формат FTP LIST", "Unsupported FTP LIST format")));
                if (outer_context)
                    error.context(std::string(i18n::text("Копия не опубликована", "The backup was not saved")));
                throw error;
            }
        }
    }
    // LIST -a may name the folder itself and its parent; following them would walk in circles.
    if (entry.name == "." || entry.name == "..") return std::nullopt;
    // Names are joined to their folder with a slash, so one that holds a separator could point
    // elsewhere in the tree.
    if (entry.name.find_first_of("/\\") != std::string::npos) throw invalid_name(entry.name);
    return entry;
}

// Lists the current folder, so the caller changes into it first. On success the final reply has
// been read and the next command may follow. A failure while the lines are read shuts the control
// connection down, and the connection cannot be used again.
std::vector<std::string> FtpConnection::list_files(source::ListingBudget& budget) {
    std::optional<DataStream> started;
    try {
        started.emplace(client().start_data("LIST -a"));
    } catch (...) {
        // The guards hold a copy of the data socket: a refused LIST must not
        // leave it open.
        (void)take_data_guards();
        throw;
    }
    DataStream& data = *started;
    std::optional<DataGuards> guards = take_data_guards();
    // Over FTPS only the close notification tells a whole listing from one
    // cut short; the 226 that follows does not.
    data.channel().require_close_notify();
    std::vector<std::string> lines;
    std::string line;
    auto finish_line = [&] {
        // Counted before the line end is trimmed, so blank lines use the budget too. UTF-8 is
        // tested on the whole line because one character may be split between two reads.
        budget.consume(line.size());
        if (!text::is_utf8(line)) throw Error("Non-UTF-8 filenames are unsupported in MVP");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        line.clear();
    };
    try {
        char buffer[8192];
        for (;;) {
            // Set again before each read from the time left, so a server that sends a little at a
            // time cannot stretch the listing.
            set_socket_time(data.channel().fd(), budget.remaining(budget.deadline));
            std::size_t n = data.read(io::MutableBytes(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
            if (n == 0) break;
            std::string_view chunk(buffer, n);
            while (!chunk.empty()) {
                auto lf = chunk.find('\n');
                std::string_view piece = chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
                line.append(piece);
                chunk.remove_prefix(piece.size());
                // Tested before the line feed is looked for, so a line that never ends is refused
                // instead of filling memory.
                if (line.size() > source::ListingBudget::MAX_ENTRY_BYTES)
                    throw message("Слишком длинная запись удалённого каталога", "Remote directory entry is too large");
                if (line.back() == '\n') finish_line();
            }
        }
        // The last line may come without a line feed.
        if (!line.empty()) finish_line();
    } catch (...) {
        // Kept first, because the errors of the clean-up are dropped. The control socket is shut
        // before finish_data so that it does not wait for a reply from a stalled server.
        Error failure = current_error();
        ::shutdown(fd(), SHUT_RDWR);
        data.channel().close();
        guards.reset();
        try {
            client().finish_data();
        } catch (...) {
        }
        throw failure;
    }
    data.channel().close();
    guards.reset();
    client().finish_data();
    (void)budget.remaining(budget.deadline);
    return lines;
}

void list(FtpConnection& connection, std::string_view root, std::string_view relative, int depth,
          source::ListingBudget& budget, std::vector<source::Item>& items, std::vector<std::string>& skipped) {
    if (depth > source::MAX_DEPTH)
        throw message("Превышена глубина каталогов FTP", "The FTP directory depth limit was exceeded");
    std::string folder(root);
    // The root is used as given. Below it the trailing slashes go first, so that "/" and "a/b"
    // give "/a/b" and not "//a/b".
    if (depth > 0) {
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        folder += "/" + source::portable_relative(relative);
    }
    (void)budget.remaining(budget.deadline);
    // Every folder is entered by its full path, because returning from a subfolder leaves the
    // server in that subfolder.
    connection.client().cwd(folder);
    // All lines are collected before a subfolder is entered: the nested listings use the same
    // connection, which must be done with this one.
    const std::vector<std::string> lines = connection.list_files(budget);
    for (const auto& line : lines) {
        cancel::check();
        auto entry = classify(line, true);
        if (!entry) continue;
        std::string joined = relative.empty() ? entry->name : std::string(relative) + "/" + entry->name;
        std::string portable = source::portable_relative(joined);
        // The budget has counted only the line itself, while the stored path repeats its folders:
        // "a/b/c" with the name "c" adds the 4 bytes of "a/b/".
        budget.consume_path_prefix(joined.size() - entry->name.size());
        switch (entry->kind) {
            case ListEntry::Kind::folder:
                list(connection, root, portable, depth + 1, budget, items, skipped);
                break;
            case ListEntry::Kind::file:
                items.push_back(source::Item{portable, entry->size, 0});
                break;
            case ListEntry::Kind::link:
                transfer::skipped(joined, i18n::text("Символическая ссылка", "Symbolic link"));
                skipped.push_back(portable);
                break;
            case ListEntry::Kind::special:
                transfer::skipped(joined, i18n::text("Специальный файл FTP", "Special FTP file"));
                skipped.push_back(portable);
                break;
        }
    }
}

// Takes the first run of exactly 14 digits that stands alone, as year, month, day, hour, minute
// and second. In "213 19700102000130" the first run is too short; the second is one day, one
// minute and 30 seconds after the epoch, 86400 + 90 = 86490. A fraction after a point is ignored.
std::optional<std::int64_t> parse_mdtm(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        const bool word_start = start == 0 || !std::isalnum(static_cast<unsigned char>(text[start - 1]));
        const bool word_end = i == text.size() || text[i] == '.' || std::isspace(static_cast<unsigned char>(text[i]));
        if (i - start != 14 || !word_start || !word_end) continue;
        auto number = [&](std::size_t at, std::size_t len) {
            unsigned value = 0;
            for (std::size_t k = 0; k < len; ++k) value = value * 10 + static_cast<unsigned>(text[start + at + k] - '0');
            return value;
        };
        const unsigned year = number(0, 4), month = number(4, 2), day = number(6, 2);
        const unsigned hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
        const auto days = calendar::days_since_epoch(static_cast<int>(year), month, day);
        // An impossible date or time ends the search; later digits are not tried.
        if (!days || hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;
        return *days * 86400 + hour * 3600 + minute * 60 + second;
    }
    return std::nullopt;
}

std::int64_t modification_time(FtpConnection& connection, std::string_view path) {
    std::string text = connection.client().mdtm(path);
    auto seconds = parse_mdtm(text);
    // Thrown rather than guessed: FileDownload then starts without a time, or fails its final
    // check.
    if (!seconds) throw unreadable("Unreadable FTP MDTM reply");
    return *seconds;
}

void check_case_conflicts(const std::vector<source::Item>& items) {
    // Exact repeats are looked for first, since they would also meet in lower case and be reported
    // as a difference in case. The views point into the items, which must stay unchanged
    // meanwhile.
    std::unordered_set<std::string_view> exact;
    exact.reserve(items.size());
    for (const auto& item : items)
        if (!exact.insert(item.path).second)
            throw message("Список файлов FTP называет один и тот же файл дважды", "The FTP listing names the same file twice");
    std::unordered_set<std::string> seen;
    seen.reserve(items.size());
    for (const auto& item : items) {
        std::string lower;
        // The root locale gives the same result on every system; under Turkish rules "I" would
        // become a dotless letter and no longer meet "i". "A.txt" and "a.txt" both give "a.txt"
        // and are refused.
        icu::UnicodeString::fromUTF8(item.path).toLower(icu::Locale::getRoot()).toUTF8String(lower);
        if (!seen.insert(std::move(lower)).second)
            throw message("Имена FTP-файлов различаются только регистром", "Some FTP file names differ only in letter case");
    }
}

}  // namespace wick_core::ftp
