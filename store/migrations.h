#pragma once
#include <cstdint>
#include <expected>

#include "store/sqlite.h"
#include "store/store_error.h"

namespace qov::migrations {

inline constexpr std::uint32_t kSchemaVersion = 3;

// Runs the batches that take a schema from version `from` to `to`, without a transaction of
// their own and without setting the version.
sqlite::Result<void> run_batches(sqlite::Connection& connection, std::uint32_t from,
                                 std::uint32_t to);

// Brings the schema to the current version inside one immediate transaction.
std::expected<void, StoreError> migrate(sqlite::Connection& connection);

}  // namespace qov::migrations
