/*
 * Prepares the data that the partner route tests work on: a running server, two commerces and an
 * owner who is logged in. Callers are made through member, which stores an account with its
 * membership and returns the headers of a session; the tests pass these headers with their
 * requests. The add_ helpers write rows with plain SQL and do not go through the routes, so they
 * leave no payments, movements or sync operations behind. Tests can therefore count such rows and
 * know that a request wrote them. SetUp must run before any helper, since they all use its server
 * or its commerces.
 */
#include "tests/server/routes/partners_fixture.hpp"

#include "tests/support/auth_fixture.hpp"

namespace tarveno::testing {

void PartnersRoutes::SetUp() {
    start_server();
    {
        // The inner block ends this lease before the statements that follow it.
        auto lease = server->state().pool->acquire_connection();
        add_commerce(*lease, "C1", "Boutique Awa");
        add_commerce(*lease, "C2", "Autre boutique");
    }
    // Sets both commerces to a currency without decimals, on which the whole-unit rounding in the
    // tests depends. set_currency changes it for one commerce.
    exec("UPDATE commerces SET currency='GNF'");
    exec("UPDATE sync_state SET device_id = '00000000000000000000000000000000' WHERE id = 1");
    // Comes last because the membership refers to commerce C1, created above.
    owner = member("USR-O", "Propriétaire");
}

// The membership id is always "MBR-" plus the account id, and tests use that form in their own
// SQL. Each call inserts both rows, so it is meant for a new account; for one that exists, use
// session_again.
HeaderList PartnersRoutes::member(const std::string& account, const std::string& role,
                                  const std::string& commerce) {
    const std::string membership = "MBR-" + account;
    {
        auto lease = server->state().pool->acquire_connection();
        // The namespace is spelled out because the class has its own add_account, for treasury
        // accounts, which would hide this one.
        testing::add_account(*lease, account, "Nom " + account, std::nullopt);
        add_membership(*lease, membership, account, commerce, role);
    }
    return session_again(account, role, commerce);
}

// Opens another session without inserting anything. The role goes into the session as given here
// and is not read from the membership, so it must match the one passed to member.
HeaderList PartnersRoutes::session_again(const std::string& account, const std::string& role,
                                         const std::string& commerce) {
    return local_session("loc-" + account,
                         MemberContext{account, "MBR-" + account, commerce, role, "Nom " + account, "Boutique"});
}

void PartnersRoutes::set_currency(const std::string& currency, const std::string& commerce) {
    exec("UPDATE commerces SET currency='" + currency + "' WHERE id='" + commerce + "'");
}

void PartnersRoutes::add_client(const std::string& id, const std::string& name, const std::string& commerce) {
    exec("INSERT INTO clients (id, commerce_id, name, created_at, updated_at) VALUES ('" + id + "','" + commerce +
         "','" + name + "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
}

// Creates an unpaid sale and its credit, which agree from the start: received and paid are 0, and
// the rest equals the full amount on both.
void PartnersRoutes::add_credit(const std::string& id, const std::string& client, double initial,
                                const std::string& sale_ref, const std::string& commerce) {
    // std::to_string writes six decimals, so 100 becomes 100.000000, which SQLite reads as a real.
    const std::string amount = std::to_string(initial);
    const std::string sale = "S-" + id;
    // A test may add several credits; OR IGNORE lets them share this one seller.
    exec("INSERT OR IGNORE INTO accounts (id, name) VALUES ('USR-SELLER','Vendeuse')");
    // The sale is inserted first because the credit refers to it by id.
    exec("INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, subtotal, total, received,"
         " remaining, created_at, updated_at) VALUES ('" +
         sale + "','" + commerce + "','" + sale_ref + "','" + client + "','USR-SELLER','Crédit'," + amount + "," +
         amount + ",0," + amount + ",'2026-01-02T00:00:00+00:00','2026-01-02T00:00:00+00:00')");
    exec("INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, paid, remaining, status,"
         " created_at, updated_at) VALUES ('" +
         id + "','" + commerce + "','" + client + "','" + sale + "'," + amount + ",0," + amount +
         ",'Crédit','2026-01-02T00:00:00+00:00','2026-01-02T00:00:00+00:00')");
}

// The balance is set directly, without a movement to explain it, so the movements table stays
// empty until a request writes to it.
void PartnersRoutes::add_account(const std::string& id, double balance, const std::string& commerce,
                                 bool active) {
    exec("INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, created_at, updated_at)"
         " VALUES ('" +
         id + "','" + commerce + "','Compte " + id + "','bank'," + std::to_string(balance) + "," +
         (active ? "1" : "0") + ",'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
}

// The seller given here owns the session, which decides whose cash payments it can receive.
void PartnersRoutes::open_session(const std::string& id, const std::string& seller, double fund,
                                  const std::string& commerce) {
    exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES ('" +
         id + "','" + commerce + "','CAI-" + id + "','" + seller + "','open'," + std::to_string(fund) +
         ",'2026-01-01T08:00:00+00:00')");
}

// The id also serves as the product code, so one value is enough to find the product either way.
void PartnersRoutes::add_product(const std::string& id, const std::string& name, double stock, bool tracked,
                                 const std::string& commerce) {
    exec("INSERT INTO products (id, commerce_id, code, name, stock, suivi_stock) VALUES ('" + id + "','" +
         commerce + "','" + id + "','" + name + "'," + std::to_string(stock) + "," + (tracked ? "1" : "0") + ")");
}

void PartnersRoutes::add_supplier(const std::string& id, const std::string& name, const std::string& commerce) {
    exec("INSERT INTO suppliers (id, commerce_id, name, created_at, updated_at) VALUES ('" + id + "','" + commerce +
         "','" + name + "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
}

// A debt may exist without a purchase. The quotes are added only around a real id, so an absent
// one is written as SQL NULL and not as the text 'NULL'.
void PartnersRoutes::add_debt(const std::string& id, const std::string& supplier, double initial,
                              const std::optional<std::string>& purchase, const std::string& commerce) {
    const std::string amount = std::to_string(initial);
    exec("INSERT INTO supplier_debts (id, commerce_id, supplier_id, purchase_id, initial, paid, remaining, status,"
         " created_at, updated_at) VALUES ('" +
         id + "','" + commerce + "','" + supplier + "'," + (purchase ? "'" + *purchase + "'" : "NULL") + "," +
         amount + ",0," + amount + ",'Ouverte','2026-01-03T00:00:00+00:00','2026-01-03T00:00:00+00:00')");
}

}  // namespace tarveno::testing
