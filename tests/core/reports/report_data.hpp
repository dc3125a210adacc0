// tests/core/reports/report_data.hpp
// The report fixture: commerce C1 with sales over several days (one
// cancelled, one returned, one product sold under two names), purchases, an
// open cash session and stock; commerce C2 beside it, whose rows must never
// count. The clock of the tests stands at 2025-03-10T10:00:00Z.
#pragma once

#include <string>

namespace tarveno::testing {

// Supplies the fixed instant and the SQL rows from which the report tests work out their expected
// figures by hand. A test sets its clock to the instant and runs the whole text on its database
// before it calls a report. The dates are placed around that instant to fall today, yesterday,
// earlier in the month, within the last 30 days or before them. A change to a row or to the
// instant therefore shifts totals in several tests at once.
inline constexpr const char* kReportNow = "2025-03-10T10:00:00Z";

// Some rows are there to be left out or told apart. P3 is below its minimum but has suivi_stock 0,
// and P4 is below its minimum but inactive, so only P1, with 3 against 5, is low on stock. S9 is a
// cancelled sale of C2 with the same reference V-1 as S1, so a cash movement must be matched to a
// sale within its own commerce. R2 is a March return of the January sale S8, so a return can fall
// in a window that its sale does not.
inline std::string report_fixture_sql() {
    // Parents come before the rows that refer to them, from commerces down to sale lines, returns
    // and cash movements. The line totals of each sale, and its payments, add up to the sale's
    // total: S5 has 3000 + 400 = 3400 and one payment of 3400. S2 is sold on credit, so it has 500
    // as total, 0 as received and the open credit CC1 of 500. I5 has a unit factor of 6, so its
    // quantity of 1 stands for 6 units of stock. Keep these sums in step when adding a sale.
    return R"sql(
INSERT INTO commerces (id, name, currency) VALUES ('C1', 'Boutique', 'GNF'), ('C2', 'Autre', 'GNF');
INSERT INTO accounts (id, name) VALUES ('A1', 'Alice'), ('A2', 'Bob'), ('A3', 'Chantal'), ('A9', 'Zoé');
INSERT INTO memberships (id, account_id, commerce_id, role) VALUES
 ('M1', 'A1', 'C1', 'Propriétaire'), ('M2', 'A2', 'C1', 'Vendeur'), ('M3', 'A3', 'C1', 'Invité'),
 ('M9', 'A9', 'C2', 'Propriétaire');
INSERT INTO categories (id, commerce_id, name) VALUES ('CAT1', 'C1', 'Épicerie'), ('CAT2', 'C1', 'Boissons');
INSERT INTO products (id, commerce_id, code, name, category_id, stock, stock_min, cost, price, active, suivi_stock) VALUES
 ('P1', 'C1', 'R01', 'Riz', 'CAT1', 3, 5, 300, 500, 1, 1),
 ('P2', 'C1', 'H01', 'Huile', 'CAT2', 50, 10, 200, 500, 1, 1),
 ('P3', 'C1', 'S01', 'Sel', NULL, 0, 2, 10, 20, 1, 0),
 ('P4', 'C1', 'X01', 'Ancien', NULL, 1, 5, 10, 20, 0, 1),
 ('P9', 'C2', 'R09', 'Riz', NULL, 1, 50, 1, 1, 1, 1);
INSERT INTO clients (id, commerce_id, name) VALUES ('K1', 'C1', 'Rita');
INSERT INTO sales (id, commerce_id, ref, seller_id, client_id, state, total, received, created_at) VALUES
 ('S1', 'C1', 'V-1', 'A1', NULL, 'Payée', 1000, 1000, '2025-03-10T08:00:00+00:00'),
 ('S2', 'C1', 'V-2', 'A2', 'K1', 'Payée', 500, 0, '2025-03-10T09:30:00+00:00'),
 ('S3', 'C1', 'V-3', 'A1', NULL, 'Annulée', 9999, 9999, '2025-03-10T07:00:00+00:00'),
 ('S4', 'C1', 'V-4', 'A1', NULL, 'Retournée', 2000, 2000, '2025-03-09T15:00:00+00:00'),
 ('S5', 'C1', 'V-5', 'A2', NULL, 'Payée', 3400, 3400, '2025-03-01T12:00:00+00:00'),
 ('S6', 'C1', 'V-6', 'A1', NULL, 'Payée', 800, 800, '2025-02-20T12:00:00+00:00'),
 ('S7', 'C1', 'V-7', 'A2', NULL, 'Payée', 100, 100, '2025-03-09T22:45:00+00:00'),
 ('S8', 'C1', 'V-8', 'A1', NULL, 'Payée', 4000, 4000, '2025-01-05T12:00:00+00:00'),
 ('S9', 'C2', 'V-1', 'A9', NULL, 'Annulée', 77777, 77777, '2025-03-10T08:00:00+00:00'),
 ('S10', 'C2', 'W-2', 'A9', NULL, 'Payée', 5555, 5555, '2025-03-10T08:30:00+00:00');
INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, unit_name, qty, unit_factor, unit_price, orig_price, line_total) VALUES
 ('I1', 'S1', 'P1', 'R01', 'Riz', NULL, 2, 1, 500, 600, 1000),
 ('I2', 'S2', 'P2', 'H01', 'Huile', 'bidon', 1, 1, 500, NULL, 500),
 ('I3', 'S3', 'P1', 'R01', 'Riz', NULL, 1, 1, 9999, NULL, 9999),
 ('I4', 'S4', 'P1', 'R01', 'Riz', NULL, 4, 1, 500, NULL, 2000),
 ('I5', 'S5', 'P2', 'H01', 'Huile', NULL, 1, 6, 3000, NULL, 3000),
 ('I5b', 'S5', 'P2', 'H02', 'Huile 1L', NULL, 1, 1, 400, NULL, 400),
 ('I6', 'S6', 'P1', 'R01', 'Riz', NULL, 1, 1, 800, NULL, 800),
 ('I7', 'S7', NULL, 'DIV', 'Divers', NULL, 1, 1, 100, NULL, 100),
 ('I8', 'S8', 'P1', 'R01', 'Riz', NULL, 8, 1, 500, NULL, 4000),
 ('I9', 'S9', 'P9', 'R09', 'Riz', NULL, 100, 1, 777, NULL, 77777),
 ('I10', 'S10', 'P9', 'R09', 'Riz', NULL, 5, 1, 1111, NULL, 5555);
INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES
 ('SP1', 'S1', 'Espèces', 1000), ('SP2', 'S2', 'Crédit client', 500), ('SP3', 'S3', 'Espèces', 9999),
 ('SP4', 'S4', 'Mobile', 2000), ('SP5', 'S5', 'Espèces', 3400), ('SP6', 'S6', 'Mobile', 800),
 ('SP7', 'S7', 'Espèces', 100), ('SP8', 'S8', 'Espèces', 4000), ('SP9', 'S9', 'Espèces', 77777),
 ('SP10', 'S10', 'Espèces', 5555);
INSERT INTO sale_returns (id, sale_id, reason, refund_amount, created_at) VALUES
 ('R1', 'S4', 'Abîmé', 500, '2025-03-10T08:30:00+00:00'),
 ('R2', 'S8', NULL, 1000, '2025-03-01T09:00:00+00:00'),
 ('R9', 'S10', 'x', 5555, '2025-03-10T08:45:00+00:00');
INSERT INTO sale_return_items (id, return_id, sale_item_id, qty, refund) VALUES
 ('RI1', 'R1', 'I4', 1, 500), ('RI2', 'R2', 'I8', 2, 1000), ('RI9', 'R9', 'I10', 5, 5555);
INSERT INTO suppliers (id, commerce_id, name) VALUES ('F1', 'C1', 'Rizerie'), ('F9', 'C2', 'Autre');
INSERT INTO purchases (id, commerce_id, ref, supplier_id, amount, paid, remaining, ordered_at) VALUES
 ('PU1', 'C1', 'A-1', 'F1', 5000, 3000, 2000, '2025-03-05T10:00:00+00:00'),
 ('PU2', 'C1', 'A-2', 'F1', 999, 0, 999, '2025-01-01T10:00:00+00:00'),
 ('PU9', 'C2', 'A-9', 'F9', 123456, 0, 123456, '2025-03-05T10:00:00+00:00');
INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, expected_cash, counted_cash, gap, opened_at, closed_at) VALUES
 ('CS1', 'C1', 'CA-1', 'A1', 'open', 10000, NULL, NULL, NULL, '2025-03-10T07:30:00+00:00', NULL),
 ('CS0', 'C1', 'CA-0', 'A2', 'closed', 5000, 7000, 6500, -500, '2025-03-08T07:30:00+00:00', '2025-03-08T19:00:00+00:00'),
 ('CS9', 'C2', 'CA-9', 'A9', 'open', 99999, NULL, NULL, NULL, '2025-03-10T07:30:00+00:00', NULL);
INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, mode_label, amount) VALUES
 ('CM1', 'CS1', 'C1', NULL, 'Fond initial', 'Comptant', 10000),
 ('CM2', 'CS1', 'C1', 'V-1', 'Vente', 'Comptant', 1000),
 ('CM3', 'CS1', 'C1', 'V-3', 'Vente', 'Comptant', 9999),
 ('CM4', 'CS1', 'C1', NULL, 'Sortie', 'Comptant', -300),
 ('CM9', 'CS9', 'C2', 'W-2', 'Vente', 'Comptant', 5555);
INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, remaining, status, due_date) VALUES
 ('CC1', 'C1', 'K1', 'S2', 500, 500, 'Crédit', '2025-03-20');
)sql";
}

}  // namespace tarveno::testing
