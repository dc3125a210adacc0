// server/views/my_commerces.hpp
// Local rows of a cloud caller's commerces: name, deleted mark and logo.
#pragma once

#include <optional>
#include <string>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::read {

struct CommerceNameRow {
    std::string name;
    int64_t deleted = 0;
    std::optional<std::string> photo_path;
};

// "SELECT name, COALESCE(deleted,0), photo_path FROM commerces WHERE id=?1";
// fails when there is no row.
[[nodiscard]] Result<CommerceNameRow> query_commerce_name_deleted_photo(db::Connection& conn,
                                                                       const std::string& commerce_id);
// The same without the photo column.
[[nodiscard]] Result<CommerceNameRow> query_commerce_name_deleted(db::Connection& conn,
                                                                 const std::string& commerce_id);

// One entry of the caller's commerce list: the commerce as the cloud names it,
// its local name (empty when unknown here) and logo.
struct LocalCommerceEntry {
    std::string id;
    std::string name;
    std::optional<std::string> photo_path;
};
// Nothing when the commerce is deleted here; an empty name when its row is
// missing or cannot be read.
std::optional<LocalCommerceEntry> read_local_commerce_entry(db::Connection& conn, const std::string& commerce_id);

}  // namespace tarveno::read
