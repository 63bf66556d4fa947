// A thin layer over SQLite for the catalog: connections, prepared statements
// with bound parameters only (SQL text never carries values), transactions
// and typed column reads. Every failure is a wick_core::Error whose innermost
// cause is `SqliteError` with SQLite's own message; an out-of-space failure
// also carries the operating system's ENOSPC, so storage::explain shows the
// disk-full text.
//
// A connection is not thread-safe: its owner serialises use (the catalog
// mutex of the application state). Statements must not outlive their
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wick_desktop::sqlite {

// One SQLite failure: the (extended) result code and SQLite's message.
class SqliteError final : public wick_core::Cause {
public:
    SqliteError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    std::string message() const override { return text_; }
    bool transient() const override;
    int code() const { return code_; }
    // The primary result code (SQLITE_BUSY, SQLITE_FULL, ...).
    int primary() const { return code_ & 0xff; }

private:
    int code_;
    std::string text_;
};

// The SQLite cause of `error`, if it has one.
const SqliteError* sqlite_cause(const wick_core::Error& error);

class Connection;

// A prepared statement. Parameters are 1-based, columns 0-based. `step`
// answers true while a row is available; `reset` makes the statement
// reusable and clears its bindings.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    // Refused above INT64_MAX: SQLite keeps signed 64-bit integers.
    Statement& bind(int index, std::uint64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // Resets the statement, then binds every argument in order, from
    // parameter 1.
    template <class... A>
    Statement& bind_all(const A&... args) {
        reset();
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when one is available, false when done.
    bool step();
    // Runs the statement to its end, ignoring rows; answers the rows changed.
    std::int64_t run();
    void reset();

    int columns() const;
    bool is_null(int column) const;
    // Typed reads: a NULL or a value of another storage class fails with
    // "invalid column type <type> at index <i>, name <name>".
    std::int64_t integer(int column) const;
    // An INTEGER column that must not be negative.
    std::uint64_t unsigned_integer(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    bool boolean(int column) const { return integer(column) != 0; }

private:
    friend class Connection;
    Statement(Connection* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
    wick_core::Error failure(int code) const;
    wick_core::Error wrong_type(int column, int type) const;

    Connection* connection_;
    sqlite3_stmt* statement_;
};

// Resets a statement when the scope ends, on every path: a cached statement
// left on a row keeps a read transaction open, and the WAL can then neither
// be checkpointed whole nor restart.
class Reset {
public:
    explicit Reset(Statement& statement) : statement_(statement) {}
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    ~Reset() { statement_.reset(); }

private:
    Statement& statement_;
};

enum class Mode {
    read_write_create,  // read-write, created when missing
    read_only,
};

class Connection {
public:
    // Opens `path` with URI file names allowed and without SQLite's own
    // serialisation (the owner serialises), waiting up to 5 s for a busy
    // database. Failure: the SQLite error.
    static Connection open(const std::filesystem::path& path, Mode mode);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements that take no parameters.
    void execute(std::string_view sql);
    Statement prepare(std::string_view sql);
    // A statement prepared once per connection and kept; it comes back reset
    // with its bindings cleared. The reference stays valid for the life of
    // the connection; only one user at a time (the owner serialises).
    Statement& cached(std::string_view sql);

    // Runs one statement with `args` bound and answers the rows changed.
    template <class... A>
    std::int64_t run(std::string_view sql, const A&... args) {
        Statement& statement = cached(sql);
        statement.bind_all(args...);
        return statement.run();
    }

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // True when no transaction is open.
    bool autocommit() const;
    // The integer of `PRAGMA name` (for example user_version).
    std::int64_t pragma_integer(std::string_view name);

    sqlite3* handle() const { return db_; }

private:
    friend class Statement;
    explicit Connection(sqlite3* db) : db_(db) {}
    wick_core::Error failure(int code) const;
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// A transaction on one connection: BEGIN (deferred) at construction; the
// destructor rolls back unless `commit` succeeded. A COMMIT that fails while
// the transaction is still open is rolled back before the error is thrown.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();

private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace wick_desktop::sqlite
