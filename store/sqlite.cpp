/*
 * Wraps the SQLite C library behind move-only owners: a Connection opens the handle with extended
 * result codes on and prepares Statements, each of which keeps that handle for its error text. A
 * Statement holds its first bind failure and reports it at the next step, so binds can be chained
 * without checks. Column reads check the storage class before converting. Transactions run BEGIN
 * and COMMIT through their connection and roll back when dropped uncommitted. A process-wide
 * count, kept per database file, records the connections retrying in write_transaction so that
 * writer_waiting can report them.
 */
#include "store/sqlite.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/ascii.h"

namespace qov::sqlite {
namespace {

Error error_of(sqlite3* db, int code) {
    // With a handle the text is that handle's latest error, which is why callers pass the handle's
    // own extended code; a failed open may leave no handle, and then only the code's generic text
    // is available.
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{code, text != nullptr ? text : "unknown database error"};
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement being replaced is finalized first; a moved-from source keeps a null stmt_,
        // which finalize accepts.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    // Only the first failure is kept, so step reports the earliest parameter that failed rather
    // than the last.
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may be destroyed right
    // after bind.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
    return *this;
}

Result<bool> Statement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is captured before the reset, and the reset leaves the statement ready to run
    // again instead of stuck mid-run.
    Error e = error_of(db_, sqlite3_extended_errcode(db_));
    sqlite3_reset(stmt_);
    return std::unexpected(e);
}

Result<void> Statement::run() {
    while (true) {
        // Any rows the statement yields are stepped past and discarded.
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // The bindings and the stored bind error are cleared as well, so a reused statement starts
    // with every parameter NULL and no stale failure.
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    // Falls back to "?" when SQLite gives no name, such as for a column index out of range.
    return name != nullptr ? name : "?";
}

Error Statement::column_error(int column, std::string_view problem) const {
    return Error{SQLITE_MISMATCH, "column " + column_name(column) + " " + std::string(problem)};
}

Result<std::int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
        return std::unexpected(column_error(column, "is not an integer"));
    return sqlite3_column_int64(stmt_, column);
}

template <>
Result<std::string> Statement::get<std::string>(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
        return std::unexpected(column_error(column, "is not text"));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length comes from column_bytes, so text with embedded NUL bytes is kept whole.
    int size = sqlite3_column_bytes(stmt_, column);
    return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

template <>
Result<double> Statement::get<double>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    // Integers are accepted and widened, so a stored 3 reads as 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return std::unexpected(column_error(column, "is not a number"));
    return sqlite3_column_double(stmt_, column);
}

template <>
Result<bool> Statement::get<bool>(int column) const {
    auto v = integer(column);
    if (!v) return std::unexpected(v.error());
    // Only 0 and 1 count; a stored 2 is refused rather than taken as true.
    if (*v != 0 && *v != 1) return std::unexpected(column_error(column, "is not 0 or 1"));
    return *v == 1;
}

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
    const std::string& native = file.native();
    // c_str would cut the path at the NUL and open a different file.
    if (native.find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "database path contains a NUL byte"});
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The open may still hand back a handle, and its error text is read before it is closed.
        Error e = error_of(db, rc);
        sqlite3_close(db);
        return std::unexpected(e);
    }
    // With extended codes, Error::busy masks the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
    // 0xff = 5, SQLITE_BUSY.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

std::string immutable_uri(const std::filesystem::path& file) {
    std::string uri = "file:";
    // Bytes such as '?' and '#' are encoded so they cannot start the query part; "/tmp/a b"
    // becomes "file:/tmp/a%20b?immutable=1".
    ascii::percent_encode_into(uri, file.native(), [](unsigned char c) {
        return !(ascii::alphanumeric(c) || c == '/' || c == '-' || c == '.' || c == '_' ||
                 c == '~');
    });
    return uri + "?immutable=1";
}

Result<Connection> Connection::open_immutable(const std::filesystem::path& file) {
    // Checked here because encoding would turn a NUL into "%00", which open's own check would let
    // through.
    if (file.native().find('\0') != std::string::npos)
        return std::unexpected(Error{SQLITE_CANTOPEN, "database path contains a NUL byte"});
    return open(immutable_uri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // close_v2 on a moved-from null handle does nothing.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
    return Statement(stmt, db_);
}

Result<void> Connection::exec(const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec needs a NUL-terminated string, hence the std::string parameter.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // SQLite allocates the message, so it is copied into the Error before being freed.
    Error e{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(e);
}

Result<std::uint32_t> Connection::user_version() {
    auto stmt = prepare("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error{SQLITE_ERROR, "user_version returned no row"});
    // SQLite keeps the 32 bits of the header and answers them as a signed number.
    auto value = stmt->get<std::int32_t>(0);
    if (!value) return std::unexpected(value.error());
    // A header holding 0xFFFFFFFF reads as -1 and casts back to 4294967295.
    return static_cast<std::uint32_t>(*value);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

Result<void> Connection::set_checkpoint_on_close(bool on) {
    // The option is a negative: on = true writes 0 to NO_CKPT_ON_CLOSE.
    int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
    return sqlite3_total_changes64(db_);
}

Error Connection::last_error() const {
    return error_of(db_, sqlite3_extended_errcode(db_));
}

Transaction::~Transaction() {
    // A destructor cannot report a failed rollback, so its result is dropped.
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    // A second commit, or a commit on a moved-from transaction, fails with SQLITE_MISUSE.
    if (db_ == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
    auto r = db_->exec("COMMIT");
    if (!r) return r;  // still open: the destructor rolls it back
    db_ = nullptr;
    return {};
}

namespace {

// The connections waiting in write_transaction, by database file.
std::mutex waiting_mutex;
// std::less<> lets lookups use the string_view from file_of without building a string.
std::map<std::string, int, std::less<>> waiting;

std::string_view file_of(const Connection& connection) {
    const char* name = sqlite3_db_filename(connection.raw(), "main");
    // A null name is read as "", so every connection without a named file shares the "" entry.
    return name != nullptr ? name : "";
}

class Waiting {
  public:
    explicit Waiting(const Connection& connection) {
        const std::lock_guard lock(waiting_mutex);
        // try_emplace keeps an existing count. The stored iterator stays valid because only this
        // entry's own count reaching zero erases it.
        it_ = waiting.try_emplace(std::string(file_of(connection)), 0).first;
        ++it_->second;
    }
    ~Waiting() {
        const std::lock_guard lock(waiting_mutex);
        if (--it_->second == 0) waiting.erase(it_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    std::map<std::string, int, std::less<>>::iterator it_;
};

}  // namespace

bool writer_waiting(const Connection& connection) {
    const std::lock_guard lock(waiting_mutex);
    return waiting.contains(file_of(connection));
}

Result<Transaction> write_transaction(Connection& connection) {
    // The count lives for the whole retry loop, and it drops when the function returns, so
    // writer_waiting turns false once the lock is taken.
    const Waiting counted(connection);
    while (true) {
        auto r = connection.exec("BEGIN IMMEDIATE");
        if (r) return Transaction(&connection);
        // Only busy answers are retried; any other error returns at once.
        if (!r.error().busy()) return std::unexpected(r.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<Transaction> read_transaction(Connection& connection) {
    // DEFERRED takes no lock until the first read.
    auto r = connection.exec("BEGIN DEFERRED");
    if (!r) return std::unexpected(r.error());
    return Transaction(&connection);
}

Result<std::int64_t> data_version(Connection& connection) {
    auto stmt = connection.prepare("PRAGMA data_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error{SQLITE_ERROR, "data_version returned no row"});
    return stmt->get<std::int64_t>(0);
}

}  // namespace qov::sqlite
