#pragma once
// What a schema object is, apart from how its SQL is spelled: the store knows its own tables in
// a file whose SQL quotes, spaces or capitalises them differently from the program's migrations.
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace qov::schema_shape {

// SQL as SQLite reads it: without white space and comments, names and keywords in lower case
// whatever their quotes, literals as written, one space between tokens.
std::string normal_sql(std::string_view sql);

// An object of the main schema, `type` and `name` as sqlite_master gives them: an ordinary table
// by its columns (type, NOT NULL, default, key, collation), its keys and unique constraints, its
// foreign keys and its CHECK expressions; an index by its table, columns, order and uniqueness;
// a view, a trigger or a virtual table by its normalised SQL.
sqlite::Result<std::string> describe(sqlite::Connection& db, std::string_view type,
                                     std::string_view name, std::string_view sql);

}  // namespace qov::schema_shape
