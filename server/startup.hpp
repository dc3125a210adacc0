// server/startup.hpp
// The database part of start-up: interrupted-restore repair, first
// connection, pragmas and migrations, pool and broken-link report.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/config.hpp"
#include "core/base/db.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

// Puts "<db_path>.avant-restore" back in place when the database file is
// missing, then removes what the downloads and restores of an earlier run
// left beside it (remove_backup_leftovers). Start-up runs it before the
// database is first opened.
void repair_interrupted_restore(const std::string& db_path);

// Opens the first connection, applies the WAL batch and migrates. The error
// is the text with which start-up stops the process.
std::expected<std::unique_ptr<db::Connection>, std::string> open_and_migrate(const std::string& db_path);

// Counts the rows of "PRAGMA foreign_key_check" and reports them when any.
void report_broken_links(DbPool& pool);

// Writes the text to standard error and ends the process with status 1.
[[noreturn]] void stop_process(std::string_view text);

}  // namespace tarveno
