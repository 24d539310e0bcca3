#pragma once
// Thin RAII wrapper over the SQLite C library: one connection, prepared statements with typed,
// range-checked column reads, and a write transaction that rolls back unless committed.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qov::sqlite {

struct Error {
    int code = SQLITE_ERROR;  // extended result code
    std::string message;
    std::string display() const { return message; }
    bool busy() const { return (code & 0xff) == SQLITE_BUSY; }
};

template <class T>
using Result = std::expected<T, Error>;

class Connection;

class Statement {
  public:
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)),
          db_(other.db_),
          bind_error_(std::move(other.bind_error_)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, std::int64_t>) Statement& bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }

    // True when a row is ready; false when the statement is done. A bind failure surfaces here.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();
    void reset();

    bool is_null(int column) const;
    std::string column_name(int column) const;
    // Reads refuse a value of the wrong storage class or outside T's range.
    template <class T>
    Result<T> get(int column) const;
    template <class T>
    Result<std::optional<T>> get_optional(int column) const {
        if (is_null(column)) return std::optional<T>{};
        auto v = get<T>(column);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Error column_error(int column, std::string_view problem) const;
    Result<std::int64_t> integer(int column) const;

    sqlite3_stmt* stmt_;
    sqlite3* db_;
    std::optional<Error> bind_error_;
};

// The URI file name that opens `file` as immutable: "file:", the path with every byte but ASCII
// letters, digits and "/-._~" percent-encoded, then "?immutable=1".
std::string immutable_uri(const std::filesystem::path& file);

class Connection {
  public:
    static Result<Connection> open(const std::filesystem::path& file, int flags);
    // The file alone, read only and as it lies on disk: no lock, no -wal, nothing written.
    static Result<Connection> open_immutable(const std::filesystem::path& file);
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements that return no rows.
    Result<void> exec(const std::string& sql);
    Result<std::uint32_t> user_version();
    Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
    // Whether the last connection to close moves the -wal into the database file (SQLite's
    // default) or leaves both as they are.
    Result<void> set_checkpoint_on_close(bool on);
    std::int64_t changes() const;
    // Rows changed since the connection opened.
    std::int64_t total_changes() const;
    Error last_error() const;
    sqlite3* raw() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// Rolls back when dropped without commit.
class Transaction {
  public:
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Result<void> commit();

  private:
    friend Result<Transaction> write_transaction(Connection& connection);
    friend Result<Transaction> read_transaction(Connection& connection);
    explicit Transaction(Connection* db) : db_(db) {}
    Connection* db_;
};

// BEGIN IMMEDIATE, retried every 10 ms for as long as the database is busy. Every statement of
// this connection must be finished or reset first, or the retries would never end.
Result<Transaction> write_transaction(Connection& connection);

// Whether a connection of this process to the same database file is waiting in
// write_transaction: a long run of short transactions lets it in before taking the lock again,
// since SQLite's busy wait sleeps ever longer and would miss a short gap between them.
bool writer_waiting(const Connection& connection);

// BEGIN DEFERRED: reads see one snapshot from the first read on and hold no lock that keeps
// another connection from writing.
Result<Transaction> read_transaction(Connection& connection);

// Changes whenever another connection has committed since this one last read.
Result<std::int64_t> data_version(Connection& connection);

template <>
Result<std::string> Statement::get<std::string>(int column) const;
template <>
Result<double> Statement::get<double>(int column) const;
template <>
Result<bool> Statement::get<bool>(int column) const;

template <class T>
Result<T> Statement::get(int column) const {
    static_assert(std::is_integral_v<T>, "no column reader for this type");
    auto v = integer(column);
    if (!v) return std::unexpected(v.error());
    if constexpr (std::is_unsigned_v<T>) {
        if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max())
            return std::unexpected(column_error(column, "is out of range"));
    } else {
        if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
            return std::unexpected(column_error(column, "is out of range"));
    }
    return static_cast<T>(*v);
}

}  // namespace qov::sqlite
