#include "store/schema_shape.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"

namespace qov::schema_shape {
namespace {

// The pieces one after the other, appended: GCC 12 warns, wrongly, of overlap in "..." + a
// temporary string.
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string out;
    (out.append(std::string_view(pieces)), ...);
    return out;
}

// Adds an item to a list written "a, b".
void append_listed(std::string& list, std::string_view item) {
    if (item.empty()) return;
    if (!list.empty()) list += ", ";
    list += item;
}

struct Token {
    std::string text;
    bool bare = false;  // a word without quotes: only such a word is a keyword
};

bool word_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// A name is written bare when it is one word, so that "end" and end read alike, and quoted
// otherwise, so that "a b" does not read as the two words a b.
std::string name_token(std::string_view name) {
    std::string text = ascii::lower(name);
    if (!text.empty() && std::ranges::all_of(text, word_char)) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

// The end of a quoted run that starts at `from` (just past its opening quote); a doubled closing
// quote stands for itself where `doubles` is set. The end of the text when it is not closed.
std::size_t quoted_end(std::string_view sql, std::size_t from, char close, bool doubles) {
    for (std::size_t j = from; j < sql.size(); ++j) {
        if (sql[j] != close) continue;
        if (doubles && j + 1 < sql.size() && sql[j + 1] == close) {
            ++j;
            continue;
        }
        return j;
    }
    return sql.size();
}

std::vector<Token> tokens(std::string_view sql) {
    static constexpr std::string_view kOperators[] = {
        "->>", "||", "<=", ">=", "==", "!=", "<>", "<<", ">>", "->"};
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        const std::string_view rest = sql.substr(i);
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (rest.starts_with("--")) {
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (rest.starts_with("/*")) {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (c == '\'') {
            const auto end = quoted_end(sql, i + 1, '\'', true);
            out.push_back({std::string(sql.substr(i, end + 1 - i)), false});
            i = end + 1;
        } else if (c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            const auto end = quoted_end(sql, i + 1, close, close != ']');
            std::string name;
            for (std::size_t j = i + 1; j < end; ++j) {
                name += sql[j];
                if (sql[j] == close) ++j;  // the second of a doubled quote
            }
            out.push_back({name_token(name), false});
            i = end + 1;
        } else if (word_char(c)) {
            std::size_t end = i;
            while (end < sql.size() && word_char(sql[end])) ++end;
            out.push_back({ascii::lower(sql.substr(i, end - i)), true});
            i = end;
        } else {
            std::string_view op = sql.substr(i, 1);
            for (const auto candidate : kOperators)
                if (rest.starts_with(candidate)) {
                    op = candidate;
                    break;
                }
            out.push_back({std::string(op), false});
            i += op.size();
        }
    }
    return out;
}

std::string joined(const std::vector<Token>& list, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) text += ' ';
        text += list[i].text;
    }
    return text;
}

// The expressions of a table's CHECK constraints, whether written beside a column or after the
// columns, in order; a constraint's name changes nothing of what it checks.
std::vector<std::string> checks(std::string_view sql) {
    const auto list = tokens(sql);
    std::vector<std::string> found;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        if (!list[i].bare || list[i].text != "check" || list[i + 1].text != "(") continue;
        int depth = 0;
        std::size_t end = i + 1;
        for (; end < list.size(); ++end) {
            if (list[end].text == "(") ++depth;
            if (list[end].text == ")" && --depth == 0) break;
        }
        found.push_back(joined(list, i + 2, std::min(end, list.size())));
        i = end;
    }
    std::ranges::sort(found);
    return found;
}

sqlite::Result<sqlite::Statement> query(sqlite::Connection& db, std::string_view sql,
                                        std::string_view argument) {
    QOV_TRY(statement, db.prepare(sql));
    statement.bind(1, argument);
    return std::move(statement);
}

// A pragma's column as normalised text, whatever its type (numbers as SQLite writes them); NULL
// reads as an empty text.
std::string text_at(const sqlite::Statement& row, int column) {
    const auto* text = sqlite3_column_text(row.raw(), column);
    if (text == nullptr) return {};
    return normal_sql(
        std::string_view(reinterpret_cast<const char*>(text),
                         static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), column))));
}

// The rows of a pragma, each as its columns' texts separated by spaces.
sqlite::Result<std::vector<std::string>> rows(sqlite::Connection& db, std::string_view sql,
                                              std::string_view argument) {
    QOV_TRY(statement, query(db, sql, argument));
    std::vector<std::string> out;
    while (true) {
        QOV_TRY(more, statement.step());
        if (!more) return out;
        std::string row;
        for (int column = 0; column < sqlite3_column_count(statement.raw()); ++column) {
            if (column > 0) row += ' ';
            row += text_at(statement, column);
        }
        out.push_back(std::move(row));
    }
}

// An index's key columns in order: name (or its expression's mark), order and collation.
sqlite::Result<std::string> index_columns(sqlite::Connection& db, std::string_view index) {
    QOV_TRY(columns, rows(db,
                          "SELECT coalesce(name, '(expression)'), \"desc\", coll"
                          " FROM pragma_index_xinfo(?1) WHERE key ORDER BY seqno",
                          index));
    std::string text = "(";
    for (const auto& column : columns) {
        if (text.size() > 1) text += ", ";
        text += column;
    }
    return text + ")";
}

// Each foreign key with the parent's columns named, though a declaration may leave out the
// parent's primary key; sorted, as their order of declaration changes nothing.
sqlite::Result<std::vector<std::string>> foreign_keys(sqlite::Connection& db,
                                                      std::string_view table) {
    QOV_TRY(statement, query(db,
                             "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete, match"
                             " FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
                             table));
    struct Key {
        std::int64_t id = -1;
        std::string parent, from, to, actions;
    };
    std::vector<Key> keys;
    while (true) {
        QOV_TRY(more, statement.step());
        if (!more) break;
        QOV_TRY(id, statement.get<std::int64_t>(0));
        if (keys.empty() || keys.back().id != id) {
            keys.push_back({id, {}, {}, {}, {}});
            QOV_TRY(parent, statement.get<std::string>(1));
            keys.back().parent = parent;
            for (const int column : {4, 5, 6}) {
                keys.back().actions += ' ';
                keys.back().actions += text_at(statement, column);
            }
        }
        auto& key = keys.back();
        const std::string from = text_at(statement, 2);
        const std::string to = text_at(statement, 3);
        append_listed(key.from, from);
        append_listed(key.to, to);
    }
    std::vector<std::string> out;
    for (auto& key : keys) {
        if (key.to.empty()) {
            QOV_TRY(primary, rows(db, "SELECT name FROM pragma_table_info(?1) WHERE pk ORDER BY pk",
                                  key.parent));
            for (const auto& column : primary) append_listed(key.to, column);
        }
        out.push_back(concat("references ", name_token(key.parent), " (", key.to, ") from (",
                             key.from, ")", key.actions));
    }
    std::ranges::sort(out);
    return out;
}

sqlite::Result<std::string> describe_table(sqlite::Connection& db, std::string_view name,
                                           std::string_view sql) {
    QOV_TRY(kind, rows(db,
                       "SELECT type, iif(wr, 'without rowid', ''), iif(strict, 'strict', '')"
                       " FROM pragma_table_list(?1) WHERE schema = 'main'",
                       name));
    if (kind.size() != 1)
        return std::unexpected(sqlite::Error{SQLITE_ERROR, "table list without its table"});
    // A virtual table's columns are its module's; what makes it is its statement.
    if (kind[0].starts_with("virtual")) return concat("virtual table ", normal_sql(sql));
    std::string text = kind[0] + "\n";

    QOV_TRY(columns, query(db,
                           "SELECT name, type, \"notnull\", dflt_value, pk, hidden"
                           " FROM pragma_table_xinfo(?1) ORDER BY cid",
                           name));
    const std::string table(name);
    while (true) {
        QOV_TRY(more, columns.step());
        if (!more) break;
        QOV_TRY(column, columns.get<std::string>(0));
        std::string line = concat("column ", name_token(column));
        for (int field = 1; field < 6; ++field) line += concat(" ", text_at(columns, field));
        const char* collation = nullptr;
        int autoincrement = 0;
        if (const int rc = sqlite3_table_column_metadata(db.raw(), "main", table.c_str(),
                                                         column.c_str(), nullptr, &collation,
                                                         nullptr, nullptr, &autoincrement);
            rc != SQLITE_OK)
            return std::unexpected(db.last_error());
        line += concat(" collate ", ascii::lower(collation == nullptr ? "binary" : collation));
        if (autoincrement != 0) line += " autoincrement";
        text += line + "\n";
    }

    // The indexes of its own keys and unique constraints; indexes made apart are objects of
    // their own.
    QOV_TRY(indexes, query(db,
                           "SELECT name, origin || iif(\"unique\", ' unique', '') ||"
                           " iif(partial, ' partial', '')"
                           " FROM pragma_index_list(?1) WHERE origin <> 'c'",
                           name));
    std::vector<std::string> own;
    while (true) {
        QOV_TRY(more, indexes.step());
        if (!more) break;
        QOV_TRY(index, indexes.get<std::string>(0));
        QOV_TRY(kind_of_index, indexes.get<std::string>(1));
        QOV_TRY(key, index_columns(db, index));
        own.push_back(concat("key ", kind_of_index, " ", key));
    }
    std::ranges::sort(own);
    for (const auto& line : own) text += line + "\n";

    QOV_TRY(references, foreign_keys(db, name));
    for (const auto& line : references) text += line + "\n";
    for (const auto& check : checks(sql)) text += concat("check ", check, "\n");
    return text;
}

sqlite::Result<std::string> describe_index(sqlite::Connection& db, std::string_view name,
                                           std::string_view sql) {
    QOV_TRY(table, query(db, "SELECT tbl_name FROM sqlite_master WHERE name = ?1", name));
    QOV_TRY(found, table.step());
    if (!found) return std::unexpected(sqlite::Error{SQLITE_ERROR, "index without its table"});
    QOV_TRY(on, table.get<std::string>(0));
    QOV_TRY(kind, query(db,
                        "SELECT iif(\"unique\", 'unique', '') || iif(partial, ' partial', '')"
                        " FROM pragma_index_list(?1) WHERE name = ?2",
                        on));
    kind.bind(2, name);
    QOV_TRY(listed, kind.step());
    if (!listed)
        return std::unexpected(sqlite::Error{SQLITE_ERROR, "index list without its index"});
    QOV_TRY(flags, kind.get<std::string>(0));
    QOV_TRY(key, index_columns(db, name));
    std::string text = concat("index on ", name_token(on), " ", flags, " ", key);
    // What pragmas do not show, the condition of a partial index or an expression, its
    // statement does.
    if (flags.contains("partial") || key.contains("(expression)"))
        text += concat(" ", normal_sql(sql));
    return text;
}

}  // namespace

std::string normal_sql(std::string_view sql) {
    const auto list = tokens(sql);
    return joined(list, 0, list.size());
}

sqlite::Result<std::string> describe(sqlite::Connection& db, std::string_view type,
                                     std::string_view name, std::string_view sql) {
    if (type == "table") return describe_table(db, name, sql);
    if (type == "index") return describe_index(db, name, sql);
    return concat(type, " ", normal_sql(sql));
}

}  // namespace qov::schema_shape
