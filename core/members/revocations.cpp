/*
 * Keeps one row in revocations_en_attente for a member whose cloud access could not be withdrawn,
 * until a deletion takes it out. Queueing and deleting find the row by the key built here, while
 * the retry update finds it by commerce and e-mail. A retry pass takes its e-mails from
 * collect_pending_revocations, then each one ends in delete_pending_revocation or
 * record_revocation_retry_failure. The writes discard the database result, whereas the reads pass
 * it on.
 */
#include "core/members/revocations.hpp"

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace tarveno::members {

// For commerce "C1", the e-mails " ANA " and "ana" both give "REV-C1-ana", so they share one
// entry. A change to this format would leave rows already stored out of reach of the deletion.
std::string pending_revocation_key(std::string_view commerce_id, std::string_view email) {
    return "REV-" + std::string(commerce_id) + "-" + lower_ascii(trim_unicode(email));
}

// The ON CONFLICT(id) clause turns a second failure for the same key into an update, so tentatives
// goes from 1 to 2 and no second row appears. The e-mail is stored trimmed but in its original
// case; only the key is lower-cased.
void queue_pending_revocation(db::Connection& conn, std::string_view commerce_id, std::string_view email,
                              const std::optional<std::string>& member_name, std::string_view error) {
    std::string now = now_rfc3339();
    (void)db::execute(conn,
                      "INSERT INTO revocations_en_attente\n"
                      "           (id, commerce_id, email, membre_nom, created_at, tentatives, "
                      "derniere_erreur, derniere_tentative)\n"
                      "         VALUES (?1,?2,?3,?4,?5,1,?6,?5)\n"
                      "         ON CONFLICT(id) DO UPDATE SET\n"
                      "            tentatives = tentatives + 1,\n"
                      "            derniere_erreur = excluded.derniere_erreur,\n"
                      "            derniere_tentative = excluded.derniere_tentative",
                      pending_revocation_key(commerce_id, email), commerce_id, trim_unicode(email),
                      member_name, now, error);
    // Printed whether or not the insert worked, because its result is dropped above.
    log_line("révocation", "EN ATTENTE pour " + std::string(email) + " (" + std::string(commerce_id) +
                               ") : " + std::string(error) +
                               " — sera retentée. Tant qu'elle n'aboutit pas, cet accès cloud reste ouvert.");
}

void delete_pending_revocation(db::Connection& conn, std::string_view commerce_id, std::string_view email) {
    (void)db::execute(conn, "DELETE FROM revocations_en_attente WHERE id=?1",
                      pending_revocation_key(commerce_id, email));
}

Result<int64_t> count_pending_revocations(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto n, db::query_i64(conn, "SELECT COUNT(*) FROM revocations_en_attente WHERE commerce_id=?1",
                                        commerce_id));
    return n.value_or(0);
}

Result<std::vector<PendingRevocation>> list_pending_revocations(db::Connection& conn,
                                                               std::string_view commerce_id) {
    std::vector<PendingRevocation> out;
    // COALESCE turns a NULL name or error into "", so only the other three columns need the type
    // check below.
    db::Stmt st = conn.prepare(
        "SELECT email, COALESCE(membre_nom,''), created_at, tentatives, COALESCE(derniere_erreur,'')\n"
        "         FROM revocations_en_attente WHERE commerce_id=?1 ORDER BY created_at");
    st.bind(1, commerce_id);
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        if (st.type(0) != db::ColType::Text || st.type(2) != db::ColType::Text ||
            st.type(3) != db::ColType::Integer) {
            continue;
        }
        out.push_back(PendingRevocation{st.text(0), st.text(1), st.text(2), st.i64(3), st.text(4)});
    }
    return out;
}

Result<std::vector<std::string>> collect_pending_revocations(db::Connection& conn, std::string_view commerce_id) {
    std::vector<std::string> out;
    // The 50 is written out in the SQL and has to change together with kRevocationRetryBatch.
    db::Stmt st = conn.prepare("SELECT email FROM revocations_en_attente WHERE commerce_id=?1 LIMIT 50");
    st.bind(1, commerce_id);
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        if (st.type(0) != db::ColType::Text) continue;
        out.push_back(st.text(0));
    }
    return out;
}

// Never inserts: if the entry was deleted in the meantime, no row matches and it is not created
// again.
void record_revocation_retry_failure(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view email, std::string_view error) {
    (void)db::execute(conn,
                      "UPDATE revocations_en_attente\n"
                      "                     SET tentatives = tentatives + 1, derniere_erreur = ?3, "
                      "derniere_tentative = ?4\n"
                      "                     WHERE commerce_id=?1 AND lower(email)=lower(?2)",
                      commerce_id, email, error, now_rfc3339());
}

}  // namespace tarveno::members
