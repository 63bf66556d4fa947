/*
 * Wraps SQLite's C interface in owning objects and turns its result codes into exceptions. A
 * Connection prepares statements, directly or through its cache; a Statement is then bound,
 * stepped and read column by column. Failed calls pass through `failure` to make_error, which must
 * run before another call on the handle replaces SQLite's message. Transaction asks SQLite itself
 * whether a transaction is still open before it rolls back.
 */
#include "wick_desktop/catalog/sqlite.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace wick_desktop::sqlite {

using wick_core::Error;

namespace {

// SQLite's message, with an out-of-space or I/O failure also carrying the
// operating system's error underneath (its text empty, so the chain shows
// SQLite's wording once).
Error make_error(sqlite3* db, int code, std::string text) {
    // The low byte of an extended code is its primary code: 778 (SQLITE_IOERR_WRITE) & 0xff gives
    // 10, SQLITE_IOERR. Comparing the full code would miss such variants.
    int primary = code & 0xff;
    int os = 0;
    if (primary == SQLITE_FULL) os = ENOSPC;
    else if (primary == SQLITE_IOERR && db != nullptr) os = sqlite3_system_errno(db);
    auto cause = std::make_shared<const SqliteError>(code, std::move(text));
    // Also taken for an I/O failure without a recorded errno; the SQLite cause then stands alone.
    if (os == 0) return Error(cause);
    Error error = wick_core::Error::make<wick_core::IoError>(wick_core::io_kind_from_errno(os), os, std::string());
    error.push(cause);
    return error;
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

bool SqliteError::transient() const {
    return primary() == SQLITE_BUSY || primary() == SQLITE_LOCKED;
}

const SqliteError* sqlite_cause(const Error& error) { return error.find<SqliteError>(); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

// Finalizes the statement held so far before taking the other one, and nulls the source so that
// one object finalizes the handle.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (statement_) sqlite3_finalize(statement_);
        connection_ = other.connection_;
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (statement_) sqlite3_finalize(statement_);
}

// Takes the handle from the statement itself. Without a handle, the generic text for the code is
// used.
Error Statement::failure(int code) const {
    sqlite3* db = sqlite3_db_handle(statement_);
    return make_error(db, code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK) throw failure(rc);
    return *this;
}

// 9223372036854775807 is the largest value accepted; one more would turn negative in the cast, so
// it is refused before SQLite sees it.
Statement& Statement::bind(int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error(fmt::format("integer {} is out of range for SQLite", value));
    return bind(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive
    // it. The explicit size means no terminating NUL is needed.
    int rc = sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) throw failure(rc);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    int rc = sqlite3_bind_null(statement_, index);
    if (rc != SQLITE_OK) throw failure(rc);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is built before the reset, while the connection still describes this failure.
    Error error = failure(rc);
    sqlite3_reset(statement_);
    throw error;
}

// The count is read after the last step, when the change is complete. If a step throws, `step` has
// already reset the statement, but its bindings stay until the next `reset`.
std::int64_t Statement::run() {
    while (step()) {
    }
    std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(statement_));
    reset();
    return changed;
}

// sqlite3_reset keeps the bindings, hence the second call. Its result is ignored because it
// repeats the error of the last step, which `step` has already thrown.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int Statement::columns() const { return sqlite3_column_count(statement_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

Error Statement::wrong_type(int column, int type) const {
    const char* name = sqlite3_column_name(statement_, column);
    return Error(fmt::format("invalid column type {} at index {}, name {}", type_name(type), column,
                             name ? name : "?"));
}

// The type is checked first because SQLite would convert silently: the text "abc" would read as 0.
std::int64_t Statement::integer(int column) const {
    int type = sqlite3_column_type(statement_, column);
    if (type != SQLITE_INTEGER) throw wrong_type(column, type);
    return sqlite3_column_int64(statement_, column);
}

// Without the check, -1 would become 18446744073709551615 in the cast.
std::uint64_t Statement::unsigned_integer(int column) const {
    std::int64_t value = integer(column);
    if (value < 0) throw Error(fmt::format("integer {} at index {} is negative", value, column));
    return static_cast<std::uint64_t>(value);
}

std::string Statement::text(int column) const {
    int type = sqlite3_column_type(statement_, column);
    if (type != SQLITE_TEXT) throw wrong_type(column, type);
    // The text is fetched before its size, so that the byte count describes the UTF-8 form. Using
    // the size keeps NUL bytes inside the value.
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    int size = sqlite3_column_bytes(statement_, column);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

// NULL alone becomes an absent value; another non-text type still throws through `text`.
std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, Mode mode) {
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    flags |= mode == Mode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle, which holds the message and must be closed.
        // The error is therefore built first.
        Error error = make_error(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        throw error;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return Connection(db);
}

// Cached statements point back to their connection, so they are redirected to the new object.
// Their own addresses stay the same, as the map holds them by pointer.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    for (auto& [sql, statement] : cache_) statement->connection_ = this;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        for (auto& [sql, statement] : cache_) statement->connection_ = this;
    }
    return *this;
}

Connection::~Connection() { close(); }

// The cache goes first: sqlite3_close_v2 keeps a connection alive internally until its last
// statement is finalized. Nulling `db_` makes a second call harmless.
void Connection::close() noexcept {
    cache_.clear();
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Error Connection::failure(int code) const { return make_error(db_, code, sqlite3_errmsg(db_)); }

void Connection::execute(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw failure(rc);
}

// Compiles the first statement in `sql`; the tail pointer is not requested, so a batch belongs in
// `execute`.
Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &statement, nullptr);
    if (rc != SQLITE_OK) throw failure(rc);
    return Statement(this, statement);
}

// The SQL text is the key, so two spellings of one query are prepared separately. Asking again for
// the same text resets the statement and thereby ends a read still in progress on it.
Statement& Connection::cached(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end())
        found = cache_.emplace(std::string(sql), std::make_unique<Statement>(prepare(sql))).first;
    found->second->reset();
    return *found->second;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::pragma_integer(std::string_view name) {
    Statement statement = prepare(fmt::format("PRAGMA {}", name));
    if (!statement.step()) throw Error(fmt::format("PRAGMA {} returned no row", name));
    return statement.integer(0);
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.execute("BEGIN"); }

Transaction::~Transaction() {
    // SQLite may already have rolled back by itself after some errors, such as a full disk;
    // autocommit is then on again and no ROLLBACK is due. The result is ignored because a
    // destructor must not throw.
    if (open_ && !connection_.autocommit()) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    try {
        connection_.execute("COMMIT");
        open_ = false;
    } catch (...) {
        // `execute` has already captured the COMMIT error, so the ROLLBACK cannot overwrite it.
        // Clearing `open_` keeps the destructor from trying again.
        if (!connection_.autocommit()) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        open_ = false;
        throw;
    }
}

}  // namespace wick_desktop::sqlite
