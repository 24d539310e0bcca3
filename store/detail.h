#pragma once
// Small shared pieces of the store's own files.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/utf8.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace qov::store_detail {

// Parses a JSON text and reads it with `read(value, record)`.
template <class F>
auto read_json(std::string_view text, std::string_view record, F&& read)
    -> decltype(read(std::declval<const json::Value&>(), record)) {
    auto value = json::parse(text, record);
    if (!value) return std::unexpected(value.error());
    return read(*value, record);
}

inline StoreError sql(const sqlite::Error& e) {
    return store_error::Sqlite{e};
}

inline StoreError corrupt(std::string key, std::string reason) {
    return store_error::CorruptRow{std::move(key), std::move(reason)};
}

// A path as the catalogue keeps it, so that it reopens the same file: a UTF-8 path as it is;
// any other as "%" and its bytes, with "%" and each byte that is not UTF-8 percent-escaped. No
// absolute path begins with "%", so every path stored before reads back as it was.
std::string path_text(const std::filesystem::path& path);
// The path a catalogue text stands for.
std::filesystem::path path_of_text(std::string_view text);

inline std::expected<sqlite::Statement, StoreError> prepare(sqlite::Connection& db,
                                                            std::string_view text) {
    auto st = db.prepare(text);
    if (!st) return std::unexpected(sql(st.error()));
    return std::move(*st);
}

inline std::expected<bool, StoreError> step(sqlite::Statement& st) {
    auto r = st.step();
    if (!r) return std::unexpected(sql(r.error()));
    return *r;
}

inline std::expected<void, StoreError> run(sqlite::Statement& st) {
    auto r = st.run();
    if (!r) return std::unexpected(sql(r.error()));
    return {};
}

template <class T>
std::expected<T, StoreError> get(const sqlite::Statement& st, int column) {
    auto v = st.template get<T>(column);
    if (!v) return std::unexpected(sql(v.error()));
    return std::move(*v);
}

template <class T>
std::expected<std::optional<T>, StoreError> get_optional(const sqlite::Statement& st, int column) {
    auto v = st.template get_optional<T>(column);
    if (!v) return std::unexpected(sql(v.error()));
    return std::move(*v);
}

// The single 0/1 answer of an EXISTS query.
inline std::expected<bool, StoreError> exists(sqlite::Statement& st) {
    auto row = step(st);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto v = st.get<std::int64_t>(0);
    if (!v) return std::unexpected(sql(v.error()));
    return *v != 0;
}

// The two text columns of every row of a query, by the first.
inline std::expected<std::unordered_map<std::string, std::string>, StoreError> text_pairs(
    sqlite::Connection& db, std::string_view sql) {
    auto st = prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    std::unordered_map<std::string, std::string> out;
    while (true) {
        auto row = step(*st);
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto key = get<std::string>(*st, 0);
        if (!key) return std::unexpected(key.error());
        auto value = get<std::string>(*st, 1);
        if (!value) return std::unexpected(value.error());
        out.insert_or_assign(std::move(*key), std::move(*value));
    }
}

inline std::expected<sqlite::Transaction, StoreError> begin(sqlite::Connection& db) {
    auto tx = sqlite::write_transaction(db);
    if (!tx) return std::unexpected(sql(tx.error()));
    return std::move(*tx);
}

inline std::expected<sqlite::Transaction, StoreError> begin_read(sqlite::Connection& db) {
    auto tx = sqlite::read_transaction(db);
    if (!tx) return std::unexpected(sql(tx.error()));
    return std::move(*tx);
}

inline std::expected<void, StoreError> commit(sqlite::Transaction& tx) {
    auto r = tx.commit();
    if (!r) return std::unexpected(sql(r.error()));
    return {};
}

}  // namespace qov::store_detail
