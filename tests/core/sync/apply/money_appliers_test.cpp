// Appliers of pulled cash sessions, handovers, cash and treasury movements,
// transfers, expenses, customers, credits, payments and advances.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Payload of a cash session. stamp_key chooses which time the caller sets; with "opened_at" it
// repeats a key already in the list, which changes nothing as the callers pass the same 08:00
// value and an object keeps one entry per key. The device_id is a decoy: the test below expects
// the stored session to have another one.
json session(const std::string& id, const std::string& stamp_key, const std::string& stamp, const std::string& status) {
    return {{"id", id}, {"ref", "C-" + id}, {"seller_id", "ACC-1"}, {"status", status}, {"initial_fund", 1000},
            {"opened_at", "2026-03-05T08:00:00+00:00"}, {stamp_key, stamp}, {"device_id", "payloaddevice"}};
}

// The closing reaches this database before the opening. The record's created_at decides between
// them, not the order of arrival nor the operation name, and an update for a session with no row
// yet has to create it: the later insert says open, so a final closed can come from the first
// record alone.
TEST_F(ApplyTest, CashSessionFromAnotherInstallationKeepsItsDeviceAndLastStampWins) {
    // Each record stamped when its installation wrote it: the closing last.
    auto written_at = [](sync::PendingOp record, const std::string& at) {
        record.created_at = at;
        return record;
    };
    apply(written_at(op("SYN-1", "COM-1", "cash_session", "CS-1", "update",
                        session("CS-1", "closed_at", "2026-03-05T18:00:00+00:00", "closed")),
                     "2026-03-05T18:00:00+00:00"));
    // Applied second but stamped 08:00, ten hours before the stored 18:00, so it must not reopen
    // the session.
    apply(written_at(op("SYN-2", "COM-1", "cash_session", "CS-1", "insert",
                        session("CS-1", "opened_at", "2026-03-05T08:00:00+00:00", "open")),
                     "2026-03-05T08:00:00+00:00"));
    EXPECT_EQ(text("SELECT status FROM cash_sessions WHERE id='CS-1'"), "closed");
    // Not the payloaddevice of the payload: what a payload claims about its device must not be
    // stored.
    EXPECT_EQ(text("SELECT device_id FROM cash_sessions WHERE id='CS-1'"), "feedfacefeedfacefeedfacefeedface");
    // A session id of another commerce is refused and left alone.
    apply(op("SYN-3", "COM-2", "cash_session", "CS-1", "update",
             session("CS-1", "closed_at", "2026-03-06T18:00:00+00:00", "open")));
    // The COM-2 record closes on 6 March, a day after the stored closing, and says open. Judged by
    // that time alone it would win, so both the commerce and the status are read back.
    EXPECT_EQ(text("SELECT commerce_id || '/' || status FROM cash_sessions WHERE id='CS-1'"), "COM-1/closed");
    EXPECT_TRUE(refused("SYN-3"));
}

// A movement names the operation that caused it through root_type and root_id. The test walks
// through the outcomes: held while the root is missing, stored once it is here, refused when the
// sum passes what the sale allows, and reported with its own error when there is no root or the
// root does not fit.
TEST_F(ApplyTest, CashMovementsNeedARootThatJustifiesThem) {
    auto movement = [](const std::string& id, double amount, json root_type, json root_id) {
        return json{{"id", id}, {"cash_session_id", "CS-1"}, {"type", "vente"}, {"amount", amount},
                    {"created_at", "2026-03-05T09:00:00+00:00"}, {"root_type", root_type}, {"root_id", root_id}};
    };
    apply(op("SYN-s", "COM-1", "cash_session", "CS-1", "insert",
             session("CS-1", "opened_at", "2026-03-05T08:00:00+00:00", "open")));
    // The sale has not arrived: held, then applied once it is here.
    apply(op("SYN-1", "COM-1", "cash_movement", "MV-1", "insert", movement("MV-1", 1000, "sale", "V1")));
    ASSERT_TRUE(quarantined("SYN-1"));
    EXPECT_NE(last_error("SYN-1").find("Opération d'origine sale V1 pas encore reçue"), std::string::npos);
    // Two units make a total of 1000, the figure that MV-1 brings. The movement is not sent again,
    // so its row further down proves that applying the sale retried what was held for it.
    apply(op("SYN-2", "COM-1", "sale", "V1", "insert", sale_payload("V1", 2)));
    EXPECT_FALSE(quarantined("SYN-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE id='MV-1'"), 1);
    // A second movement of the same sale above its total is refused for good.
    apply(op("SYN-3", "COM-1", "cash_movement", "MV-2", "insert", movement("MV-2", 1, "sale", "V1")));
    EXPECT_TRUE(refused("SYN-3"));
    // 1000 already stored by MV-1 plus 1 gives 1001 against the sale's total of 1000: the limit
    // bears on the sum of a sale's movements, not on one movement.
    EXPECT_NE(last_error("SYN-3").find("total 1001 > 1000"), std::string::npos);
    // No root, a manual movement of its own id, one of another id.
    apply({op("SYN-4", "COM-1", "cash_movement", "MV-3", "insert", movement("MV-3", 50, nullptr, nullptr)),
           op("SYN-5", "COM-1", "cash_movement", "MV-4", "insert", movement("MV-4", 50, "manual", "MV-4")),
           op("SYN-6", "COM-1", "cash_movement", "MV-5", "insert", movement("MV-5", 50, "manual", "MV-4"))});
    EXPECT_NE(last_error("SYN-4").find("sans opération d'origine"), std::string::npos);
    EXPECT_FALSE(quarantined("SYN-5"));
    // MV-4 is in the same batch, yet MV-5 may not lean on it: a manual movement is its own root,
    // so root_id has to equal its id.
    EXPECT_NE(last_error("SYN-6").find("lien incohérent"), std::string::npos);
}

// A balance is the sum of the account's movements, and the balance sent with the account is
// ignored. TA-1 gets 1000 at opening and loses 300 to the transfer, giving 700 despite the 99999
// in its payload; TA-2 goes from nothing to 300.
TEST_F(ApplyTest, TreasuryBalanceFollowsItsMovementsAndTransferLegsAreEachJustified) {
    // One record carries both legs in a list, with opposite amounts and the same root TR-1,
    // although the record itself is filed under TM-1. Both are expected to count: a reader that
    // stopped at the movement named by the record would leave TA-2 at 0.
    json legs = {{"treasury_movements",
                  {{{"id", "TM-1"}, {"account_id", "TA-1"}, {"amount", -300}, {"kind", "transfer"},
                    {"root_type", "transfer"}, {"root_id", "TR-1"}},
                   {{"id", "TM-2"}, {"account_id", "TA-2"}, {"amount", 300}, {"kind", "transfer"},
                    {"root_type", "transfer"}, {"root_id", "TR-1"}}}}};
    json opening = {{"treasury_movements",
                     {{{"id", "TM-0"}, {"account_id", "TA-1"}, {"amount", 1000}, {"kind", "opening"},
                       {"root_type", "treasury_account"}, {"root_id", "TA-1"}}}}};
    apply({op("SYN-1", "COM-1", "treasury_account", "TA-1", "insert",
              json{{"id", "TA-1"}, {"title", "Caisse"}, {"balance", 99999}, {"updated_at", "2026-03-05T08:00:00+00:00"}}),
           op("SYN-2", "COM-1", "treasury_account", "TA-2", "insert",
              json{{"id", "TA-2"}, {"title", "Banque"}, {"updated_at", "2026-03-05T08:00:00+00:00"}}),
           op("SYN-3", "COM-1", "treasury_movement", "TM-0", "insert", opening),
           op("SYN-4", "COM-1", "transfer", "TR-1", "insert",
              json{{"id", "TR-1"}, {"from_account_id", "TA-1"}, {"to_account_id", "TA-2"}, {"amount", 300}}),
           op("SYN-5", "COM-1", "treasury_movement", "TM-1", "insert", legs)});
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-1'"), 700);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-2'"), 300);
    // The same movement again with another amount keeps the first and records a conflict.
    json changed = {{"treasury_movements",
                     {{{"id", "TM-0"}, {"account_id", "TA-1"}, {"amount", 1200}, {"root_type", "treasury_account"},
                       {"root_id", "TA-1"}}}}};
    // TM-0 again, with 1200 instead of 1000. Replacing the amount would give a balance of 900 and
    // adding it 1900; 700 shows that the stored movement stands.
    apply(op("SYN-6", "COM-1", "treasury_movement", "TM-0", "insert", changed));
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-1'"), 700);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-treasury_movement-TM-0'"), 1);
    // An older snapshot of the account changes nothing.
    apply(op("SYN-7", "COM-1", "treasury_account", "TA-1", "update",
             json{{"id", "TA-1"}, {"title", "Vieux"}, {"updated_at", "2026-03-01T08:00:00+00:00"}}));
    EXPECT_EQ(text("SELECT title FROM treasury_accounts WHERE id='TA-1'"), "Caisse");
}

// Follows one expense from held to cancelled, then sends one without an amount. The error of the
// held record names both the expense and the account it waits for.
TEST_F(ApplyTest, ExpensesAreCheckedAndCancelledBySnapshot) {
    json e = {{"id", "EX-1"}, {"label", "Loyer"}, {"amount", 5000}, {"treasury_account_id", "TA-9"},
              {"expense_date", "2026-03-05"}, {"created_at", "2026-03-05T08:00:00+00:00"}};
    apply(op("SYN-1", "COM-1", "expense", "EX-1", "insert", e));
    EXPECT_NE(last_error("SYN-1").find("dépense EX-1 en attente : compte TA-9 pas encore répliqué"), std::string::npos);
    f.exec("INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('TA-9','COM-1','Caisse')");
    // The payload is changed in place and sent whole: a cancellation is the full expense with
    // another status, not a delete, so the row stays and can be read back.
    e["status"] = "Annulée";
    apply(op("SYN-2", "COM-1", "expense", "EX-1", "update", e));
    EXPECT_EQ(text("SELECT status FROM expenses WHERE id='EX-1'"), "Annulée");
    // There is no amount key at all, and the (0) in the expected message shows that a missing
    // amount is read as zero.
    json zero = {{"id", "EX-2"}, {"label", "x"}, {"expense_date", "2026-03-05"}};
    apply(op("SYN-3", "COM-1", "expense", "EX-2", "insert", zero));
    EXPECT_NE(last_error("SYN-3").find("montant de dépense invalide (0)"), std::string::npos);
}

// Payments move the credit, and the credit moves its sale. Two payments of 600 on a credit of 1000
// leave paid at 1200, uncapped, and remaining at 0 instead of -200; the excess of 200 is stored as
// an advance of the client.
TEST_F(ApplyTest, CreditsFollowTheirPaymentsAndAnOverpaymentBecomesAnAdvance) {
    // The sale starts at 08:00 with the whole 1000 due, so that the 09:00 of the payment is
    // visible once the sale has followed its credit.
    f.exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa');"
           "PRAGMA foreign_keys=OFF;"
           "INSERT INTO sales (id, commerce_id, ref, seller_id, client_id, state, subtotal, total, received, "
           "remaining, created_at, updated_at) VALUES ('V1','COM-1','V-1','USR-X','CL-1','Crédit',1000,1000,0,1000,"
           "'2026-03-05T08:00:00+00:00','2026-03-05T08:00:00+00:00')");
    json credit = {{"id", "CR-1"}, {"client_id", "CL-1"}, {"sale_id", "V1"}, {"initial", 1000}, {"paid", 0},
                   {"remaining", 1000}, {"created_at", "2026-03-05T08:00:00+00:00"}};
    auto payment = [](const std::string& id, double amount) {
        return json{{"id", id}, {"credit_id", "CR-1"}, {"amount", amount}, {"mode_label", "Espèces"},
                    {"paid_at", "2026-03-05T09:00:00+00:00"}};
    };
    apply({op("SYN-1", "COM-1", "customer_credit", "CR-1", "insert", credit),
           op("SYN-2", "COM-1", "credit_payment", "PY-1", "insert", payment("PY-1", 600))});
    // The sale follows its credit as on the paying installation: state and time.
    EXPECT_EQ(text("SELECT state || '/' || remaining || '/' || updated_at FROM sales"),
              "Partiel/400.0/2026-03-05T09:00:00+00:00");
    // PY-2 is sent under two record ids. The payment's id decides, not the record's: counted
    // twice, paid would reach 1800 and a second advance would appear.
    apply({op("SYN-3", "COM-1", "credit_payment", "PY-2", "insert", payment("PY-2", 600)),
           op("SYN-3b", "COM-1", "credit_payment", "PY-2", "insert", payment("PY-2", 600))});
    EXPECT_EQ(text("SELECT status || '/' || paid || '/' || remaining || '/' || updated_at FROM customer_credits"),
              "Soldé/1200.0/0.0/2026-03-05T09:00:00+00:00");
    EXPECT_EQ(text("SELECT state || '/' || remaining FROM sales"), "Soldé/0.0");
    // The advance takes its id from SYN-3, the record that caused the excess, and not from the
    // payment PY-2.
    EXPECT_EQ(number("SELECT amount FROM customer_advances WHERE id='CADV-SYN-3'"), 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances"), 1);
    // A credit without client is held (its NOT NULL fails), not counted as applied.
    json orphan = credit;
    orphan["id"] = "CR-2";
    orphan.erase("client_id");
    apply(op("SYN-4", "COM-1", "customer_credit", "CR-2", "insert", orphan));
    EXPECT_TRUE(quarantined("SYN-4"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_applied_ops WHERE id='SYN-4'"), 0);
    // A payment of 0 is refused.
    apply(op("SYN-5", "COM-1", "credit_payment", "PY-3", "insert", payment("PY-3", 0)));
    EXPECT_NE(last_error("SYN-5").find("montant de versement invalide (0)"), std::string::npos);
}

// A pulled credit is checked as a debt is, and refused in its own words.
TEST_F(ApplyTest, PulledCreditsAreRefusedInTheirOwnWords) {
    auto credit = [](const std::string& id, double initial, double paid, double remaining) {
        return json{{"id", id}, {"client_id", "CL-1"}, {"initial", initial}, {"paid", paid},
                    {"remaining", remaining}, {"created_at", "2026-03-05T08:00:00+00:00"}};
    };
    // CL-B and V-B belong to COM-2 and must be refused; V-404 is in no commerce here and stands
    // for a sale that may still come.
    json foreign_client = credit("CR-1", 1000, 0, 1000);
    foreign_client["client_id"] = "CL-B";
    json foreign_sale = credit("CR-1", 1000, 0, 1000);
    foreign_sale["sale_id"] = "V-B";
    json missing_sale = credit("CR-1", 1000, 0, 1000);
    missing_sale["sale_id"] = "V-404";
    struct Case {
        const char* name;
        json payload;
        const char* error;  // empty: applied
    };
    // The limit on paid leaves room for a fraction: 1200 on 1000 is refused, 1000.4 passes. For
    // the remaining amount, 1001 and -1 are both out of range. A credit whose sale is unknown is
    // applied at once instead of held; the sale catches up when it arrives, as the next test
    // shows.
    const std::vector<Case> cases = {
        {"paid above the initial amount", credit("CR-1", 1000, 1200, 0),
         "créance CR-1 refusé : payé 1200 supérieur à la créance 1000"},
        {"remaining above the initial amount", credit("CR-1", 1000, 0, 1001),
         "créance CR-1 refusé : reste dû 1001 supérieur à la créance 1000"},
        {"negative remaining", credit("CR-1", 1000, 0, -1),
         "créance CR-1 refusé : reste dû invalide (-1) sur cette créance"},
        {"client of another commerce", foreign_client,
         "créance CR-1 refusé : le client CL-B appartient à un autre commerce"},
        {"sale of another commerce", foreign_sale, "créance CR-1 refusé : le vente V-B appartient à un autre commerce"},
        {"credit id of another commerce", credit("CR-B", 1000, 0, 1000), "créance CR-B appartient à un autre commerce"},
        {"sale not here yet", missing_sale, ""},
        {"half a unit above the initial amount", credit("CR-1", 1000, 1000.4, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses the record id SYN-1 and, save one, the credit id CR-1. Leftovers in the
        // credits or in the tables of applied, refused and unknown records would let one case
        // influence the next, so they are emptied and the COM-2 rows put back.
        f.exec("PRAGMA foreign_keys=OFF;"
               "DELETE FROM clients; DELETE FROM sales; DELETE FROM customer_credits; DELETE FROM sync_unknown_ops;"
               "DELETE FROM sync_refused_ops; DELETE FROM sync_applied_ops;"
               "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa'), ('CL-B','COM-2','Bah');"
               "INSERT INTO sales (id, commerce_id, ref, seller_id, state, total, created_at) VALUES"
               " ('V-B','COM-2','V-B','USR-X','Crédit',1000,'2026-03-05T08:00:00+00:00');"
               "INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES"
               " ('CR-B','COM-2','CL-B',500,500)");
        const std::string id = c.payload["id"];
        apply(op("SYN-1", "COM-1", "customer_credit", id, "insert", c.payload));
        if (*c.error == '\0') {
            EXPECT_FALSE(quarantined("SYN-1"));
            EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits WHERE id='CR-1' AND commerce_id='COM-1'"), 1);
            continue;
        }
        EXPECT_TRUE(refused("SYN-1"));
        EXPECT_NE(last_error("SYN-1").find(c.error), std::string::npos) << last_error("SYN-1");
        // CR-B stays in the table but belongs to COM-2, so the filter gives 0 when nothing of the
        // refused credit was stored.
        EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits WHERE commerce_id='COM-1'"), 0);
    }
}

// The three records arrive in reverse: payment, credit, sale. The sale's own payload still says
// Partiel with 800 due, and must end as if it had come first: 200 received plus the 800 paid on
// CR-9 gives 1000, nothing due, and the time of the payment, 12:00.
TEST_F(ApplyTest, ASaleArrivingAfterItsCreditAndPaymentTakesTheirResult) {
    f.exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa')");
    json sale = sale_payload("V2", 2);
    sale["client_id"] = "CL-1";
    sale["state"] = "Partiel";
    sale["received"] = 200;
    sale["remaining"] = 800;
    sale["payments"] = {{{"id", "V2-P1"}, {"mode_label", "Espèces"}, {"amount", 200}},
                        {{"id", "V2-P2"}, {"mode_label", "Crédit client"}, {"amount", 800}}};
    json credit = {{"id", "CR-9"}, {"client_id", "CL-1"}, {"sale_id", "V2"}, {"initial", 800}, {"paid", 0},
                   {"remaining", 800}, {"status", "Crédit"}, {"created_at", "2026-03-05T09:00:00+00:00"}};
    json payment = {{"id", "PY-9"}, {"credit_id", "CR-9"}, {"amount", 800}, {"mode_label", "Espèces"},
                    {"paid_at", "2026-03-05T12:00:00+00:00"}};
    // A journal that stored the sale's push after a later one.
    apply({op("SYN-1", "COM-1", "credit_payment", "PY-9", "insert", payment),
           op("SYN-2", "COM-1", "customer_credit", "CR-9", "insert", credit),
           op("SYN-3", "COM-1", "sale", "V2", "insert", sale)});
    EXPECT_EQ(text("SELECT state || '/' || received || '/' || remaining || '/' || updated_at FROM sales"),
              "Soldé/1000.0/0.0/2026-03-05T12:00:00+00:00");
    EXPECT_EQ(text("SELECT status || '/' || remaining || '/' || updated_at FROM customer_credits"),
              "Soldé/0.0/2026-03-05T12:00:00+00:00");
}

// Advances are signed amounts summed by client: 100 less 120 gives -20. The refund is stored all
// the same, as both rows are counted, and the negative balance is reported as a conflict.
TEST_F(ApplyTest, NegativeAdvanceBalanceRecordsAConflict) {
    f.exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa')");
    apply({op("SYN-1", "COM-1", "customer_advance", "AD-1", "insert",
              json{{"id", "AD-1"}, {"client_id", "CL-1"}, {"amount", 100}}),
           op("SYN-2", "COM-1", "customer_advance", "AD-2", "insert",
              json{{"id", "AD-2"}, {"client_id", "CL-1"}, {"amount", -120}, {"kind", "remboursement"}})});
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances"), 2);
    EXPECT_NE(text("SELECT detail FROM sync_conflicts WHERE kind='advance_negatif'").find("(-20)"), std::string::npos);
}

// Compares updated_at, not the order of arrival: the update stamped 07:00 comes after the 08:00
// one and is ignored, the one stamped 09:00 wins.
TEST_F(ApplyTest, ClientLastWriterWins) {
    apply(op("SYN-1", "COM-1", "client", "CL-1", "insert",
             json{{"id", "CL-1"}, {"name", "Awa"}, {"updated_at", "2026-03-05T08:00:00+00:00"}}));
    apply(op("SYN-2", "COM-1", "client", "CL-1", "update",
             json{{"id", "CL-1"}, {"name", "Ancienne"}, {"updated_at", "2026-03-05T07:00:00+00:00"}}));
    EXPECT_EQ(text("SELECT name FROM clients WHERE id='CL-1'"), "Awa");
    apply(op("SYN-3", "COM-1", "client", "CL-1", "update",
             json{{"id", "CL-1"}, {"name", "Awa D."}, {"updated_at", "2026-03-05T09:00:00+00:00"}}));
    EXPECT_EQ(text("SELECT name || '/' || group_name FROM clients WHERE id='CL-1'"), "Awa D./Régulier");
}

}  // namespace
}  // namespace tarveno::testing

namespace tarveno::testing {
namespace {

using nlohmann::json;

// A purchase of PU-<n> from SU-1: two units of PRD-1 at 500, ordered at `ordered_at`.
json purchase(const std::string& id, const std::string& ordered_at) {
    // ref, idempotency_key and the line id derive from id, so purchases with different ids stay
    // apart. The amount equals the line total, 2 x 500 = 1000; a case that changes one has to
    // change the other unless it wants a refusal.
    return {{"id", id}, {"ref", "A-" + id}, {"supplier_id", "SU-1"}, {"state", "Commandé"}, {"amount", 1000},
            {"paid", 0}, {"remaining", 1000}, {"ordered_at", ordered_at}, {"idempotency_key", "K-" + id},
            {"items",
             {{{"id", id + "-L1"}, {"product_id", "PRD-1"}, {"product_name", "Riz"}, {"qty", 2}, {"unit_cost", 500},
               {"line_total", 1000}}}}};
}

// purchase_id is json so that nullptr can stand for a debt without a purchase. The debt starts
// unpaid, with remaining equal to initial.
json supplier_debt(const std::string& id, double initial, json purchase_id) {
    return {{"id", id}, {"supplier_id", "SU-1"}, {"purchase_id", purchase_id}, {"initial", initial}, {"paid", 0},
            {"remaining", initial}, {"created_at", "2026-03-05T08:00:00+00:00"}};
}

json debt_payment(const std::string& id, const std::string& debt_id, double amount) {
    return {{"id", id}, {"debt_id", debt_id}, {"amount", amount}, {"mode_label", "Espèces"},
            {"paid_at", "2026-03-05T09:00:00+00:00"}};
}

// Every case runs a list of records on the same seed, then compares one query, the number of
// records set aside and, if asked, a text of the log. The records are built before the first case
// runs.
TEST_F(ApplyTest, PurchaseDebtAndPaymentAppliersOnATableOfRecords) {
    const std::string t1 = "2026-03-05T08:00:00+00:00", t2 = "2026-03-05T12:00:00+00:00",
                      t1b = "2026-03-05T09:00:00+00:00";
    // Counts through the whole table, so ids are unique across the cases and grow within a case.
    // The zero padding makes them sort as text in the order of the numbers up to 999, which the
    // case of two writes at the same instant relies on: its second record has the greater id and
    // wins.
    int serial = 0;
    auto rec = [&](const std::string& type, const json& payload) {
        char id[16];
        snprintf(id, sizeof id, "SYN-%03d", ++serial);
        sync::PendingOp made = op(id, "COM-1", type, payload.value("id", std::string("X")), "insert", payload);
        // A purchase's record is stamped when its writer ordered or received it.
        if (type == "purchase") {
            // received_at is preferred to ordered_at, and the time set by op() is the last resort.
            // A received purchase is thus dated 12:00 although it was ordered at 08:00, which lets
            // it beat the cancelled version ordered at 09:00.
            made.created_at = payload.value("received_at", payload.value("ordered_at", made.created_at));
        }
        return made;
    };
    const char* kPurchase =
        "SELECT state||'/'||paid||'/'||remaining||'/'||(SELECT COUNT(*) FROM purchase_items WHERE purchase_id='PU-1') "
        "FROM purchases WHERE id='PU-1'";
    // The last figure counts the conflicts of kind debt, so one string tells both where the debt
    // ended and whether the excess was reported once: Soldée/1200.0/0.0/1 is a debt paid 1200 in
    // total, with one conflict.
    const char* kDebt =
        "SELECT status||'/'||paid||'/'||remaining||'/'||(SELECT COUNT(*) FROM sync_conflicts WHERE kind='debt') "
        "FROM supplier_debts WHERE id='SD-1'";
    json same_version = purchase("PU-1", t1);
    same_version["state"] = "Reçu";
    same_version["amount"] = 1500;
    // The new line of 500 brings the lines to the declared 1500. The line pushed after it has no
    // id and costs 0, so the sum still holds; it is not stored, which is why the case expects 2
    // lines and not 3.
    same_version["items"].push_back(
        {{"id", "PU-1-L2"}, {"product_name", "Sucre"}, {"qty", 1}, {"unit_cost", 500}, {"line_total", 500}});
    same_version["items"].push_back({{"product_name", "sans id"}, {"qty", 1}, {"unit_cost", 0}});
    // The changed ref must not replace the first one: the case expects Reçu together with A-PU-1,
    // so a newer version moves the state but not the reference.
    json received = purchase("PU-1", t1);
    received["state"] = "Reçu";
    received["received_at"] = t2;
    received["ref"] = "changé";
    json late_ordered = purchase("PU-1", t1b);
    late_ordered["state"] = "Annulé";
    json other_supplier = purchase("PU-1", t1);
    other_supplier["supplier_id"] = "SU-9";
    // 900 is declared for a line of 2 x 500. remaining is lowered as well, so that the sum of the
    // lines is the rule that fails.
    json wrong_sum = purchase("PU-1", t1);
    wrong_sum["amount"] = 900;
    wrong_sum["remaining"] = 900;
    json no_supplier = supplier_debt("SD-1", 1000, nullptr);
    no_supplier.erase("supplier_id");
    json with_account = debt_payment("DP-1", "SD-1", 100);
    with_account["treasury_account_id"] = "TA-9";

    // quarantined is the number of records still set aside at the end, so a record held and then
    // released counts 0; its waiting text is checked through logged, as the log keeps it after the
    // release.
    struct Case {
        const char* name;
        std::vector<sync::PendingOp> ops;
        const char* query;
        const char* expected;
        int64_t quarantined;
        const char* logged = "";  // a text of the log when not empty
    };
    // Payments sent before their debt end in the same figures as after it: 600 + 600 = 1200 on
    // 1000, remaining 0, one conflict, and a repeated DP-2 adds nothing. The payment on SD-X stays
    // set aside, because the debt that arrives with that id belongs to COM-2 and keeps its 700. A
    // debt may be stored while its purchase PU-404 is missing, but a purchase waits for its
    // supplier and a payment for its account.
    const std::vector<Case> cases = {
        {"purchase inserted with its lines", {rec("purchase", purchase("PU-1", t1))}, kPurchase,
         "Commandé/0.0/1000.0/1", 0},
        {"a write of the same instant: the greater record id wins, and only new lines with an id are added",
         {rec("purchase", purchase("PU-1", t1)), rec("purchase", same_version)}, kPurchase, "Reçu/0.0/1000.0/2",
         0},
        {"received version wins, an older ordered one is ignored",
         {rec("purchase", purchase("PU-1", t1)), rec("purchase", received), rec("purchase", late_ordered)},
         "SELECT state||'/'||ref||'/'||idempotency_key FROM purchases WHERE id='PU-1'", "Reçu/A-PU-1/K-PU-1", 0},
        {"purchase of a supplier not here yet held then applied",
         {rec("purchase", other_supplier),
          rec("supplier", json{{"id", "SU-9"}, {"name", "Bah"}, {"updated_at", t1}})},
         kPurchase, "Commandé/0.0/1000.0/1", 0, "achat PU-1 en attente : fournisseur SU-9 pas encore répliqué"},
        {"purchase id of another commerce refused", {rec("purchase", purchase("PU-B", t2))},
         "SELECT commerce_id||'/'||state||'/'||(SELECT COUNT(*) FROM purchase_items) FROM purchases WHERE id='PU-B'",
         "COM-2/Commandé/0", 1, "achat PU-B appartient à un autre commerce"},
        {"lines that do not make the amount refused for good", {rec("purchase", wrong_sum)},
         "SELECT COUNT(*) FROM sync_refused_ops", "1", 1,
         "achat PU-1 refusé : montant déclaré 900 ≠ somme des lignes 1000"},
        {"debt paid twice over its initial: one conflict, the purchase follows",
         {rec("purchase", purchase("PU-1", t1)), rec("supplier_debt", supplier_debt("SD-1", 1000, "PU-1")),
          rec("supplier_debt", supplier_debt("SD-1", 1000, "PU-1")), rec("debt_payment", debt_payment("DP-1", "SD-1", 600)),
          rec("debt_payment", debt_payment("DP-2", "SD-1", 600)), rec("debt_payment", debt_payment("DP-2", "SD-1", 600))},
         kDebt, "Soldée/1200.0/0.0/1", 0},
        {"payments before their debt wait for it, then count (the excess is a conflict)",
         {rec("debt_payment", debt_payment("DP-1", "SD-1", 600)), rec("debt_payment", debt_payment("DP-2", "SD-1", 600)),
          rec("supplier_debt", supplier_debt("SD-1", 1000, nullptr))},
         kDebt, "Soldée/1200.0/0.0/1", 0, "règlement DP-1 en attente : dette SD-1 pas encore répliqué"},
        {"a payment before its debt never counts in another commerce's debt of that id",
         {rec("debt_payment", debt_payment("DP-1", "SD-X", 600)),
          op("SYN-X", "COM-2", "supplier_debt", "SD-X", "insert",
             json{{"id", "SD-X"}, {"supplier_id", "SU-B"}, {"initial", 700}, {"paid", 0}, {"remaining", 700},
                  {"created_at", "2026-03-05T08:00:00+00:00"}})},
         "SELECT commerce_id||'/'||status||'/'||remaining||'/'||(SELECT COUNT(*) FROM supplier_debt_payments) "
         "FROM supplier_debts WHERE id='SD-X'",
         "COM-2/Ouverte/700.0/0", 1, "dette SD-X appartient à un autre commerce"},
        {"a debt and its payment before the purchase: the purchase follows the debt",
         {rec("supplier_debt", supplier_debt("SD-1", 1000, "PU-1")), rec("debt_payment", debt_payment("DP-1", "SD-1", 400)),
          rec("purchase", purchase("PU-1", t1))},
         kPurchase, "Commandé/400.0/600.0/1", 0},
        {"debt without supplier stored with the empty supplier id", {rec("supplier_debt", no_supplier)},
         "SELECT '['||supplier_id||']'||status FROM supplier_debts WHERE id='SD-1'", "[]Ouverte", 0},
        {"debt of a missing purchase applied", {rec("supplier_debt", supplier_debt("SD-1", 1000, "PU-404"))}, kDebt,
         "Ouverte/0.0/1000.0/0", 0},
        {"debt of another commerce's purchase refused", {rec("supplier_debt", supplier_debt("SD-1", 1000, "PU-B"))},
         "SELECT COUNT(*) FROM sync_refused_ops", "1", 1, "dette SD-1 refusé : "},
        {"debt id of another commerce refused", {rec("supplier_debt", supplier_debt("SD-B", 10, nullptr))},
         "SELECT commerce_id||'/'||initial FROM supplier_debts WHERE id='SD-B'", "COM-2/500.0", 1,
         "dette SD-B appartient à un autre commerce"},
        {"payment through an account not here yet held then applied",
         {rec("supplier_debt", supplier_debt("SD-1", 1000, nullptr)), rec("debt_payment", with_account),
          rec("treasury_account", json{{"id", "TA-9"}, {"title", "Caisse"}, {"updated_at", t1}})},
         kDebt, "Partiel/100.0/900.0/0", 0, "règlement DP-1 en attente : compte TA-9 pas encore répliqué"},
        {"payment of nothing refused", {rec("debt_payment", debt_payment("DP-1", "SD-1", 0))},
         "SELECT COUNT(*) FROM sync_refused_ops", "1", 1, "règlement DP-1 refusé : montant de règlement invalide (0)"},
        {"payment on another commerce's debt refused", {rec("debt_payment", debt_payment("DP-1", "SD-B", 100))},
         "SELECT status||'/'||remaining||'/'||(SELECT COUNT(*) FROM supplier_debt_payments) FROM supplier_debts "
         "WHERE id='SD-B'",
         "Ouverte/500.0/0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a text logged by an earlier case would satisfy logged() in this one.
        log.clear();
        // PU-1 and SD-1 come back in many cases, some at 08:00 after one that reached 12:00, so
        // rows and traces of former writes, newest_writes among them, must go. SU-B, PU-B and SD-B
        // are the rows of COM-2 that some records wrongly point at.
        f.exec("PRAGMA foreign_keys=OFF;"
               "DELETE FROM suppliers; DELETE FROM purchases; DELETE FROM purchase_items; DELETE FROM supplier_debts;"
               "DELETE FROM supplier_debt_payments; DELETE FROM treasury_accounts; DELETE FROM sync_unknown_ops;"
               "DELETE FROM sync_refused_ops;"
               "DELETE FROM sync_applied_ops; DELETE FROM sync_conflicts; DELETE FROM newest_writes;"
               "INSERT INTO suppliers (id, commerce_id, name) VALUES ('SU-1','COM-1','Sow'), ('SU-B','COM-2','Ba');"
               "INSERT INTO purchases (id, commerce_id, ref, supplier_id, amount, remaining, ordered_at) VALUES "
               "('PU-B','COM-2','AB','SU-B',500,500,'2026-03-01');"
               "INSERT INTO supplier_debts (id, commerce_id, supplier_id, purchase_id, initial, remaining) VALUES "
               "('SD-B','COM-2','SU-B','PU-B',500,500);");
        apply(c.ops);
        EXPECT_EQ(text(c.query), c.expected);
        // A refused record counts here as well: the case of the wrong sum expects one row in
        // sync_refused_ops and also 1 set aside.
        EXPECT_EQ(set_aside(), c.quarantined);
        if (*c.logged != '\0') {
            EXPECT_TRUE(logged(c.logged)) << c.logged;
        }
    }
}

// Foreign keys are turned off before the drop because SQLite otherwise deletes the table's rows
// first, which can fail on rows that point at them. With the table gone the lookup itself fails,
// and the error has to carry the database's own message.
TEST_F(ApplyTest, AnUnreadableDebtHoldsItsPaymentAsADatabaseError) {
    // The debts cannot be read: the payment is neither stored on the
    // strength of a debt that seems absent nor said to wait for replication.
    f.exec("PRAGMA foreign_keys=OFF; DROP TABLE supplier_debts;");
    apply(op("S1", "COM-1", "debt_payment", "DP-1", "insert", debt_payment("DP-1", "SD-1", 600)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_debt_payments"), 0);
    ASSERT_TRUE(quarantined("S1"));
    EXPECT_NE(last_error("S1").find("règlement DP-1 : lecture de dette SD-1 impossible : no such table: supplier_debts"),
              std::string::npos)
        << last_error("S1");
    // Here the text must be absent: "pas encore" is the wording of the waiting messages in the
    // table of cases above.
    EXPECT_EQ(last_error("S1").find("pas encore"), std::string::npos) << last_error("S1");
}

// Two payments of 600 on a debt of 1000 make 1200 received and 200 too much. Unlike a customer
// credit, where the excess becomes an advance, a supplier debt reports it as a conflict.
TEST_F(ApplyTest, DebtOverpaymentConflictCarriesTheFigures) {
    f.exec("INSERT INTO suppliers (id, commerce_id, name) VALUES ('SU-1','COM-1','Sow')");
    apply({op("S1", "COM-1", "supplier_debt", "SD-1", "insert", supplier_debt("SD-1", 1000, nullptr)),
           op("S2", "COM-1", "debt_payment", "DP-1", "insert", debt_payment("DP-1", "SD-1", 600)),
           op("S3", "COM-1", "debt_payment", "DP-2", "insert", debt_payment("DP-2", "SD-1", 600))});
    EXPECT_EQ(text("SELECT detail FROM sync_conflicts WHERE kind='debt'"),
              "Surencaissement concurrent : 1200 reçu (initial 1000), soit 200 en trop à rembourser/vérifier.");
}

}  // namespace
}  // namespace tarveno::testing
