/*
 * Lists the devices of a commerce, removes a device's row and sets or lifts its revocation.
 * Revocation is a time in revoked_at: the list sorts by whether it is set, and leaving is refused
 * to rows that carry it.
 */
#include "core/members/devices.hpp"

namespace tarveno::members {

Result<std::vector<ConnectedDevice>> list_connected_devices(db::Connection& conn,
                                                            std::string_view commerce_id, TimePoint now) {
    // Stored times are "%Y-%m-%dT%H:%M:%SZ": text order is time order.
    std::string online_since = format_utc_z(now - kOnlineWindow);
    // With `now` at 12:03:00 the limit is 12:00:00: a device last seen at 12:00:00 is online, one
    // seen at 11:59:59 is not.
    db::Stmt st = conn.prepare(
        "SELECT account_name, kind, COALESCE(device_label,''), opened_at, last_seen_at,\n"
        "       CASE WHEN last_seen_at >= ?2 THEN 1 ELSE 0 END, client_key, revoked_at\n"
        "  FROM device_presence WHERE commerce_id=?1\n"
        " ORDER BY (revoked_at IS NOT NULL), last_seen_at DESC");
    st.bind(1, commerce_id).bind(2, online_since);
    std::vector<ConnectedDevice> out;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // Columns are taken by position, so the SELECT and the fields of ConnectedDevice must keep
        // the same order. The online flag ignores revocation, so a device can be both online and
        // revoked.
        out.push_back(ConnectedDevice{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4),
                                      st.i64(5) != 0, st.text(6), !st.is_null(7)});
    }
    return out;
}

Status leave_device(db::Connection& conn, std::string_view commerce_id, std::string_view client_key) {
    return db::execute(
        conn, "DELETE FROM device_presence WHERE commerce_id=?1 AND client_key=?2 AND revoked_at IS NULL",
        commerce_id, client_key);
}

Result<bool> revoke_device(db::Connection& conn, std::string_view commerce_id, std::string_view client_key,
                           bool annuler) {
    std::optional<std::string> revoked_at;
    // Without a time the parameter is NULL, which lifts the revocation.
    if (!annuler) revoked_at = format_utc_z(now_utc());
    TV_TRY(db::execute(conn,
                       "UPDATE device_presence SET revoked_at=?3 WHERE commerce_id=?1 AND client_key=?2",
                       commerce_id, client_key, revoked_at));
    // SQLite counts matched rows even when the value stays the same, so lifting a revocation that
    // was not set still gives true.
    return conn.changes() > 0;
}

}  // namespace tarveno::members
