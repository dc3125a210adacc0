/*
 * Reads and writes the device_presence rows, found by commerce and client key together. One read
 * gives the revocation state and another the last time seen; one write only inserts, the other
 * inserts or refreshes. Neither write touches revoked_at, so refreshing a revoked device leaves it
 * revoked.
 */
#include "core/members/device_presence.hpp"

namespace tarveno {

Result<DeviceRowState> read_device_row_state(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view client_key) {
    db::Stmt st =
        conn.prepare("SELECT revoked_at FROM device_presence WHERE commerce_id=?1 AND client_key=?2");
    st.bind(1, commerce_id).bind(2, client_key);
    TV_TRY_ASSIGN(const bool row, st.step());
    // Column 0 exists only when a row came back, so this test must stay ahead of is_null.
    if (!row) return DeviceRowState::Missing;
    return st.is_null(0) ? DeviceRowState::Active : DeviceRowState::Revoked;
}

Result<std::optional<std::string>> read_device_last_seen(db::Connection& conn, std::string_view commerce_id,
                                                         std::string_view client_key) {
    db::Stmt st =
        conn.prepare("SELECT last_seen_at FROM device_presence WHERE commerce_id=?1 AND client_key=?2");
    st.bind(1, commerce_id).bind(2, client_key);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row || st.is_null(0)) return std::optional<std::string>{};
    return std::optional<std::string>(st.type(0) == db::ColType::Text ? st.text(0) : std::string());
}

// A second row for the same commerce and client key makes this fail, since the pair is unique, as
// the upsert's conflict target requires.
Status insert_device_presence(db::Connection& conn, const DevicePresenceRow& row, std::string_view now) {
    return db::execute(
        conn,
        "INSERT INTO device_presence (commerce_id, client_key, account_id, account_name, kind, "
        "device_label, opened_at, last_seen_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?7)",
        row.commerce_id, row.client_key, row.account_id, row.account_name, row.kind, row.device_label, now);
}

// opened_at is left out of the update list, so it keeps the first time: a device opened at 08:00
// and seen again at 09:00 has opened_at 08:00 and last_seen_at 09:00.
Status upsert_device_presence(db::Connection& conn, const DevicePresenceRow& row, std::string_view now) {
    return db::execute(
        conn,
        "INSERT INTO device_presence (commerce_id, client_key, account_id, account_name, kind, "
        "device_label, opened_at, last_seen_at)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?7)\n"
        "ON CONFLICT(commerce_id, client_key) DO UPDATE SET\n"
        "account_id=?3, account_name=?4, kind=?5, device_label=?6, last_seen_at=?7",
        row.commerce_id, row.client_key, row.account_id, row.account_name, row.kind, row.device_label, now);
}

}  // namespace tarveno
