#include "core/sync/newest_writes.hpp"

namespace tarveno::sync {

bool written_after(const WriteStamp& a, const WriteStamp& b) {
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
    return std::optional<StoredStamp>(StoredStamp{Stamp(st.text(0)), st.text(1)});
}

Result<std::optional<Stamp>> newest_stamp_of_row(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view entity_type, std::string_view entity_id) {
    TV_TRY_ASSIGN(const std::optional<std::string> at,
                  db::query_text(conn,
                                 "SELECT max(written_at) FROM newest_writes WHERE commerce_id=?1 AND "
                                 "entity_type=?2 AND entity_id=?3",
                                 commerce_id, entity_type, entity_id));
    if (!at) return std::optional<Stamp>{};
    return std::optional<Stamp>(Stamp(*at));
}

namespace {
constexpr std::string_view kRememberSql =
    "INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) "
    "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(commerce_id, entity_type, entity_id, part) DO UPDATE "
    "SET written_at=excluded.written_at, record_id=excluded.record_id";

Status remember(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                std::string_view entity_id, std::string_view part, const WriteStamp& stamp) {
    return db::execute(conn, kRememberSql, commerce_id, entity_type, entity_id, part, stamp.at, stamp.record_id);
}
}  // namespace

Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                std::string_view entity_type, std::string_view entity_id,
                                std::string_view part, const WriteStamp& stamp) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> stored,
                  newest_write(conn, commerce_id, entity_type, entity_id, part));
    if (stored && !written_after(stamp, stored->view())) return false;
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, part, stamp));
    return true;
}

Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, const WriteStamp& incoming,
                             const std::optional<std::string>& row_date) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> writer,
                  newest_write(conn, commerce_id, entity_type, entity_id, kRowPart));
    if (writer) {
        // The record that wrote the row, again: it writes a row that is not
        // here (its own write, pulled back where only its record was kept).
        if (incoming.record_id == writer->record_id) return !row_date.has_value();
        if (!written_after(incoming, writer->view())) return false;
    } else if (row_date && !(incoming.at > Stamp::of_unstamped_date(*row_date))) {
        return false;
    }
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, kRowPart, incoming));
    return true;
}

Status claim_own_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                       std::string_view entity_id, std::string_view part, const WriteStamp& stamp) {
    TV_TRY_ASSIGN(const bool newest, claim_newest_write(conn, commerce_id, entity_type, entity_id, part, stamp));
    if (newest) return {};
    std::string t = "écriture locale non datée après la valeur qu'elle remplace : ";
    t.append(entity_type).append(" ").append(entity_id).append(" (").append(stamp.at.text()).append(")");
    return fail(CoreError::internal(std::move(t)));
}

}  // namespace tarveno::sync
