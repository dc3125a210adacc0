// Appliers of pulled quotes and stock-taking sessions.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Each line is worth 1 x 500, so the totals follow the line count: lines = 2 gives L1 and L2 and a
// total of 1000, while lines = 0 gives an empty array, not a missing key. The payload carries no
// statut or currency, which is why the first case can check the stored defaults.
json quote(const std::string& id, const std::string& updated_at, int lines) {
    json q = {{"id", id}, {"ref", "D-" + id}, {"seller_id", "ACC-1"}, {"client_name", "Awa"}, {"subtotal", 500.0 * lines},
              {"discount", 0}, {"total", 500.0 * lines}, {"created_at", "2026-03-05T08:00:00+00:00"},
              {"updated_at", updated_at}, {"items", json::array()}};
    for (int i = 1; i <= lines; ++i) {
        q["items"].push_back({{"id", id + "-L" + std::to_string(i)}, {"product_id", "PRD-1"}, {"product_code", "P1"},
                              {"product_name", "Riz 5kg"}, {"qty", 1}, {"unit_price", 500}, {"line_total", 500}});
    }
    return q;
}

TEST_F(ApplyTest, QuoteApplierOnATableOfRecords) {
    const std::string t1 = "2026-03-05T08:00:00+00:00", t2 = "2026-03-05T09:00:00+00:00";
    // Numbers the records in the order rec is called. Braced lists are evaluated left to right, so
    // the second record of a case has the greater id (SYN-b, then SYN-c in the same-instant case),
    // and the tie rule under test depends on that.
    char serial = 'a';
    auto rec = [&](const json& payload) {
        return op(std::string("SYN-") + serial++, "COM-1", "quote", payload.value("id", std::string("Q")), "update",
                  payload);
    };
    // Works on its own copy of q, and update replaces whole top-level keys, so the quote passed in
    // stays as it was.
    auto with = [](json q, const json& changes) {
        q.update(changes);
        return q;
    };
    // Folds the row and its line count into one string. The COALESCE matters: in SQL a NULL
    // operand makes the whole || chain NULL, and an unconverted quote would then show nothing to
    // compare.
    const char* kQuote =
        "SELECT ref||'/'||statut||'/'||currency||'/'||deleted||'/'||COALESCE(converted_sale_id,'-')||'/'||"
        "(SELECT COUNT(*) FROM quote_items WHERE quote_id='Q-1') FROM quotes WHERE id='Q-1'";
    // Both lines lose their id, and the expected result is no quote row at all rather than a quote
    // without lines.
    json no_ids = quote("Q-1", t1, 2);
    no_ids["items"][0].erase("id");
    no_ids["items"][1].erase("id");
    // The key itself is absent here. As this version is newer (t2), the two lines stored at t1
    // must go, just as an empty list would imply.
    json no_items = quote("Q-1", t2, 0);
    no_items.erase("items");
    struct Case {
        const char* name;
        std::vector<sync::PendingOp> ops;
        const char* query;
        const char* expected;
        // Compared with set_aside(). It is 1 for the record held because of its lines without id
        // and also for the refused quote of COM-2.
        int64_t quarantined;
    };
    // In the boolean case the first record sets deleted to 1 and the newer one sends true, which
    // ends as 0. In the last case the 2099 date makes the record newer than any stored stamp, so
    // age cannot explain why Q-B stays brouillon with its line.
    const std::vector<Case> cases = {
        {"new quote with its lines and the default status and currency", {rec(quote("Q-1", t1, 2))}, kQuote,
         "D-Q-1/brouillon/GNF/0/-/2", 0},
        {"a write of the same instant: the greater record id wins, lines included",
         {rec(quote("Q-1", t1, 2)), rec(with(quote("Q-1", t1, 1), {{"statut", "envoyé"}}))}, kQuote,
         "D-Q-1/envoyé/GNF/0/-/1", 0},
        {"older version changes nothing",
         {rec(quote("Q-1", t2, 2)), rec(with(quote("Q-1", t1, 1), {{"statut", "envoyé"}}))}, kQuote,
         "D-Q-1/brouillon/GNF/0/-/2", 0},
        {"newer version replaces the lines and keeps the first reference",
         {rec(quote("Q-1", t1, 2)),
          rec(with(quote("Q-1", t2, 1), {{"ref", "autre"}, {"statut", "converti"}, {"converted_sale_id", "V1"}}))},
         kQuote, "D-Q-1/converti/GNF/0/V1/1", 0},
        {"newer version without items leaves no lines", {rec(quote("Q-1", t1, 2)), rec(no_items)}, kQuote,
         "D-Q-1/brouillon/GNF/0/-/0", 0},
        {"deleted marks the quote, a boolean does not",
         {rec(with(quote("Q-1", t1, 1), {{"deleted", 1}})), rec(with(quote("Q-1", t2, 1), {{"deleted", true}}))},
         kQuote, "D-Q-1/brouillon/GNF/0/-/1", 0},
        {"deleted 1 marks the quote", {rec(with(quote("Q-1", t1, 1), {{"deleted", 1}}))}, kQuote,
         "D-Q-1/brouillon/GNF/1/-/1", 0},
        {"two lines without id hold the whole record", {rec(no_ids)}, "SELECT COUNT(*) FROM quotes WHERE id='Q-1'",
         "0", 1},
        {"quote id of another commerce refused, its lines kept",
         {rec(with(quote("Q-B", "2099-01-01T00:00:00+00:00", 0), {{"statut", "pirate"}}))},
         "SELECT commerce_id||'/'||statut||'/'||(SELECT COUNT(*) FROM quote_items WHERE quote_id='Q-B')||'/'||"
         "(SELECT COUNT(*) FROM sync_refused_ops) FROM quotes WHERE id='Q-B'",
         "COM-2/brouillon/1/1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database and nearly all reuse Q-1, so rows or stamps left by one
        // would weigh on the next. Q-B is seeded afresh for COM-2 with one line.
        f.exec("DELETE FROM quotes; DELETE FROM quote_items; DELETE FROM sync_unknown_ops; DELETE FROM newest_writes;"
               "DELETE FROM sync_refused_ops;"
               "DELETE FROM sync_applied_ops; DELETE FROM sync_conflicts;"
               "INSERT INTO quotes (id, commerce_id, ref, seller_id) VALUES ('Q-B','COM-2','DB','ACC-1');"
               "INSERT INTO quote_items (id, quote_id, product_code, product_name, qty, unit_price, line_total) VALUES "
               "('QB-L1','Q-B','PB','Ciment',1,900,900);");
        apply(c.ops);
        EXPECT_EQ(text(c.query), c.expected);
        EXPECT_EQ(set_aside(), c.quarantined);
    }
}

TEST_F(ApplyTest, InventorySessionsWriteTheirStatusAndOnlyAddCounts) {
    // The variance is counted minus the system quantity of 10, so a count of 8 gives -2.
    auto counted = [](const std::string& id, double qty) {
        return json{{"id", id}, {"product_id", "PRD-1"}, {"system_qty", 10}, {"counted_qty", qty},
                    {"variance", qty - 10}, {"applied", 1}};
    };
    // Sends no status, scope or closing time, and its second count has no id. The session is
    // expected as closed/all with a NULL closed_at, and the count without id is dropped while the
    // rest is kept.
    json first = {{"id", "IS-1"}, {"title", "Fin de mois"}, {"created_at", "2026-03-05T08:00:00+00:00"},
                  {"counts", {counted("IC-1", 8), json{{"product_id", "PRD-1"}, {"counted_qty", 3}}}}};
    apply(op("SYN-1", "COM-1", "inventory", "IS-1", "update", first));
    EXPECT_EQ(text("SELECT status||'/'||scope||'/'||COALESCE(closed_at,'-') FROM inventory_sessions WHERE id='IS-1'"),
              "closed/all/-");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_counts"), 1);
    // A later record changes the status and closing time and adds only new counts.
    json second = first;
    second["status"] = "cancelled";
    second["closed_at"] = "2026-03-05T18:00:00+00:00";
    second["title"] = "Autre";
    // IC-1 comes back with 99 to show that a stored count is not overwritten: it stays at 8, and
    // IC-2 is added beside it.
    second["counts"] = {counted("IC-1", 99), counted("IC-2", 10)};
    apply(op("SYN-2", "COM-1", "inventory", "IS-1", "update", second));
    EXPECT_EQ(text("SELECT title||'/'||status||'/'||closed_at FROM inventory_sessions WHERE id='IS-1'"),
              "Fin de mois/cancelled/2026-03-05T18:00:00+00:00");
    EXPECT_EQ(text("SELECT group_concat(id||':'||counted_qty, ' ') FROM inventory_counts"), "IC-1:8.0 IC-2:10.0");
    // The stock stays at 10 although IC-1 counted 8 and is marked applied: pulling a session does
    // not move stock.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 10);
    // The same session id pulled for another commerce is refused and gets no count.
    json hostile = second;
    // IC-9 is a new id, so it would be inserted if the counts were written without regard to the
    // session's refusal.
    hostile["counts"] = {counted("IC-9", 0)};
    apply(op("SYN-3", "COM-2", "inventory", "IS-1", "update", hostile));
    EXPECT_TRUE(refused("SYN-3"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_counts WHERE id='IC-9'"), 0);
}

}  // namespace
}  // namespace tarveno::testing
