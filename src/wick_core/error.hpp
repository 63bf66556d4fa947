// The one error type of the engine: a chain of context messages over typed
// causes. Errors are thrown; what the user sees is the chain joined by ": ".
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wick_core {

// One element of an error chain. Subsystems derive their own causes (SSH
// session codes, HTTP client errors, FTP client errors) and answer
// `transient` themselves, so the retry policy needs none of their headers.
class Cause {
public:
    virtual ~Cause() = default;
    // The element's own text, produced when the error is displayed (so a cause
    // may choose its language then). An empty text is left out of the chain.
    virtual std::string message() const = 0;
    // Whether this element alone makes the whole error worth retrying.
    virtual bool transient() const { return false; }
    // The library's or system's own text and code behind a message written
    // for the user, kept for the job log; empty when the message says it all.
    virtual std::string detail() const { return {}; }
};

// A plain context message.
class Message final : public Cause {
public:
    explicit Message(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The I/O kinds the engine distinguishes.
enum class IoKind {
    other,
    not_found,
    permission_denied,
    timed_out,
    connection_refused,
    connection_reset,
    connection_aborted,
    not_connected,
    broken_pipe,
    unexpected_eof,
    interrupted,
    write_zero,
    address_not_available,
    invalid_input,
    already_exists,
    would_block,
};

std::string_view io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int error_number);

// An input/output failure. `os_error` is the errno of an operating-system
// failure, 0 otherwise. The text may be empty when the error only wraps its
// inner chain (for example a stop travelling as an I/O error).
class IoError final : public Cause {
public:
    IoError(IoKind kind, int os_error, std::string text, std::string detail = {})
        : kind_(kind), os_error_(os_error), text_(std::move(text)), detail_(std::move(detail)) {}
    std::string message() const override { return text_; }
    bool transient() const override;
    std::string detail() const override { return detail_; }
    IoKind kind() const { return kind_; }
    int os_error() const { return os_error_; }

private:
    IoKind kind_;
    int os_error_;
    std::string text_;
    std::string detail_;
};

class Error : public std::exception {
public:
    // A plain message error.
    explicit Error(std::string message);
    explicit Error(std::shared_ptr<const Cause> cause);

    template <class C, class... Args>
    static Error make(Args&&... args) {
        return Error(std::make_shared<const C>(std::forward<Args>(args)...));
    }

    // Wraps this error: the new element becomes the outermost one.
    Error& push(std::shared_ptr<const Cause> outer) &;
    Error&& push(std::shared_ptr<const Cause> outer) &&;
    Error& context(std::string message) & { return push(std::make_shared<const Message>(std::move(message))); }
    Error&& context(std::string message) && {
        return std::move(*this).push(std::make_shared<const Message>(std::move(message)));
    }

    // The chain, outermost element first.
    std::vector<std::shared_ptr<const Cause>> chain() const;
    // Walks the chain from the outermost element inwards.
    template <class T>
    const T* find() const {
        for (auto it = causes_.rbegin(); it != causes_.rend(); ++it)
            if (auto* hit = dynamic_cast<const T*>(it->get())) return hit;
        return nullptr;
    }
    template <class T>
    bool has() const { return find<T>() != nullptr; }

    // The outermost non-empty message.
    std::string message() const;
    // Every non-empty message from the outermost to the innermost, joined by ": ".
    std::string full() const;
    // The same with each element's detail after its message, in brackets:
    // the text for the job log.
    std::string logged() const;
    const char* what() const noexcept override;

    // The inner causes, innermost first (storage order).
    const std::vector<std::shared_ptr<const Cause>>& causes() const { return causes_; }

private:
    std::vector<std::shared_ptr<const Cause>> causes_;  // innermost first
    mutable std::string what_;
};

// Builders for I/O errors.
Error io_error(IoKind kind, std::string text);
// An I/O error of `kind` whose own text is empty and whose inner chain is `inner`.
Error io_error(IoKind kind, Error inner);
// The error of a failed system call: errno's kind, its sentence in the
// thread's language (`errno_text`) and, for the job log, the system's own
// words with the number (`errno_detail`).
Error os_error(int error_number);
Error os_error(int error_number, std::string context);
// The sentence of an errno in the thread's language, one side of a known
// pair for the causes a user meets and can mend ("Permission denied" /
// "Недостаточно прав доступа"), whatever the process's locale; any other
// errno is "System error N" / "Системная ошибка N".
std::string errno_text(int error_number);
// The system's words for an errno in the C locale, with its number:
// "No such file or directory (os error 2)".
std::string errno_detail(int error_number);

// Converts whatever is being thrown into an Error (inside a catch block).
Error current_error();

// The I/O error in the chain, if any (outermost first).
const IoError* io_cause(const Error& error);

// `text` with its control characters (U+0000-U+001F, U+007F-U+009F) written
// as escapes ("\t", "\n", "\r", "\u0085"), for a message that quotes a name
// from outside (an archive member, a remote file): a NUL, a line break or a
// C1 control must not reach the job log and the window raw. A byte outside a
// well-formed UTF-8 character (a text cut inside one) is written as "\xd0",
// so that the result is always UTF-8.
std::string escape_controls(std::string_view text);

// Runs `call`; an Error it throws gets `message` as outer context.
template <class F>
decltype(auto) with_context(std::string_view message, F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (Error& error) {
        error.context(std::string(message));
        throw;
    }
}

}  // namespace wick_core
