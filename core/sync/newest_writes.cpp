#include "core/sync/newest_writes.hpp"

#include "core/base/dates.hpp"

namespace tarveno::sync {

bool written_after(WriteStamp a, WriteStamp b) {
    if (a.at != b.at) return a.at > b.at;
    return a.record_id > b.record_id;
}

Result<std::optional<StoredStamp>> newest_write(db::Connection& conn, std::string_view commerce_id,
                                                std::string_view entity_type, std::string_view entity_id,
                                                std::string_view part) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, record_id FROM newest_writes WHERE commerce_id=?1 AND entity_type=?2 AND "
        "entity_id=?3 "
        "AND part=?4");
    st.bind_all(commerce_id, entity_type, entity_id, part);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<StoredStamp>{};
    return std::optional<StoredStamp>(StoredStamp{st.text(0), st.text(1)});
}

namespace {
constexpr std::string_view kRememberSql =
    "INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) "
    "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(commerce_id, entity_type, entity_id, part) DO UPDATE "
    "SET written_at=excluded.written_at, record_id=excluded.record_id";
}  // namespace

Status remember_own_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                          std::string_view entity_id, std::string_view part, WriteStamp stamp) {
    return db::execute(conn, kRememberSql, commerce_id, entity_type, entity_id, part, stamp.at,
                       stamp.record_id);
}

Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, int order, WriteStamp incoming) {
    if (order < 0) return false;
    if (order == 0) {
        TV_TRY_ASSIGN(const std::optional<StoredStamp> writer,
                      newest_write(conn, commerce_id, entity_type, entity_id, kRowPart));
        // A row whose writer is not known here (written by an earlier
        // version) keeps what it holds, as before.
        if (!writer || !(incoming.record_id > writer->record_id)) return false;
        if (writer->at != incoming.at && parse_time(writer->at) != parse_time(incoming.at)) return false;
    }
    TV_TRY(remember_own_write(conn, commerce_id, entity_type, entity_id, kRowPart, incoming));
    return true;
}

Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                std::string_view entity_type, std::string_view entity_id,
                                std::string_view part, WriteStamp stamp) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> stored,
                  newest_write(conn, commerce_id, entity_type, entity_id, part));
    if (stored && !written_after(stamp, stored->view())) return false;
    TV_TRY(db::execute(conn, kRememberSql, commerce_id, entity_type, entity_id, part, stamp.at,
                       stamp.record_id));
    return true;
}

}  // namespace tarveno::sync
