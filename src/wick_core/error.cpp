/*
 * Builds, classifies and prints errors that carry a chain of causes. The chain is stored innermost
 * first: wrapping an error appends a layer, and the printing methods walk backwards to begin with
 * the outermost. System error numbers become I/O causes holding a kind for program decisions, a
 * sentence in the user's language and a fixed technical detail for the log. Inside a catch block,
 * exceptions of other types can be converted to the same form, so that callers handle one error
 * type.
 */
#include "wick_core/error.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <locale.h>

#include "wick_core/i18n.hpp"
#include "wick_core/text.hpp"

namespace wick_core {

std::string_view io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::other: return "other";
        case IoKind::not_found: return "not found";
        case IoKind::permission_denied: return "permission denied";
        case IoKind::timed_out: return "timed out";
        case IoKind::connection_refused: return "connection refused";
        case IoKind::connection_reset: return "connection reset";
        case IoKind::connection_aborted: return "connection aborted";
        case IoKind::not_connected: return "not connected";
        case IoKind::broken_pipe: return "broken pipe";
        case IoKind::unexpected_eof: return "unexpected end of file";
        case IoKind::interrupted: return "interrupted";
        case IoKind::write_zero: return "write zero";
        case IoKind::address_not_available: return "address not available";
        case IoKind::invalid_input: return "invalid input";
        case IoKind::already_exists: return "already exists";
        case IoKind::would_block: return "would block";
    }
    // Covers a value outside the enumerators, which the switch would let through.
    return "other";
}

// Several numbers can share a kind, and those without a case become `other`; EHOSTUNREACH is one,
// so its kind alone does not count as transient. The `unexpected_eof` and `write_zero` kinds have
// no errno here and must be set by the code that detects them.
IoKind io_kind_from_errno(int error_number) {
    switch (error_number) {
        case ENOENT: return IoKind::not_found;
        case EACCES:
        case EPERM: return IoKind::permission_denied;
        case ETIMEDOUT: return IoKind::timed_out;
        case ECONNREFUSED: return IoKind::connection_refused;
        case ECONNRESET: return IoKind::connection_reset;
        case ECONNABORTED: return IoKind::connection_aborted;
        case ENOTCONN: return IoKind::not_connected;
        case EPIPE: return IoKind::broken_pipe;
        case EINTR: return IoKind::interrupted;
        case EADDRNOTAVAIL: return IoKind::address_not_available;
        case EINVAL: return IoKind::invalid_input;
        case EEXIST: return IoKind::already_exists;
        case EAGAIN: return IoKind::would_block;
        default: return IoKind::other;
    }
}

// Lists the kinds that speak of a lost or unanswered connection, where another attempt may
// succeed. A new kind counts as permanent until it is added here.
bool IoError::transient() const {
    switch (kind_) {
        case IoKind::connection_refused:
        case IoKind::connection_reset:
        case IoKind::connection_aborted:
        case IoKind::not_connected:
        case IoKind::broken_pipe:
        case IoKind::timed_out:
        case IoKind::unexpected_eof: return true;
        default: return false;
    }
}

Error::Error(std::string message) { causes_.push_back(std::make_shared<const Message>(std::move(message))); }

Error::Error(std::shared_ptr<const Cause> cause) { causes_.push_back(std::move(cause)); }

Error& Error::push(std::shared_ptr<const Cause> outer) & {
    causes_.push_back(std::move(outer));
    // The cached text no longer matches the chain once a layer is added.
    what_.clear();
    return *this;
}

Error&& Error::push(std::shared_ptr<const Cause> outer) && {
    // `*this` is an lvalue inside the body, so this calls the overload above and then hands the
    // same object on as an rvalue. That lets a temporary be wrapped and returned in one
    // expression.
    push(std::move(outer));
    return std::move(*this);
}

// Reverse iterators turn the stored order around: the result starts with the outermost cause. The
// causes themselves are shared, not copied.
std::vector<std::shared_ptr<const Cause>> Error::chain() const { return {causes_.rbegin(), causes_.rend()}; }

// Gives one sentence, the outermost that is not empty. Layers with empty text, such as the one
// `io_error` puts around an inner error, are passed over, so they can classify an error without
// hiding its words.
std::string Error::message() const {
    for (auto it = causes_.rbegin(); it != causes_.rend(); ++it) {
        std::string text = (*it)->message();
        if (!text.empty()) return text;
    }
    return {};
}

// Joins all non-empty sentences from the outside in: a layer "cannot save" around "No space left
// on device" gives "cannot save: No space left on device".
std::string Error::full() const {
    std::string out;
    for (auto it = causes_.rbegin(); it != causes_.rend(); ++it) {
        std::string text = (*it)->message();
        if (text.empty()) continue;
        if (!out.empty()) out += ": ";
        out += text;
    }
    return out;
}

std::string Error::logged() const {
    std::string out;
    for (auto it = causes_.rbegin(); it != causes_.rend(); ++it) {
        std::string text = (*it)->message();
        std::string detail = (*it)->detail();
        // A layer with only a detail is still logged, with the detail as its text and no brackets.
        // This is where `logged` says more than `full`, which leaves details out.
        if (!detail.empty()) text = text.empty() ? detail : text + " [" + detail + "]";
        if (text.empty()) continue;
        if (!out.empty()) out += ": ";
        out += text;
    }
    return out;
}

const char* Error::what() const noexcept {
    // Building the text can run out of memory, and an exception leaving a noexcept function would
    // end the process, so a constant stands in. The pointer returned otherwise refers to `what_`
    // and holds only until the next call of `what` or `push` on this object.
    try {
        what_ = full();
    } catch (...) {
        return "error";
    }
    return what_.c_str();
}

Error io_error(IoKind kind, std::string text) { return Error::make<IoError>(kind, 0, std::move(text)); }

// Adds a layer with a kind but no text, so the inner error keeps its own words while code looking
// for an I/O cause finds this one around it.
Error io_error(IoKind kind, Error inner) {
    return std::move(inner).push(std::make_shared<const IoError>(kind, 0, std::string()));
}

namespace {

// The sentence of an errno a user meets, or none.
std::optional<std::string_view> known_errno(int error_number) {
    using i18n::text;
    // Numbers that mean the same to a user share a sentence. Those not listed give none, and
    // `errno_text` then falls back to a general sentence with the number.
    switch (error_number) {
        case EACCES:
        case EPERM: return text("Недостаточно прав доступа", "Permission denied");
        case EROFS: return text("Диск доступен только для чтения", "Read-only file system");
        case ENOSPC: return text("На диске не осталось места", "No space left on device");
        case EDQUOT: return text("Дисковая квота исчерпана", "Disk quota exceeded");
        case EFBIG: return text("Файл слишком велик для этого диска", "File too large");
        case ENOENT: return text("Нет такого файла или папки", "No such file or directory");
        case EEXIST: return text("Файл уже существует", "File exists");
        case ENAMETOOLONG: return text("Слишком длинное имя файла", "File name too long");
        case ENOTDIR: return text("Часть пути не является папкой", "Not a directory");
        case EISDIR: return text("Это папка, а не файл", "Is a directory");
        case ENOTEMPTY: return text("Папка не пуста", "Directory not empty");
        case ELOOP: return text("Слишком много уровней символических ссылок", "Too many levels of symbolic links");
        case EXDEV: return text("Файл нельзя перенести на другой диск", "Invalid cross-device link");
        case EIO: return text("Ошибка ввода-вывода: диск или устройство не отвечает", "Input/output error");
        case ENXIO:
        case ENODEV: return text("Устройство не подключено", "No such device");
        case ESTALE: return text("Сетевой диск потерял этот файл", "Stale file handle");
        case EBUSY: return text("Устройство или ресурс заняты", "Device or resource busy");
        case EMFILE:
        case ENFILE: return text("Открыто слишком много файлов", "Too many open files");
        case ENOMEM: return text("Недостаточно памяти", "Cannot allocate memory");
        case ECONNREFUSED: return text("Сервер отказал в подключении", "Connection refused");
        case ECONNRESET: return text("Сервер разорвал соединение", "Connection reset by peer");
        case ECONNABORTED: return text("Соединение прервано", "Software caused connection abort");
        case ETIMEDOUT: return text("Время ожидания соединения истекло", "Connection timed out");
        case EHOSTUNREACH: return text("Сервер недоступен: нет маршрута до него", "No route to host");
        case EHOSTDOWN: return text("Сервер выключен", "Host is down");
        case ENETUNREACH: return text("Сеть недоступна", "Network is unreachable");
        case ENETDOWN: return text("Сеть отключена", "Network is down");
        case EPIPE: return text("Соединение закрыто другой стороной", "Broken pipe");
        case ENOTCONN: return text("Соединение не установлено", "Transport endpoint is not connected");
        case EADDRINUSE: return text("Адрес уже используется", "Address already in use");
        case EADDRNOTAVAIL: return text("Адрес недоступен на этом компьютере", "Cannot assign requested address");
        case EAGAIN: return text("Ресурс временно недоступен", "Resource temporarily unavailable");
        case EINTR: return text("Операция прервана", "Interrupted system call");
        case EINVAL: return text("Недопустимый аргумент", "Invalid argument");
        case EOPNOTSUPP: return text("Операция не поддерживается", "Operation not supported");
        default: return std::nullopt;
    }
}

}  // namespace

std::string errno_text(int error_number) {
    if (auto known = known_errno(error_number)) return std::string(*known);
    return i18n::format("Системная ошибка {}", "System error {}", error_number);
}

std::string errno_detail(int error_number) {
    // The C locale's words, whatever locale the process runs in: the job log
    // reads the same on every computer.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const char* text = c_locale ? strerror_l(error_number, c_locale) : nullptr;
    return fmt::format("{} (os error {})", text ? text : "unknown error", error_number);
}

Error os_error(int error_number) {
    std::string text = errno_text(error_number);
    std::string detail = errno_detail(error_number);
    // An English sentence that is the system's own keeps only the number.
    if (detail.starts_with(text + " (")) detail = fmt::format("os error {}", error_number);
    return Error::make<IoError>(io_kind_from_errno(error_number), error_number, std::move(text), std::move(detail));
}

Error os_error(int error_number, std::string context) { return os_error(error_number).context(std::move(context)); }

// Must be called while an exception is being handled: the bare rethrow below ends the process when
// there is none. The rethrow lets one list of handlers sort any exception by type, with the
// specific types ahead of std::exception, which would otherwise catch them first.
Error current_error() {
    try {
        throw;
    } catch (const Error& error) {
        return error;
    } catch (const std::system_error& error) {
        // Only in these two categories is the code treated as an errno value; a failed start of a
        // std::thread arrives this way. Codes of other categories use their own numbering, so just
        // their text is kept.
        if (error.code().category() == std::system_category() || error.code().category() == std::generic_category())
            return os_error(error.code().value());
        return Error(error.what());
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    } catch (const std::exception& error) {
        return Error(error.what());
    } catch (...) {
        return Error("unknown failure");
    }
}

// Gives null when the chain has no I/O layer; `connect_addresses` relies on this to tell a failed
// address from other errors.
const IoError* io_cause(const Error& error) { return error.find<IoError>(); }

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // Bytes outside a well-formed character (a text cut inside one)
            // are shown by their value, so that the text stays UTF-8.
            std::size_t end = i;
            // `end` moves past the character when it is well formed, so the difference is its
            // length in bytes; zero marks a malformed byte, and only that byte is consumed.
            const std::size_t length = text::next_code_point(text, end) < 0 ? 0 : end - i;
            if (length == 0) {
                out += fmt::format("\\x{:02x}", byte);
                continue;
            }
            // Copies the whole character unless it is a C1 control. Reading the next byte is
            // within bounds, because a well-formed character starting with C2 has two bytes. C2 A9
            // is copied as it is, while C2 85 goes on to the escape below.
            if (byte != 0xC2 || static_cast<unsigned char>(text[i + 1]) > 0x9F) {
                out.append(text.substr(i, length));
                // The loop's own increment supplies the last step, so a three-byte character
                // advances `i` by 2 here.
                i += length - 1;
                continue;
            }
        }
        unsigned control = 0;
        bool found = false;
        if (byte < 0x20 || byte == 0x7F) {
            control = byte;
            found = true;
        } else if (byte == 0xC2 && i + 1 < text.size()) {
            // A C1 control is two bytes in UTF-8: C2 80 to C2 9F.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                control = next;
                found = true;
                ++i;
            }
        }
        if (!found) out += text[i];
        else if (control == '\t') out += "\\t";
        else if (control == '\n') out += "\\n";
        else if (control == '\r') out += "\\r";
        else out += fmt::format("\\u{:04x}", control);
    }
    return out;
}

}  // namespace wick_core
