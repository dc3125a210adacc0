// Quotes: totals, status transitions, edits, copies, the list and the
// conversion into a sale (with the claim given back when the sale fails).
#include <gtest/gtest.h>

#include "core/sales/quote.hpp"
#include "tests/core/sales/sales_fixture.hpp"

namespace tarveno {
namespace {

// Drives the quote functions against the fixture's database and checks both the returned values
// and the rows left behind. make() is the usual start: it creates a two-line draft as owner, and a
// test then takes it on through set_quote_statut, update_quote, duplicate_quote or
// convert_quote_to_sale. Counts of sync_operations serve as the trace of writes: a change that
// succeeds adds a record, a refusal adds none. Error texts are compared in full, which also shows
// which check comes first when an input has several faults.
class Quotes : public testing::SalesTest {
  protected:
    static sales::QuoteLineInput line(double qty, double price, std::optional<std::string> product = std::nullopt) {
        sales::QuoteLineInput l;
        l.product_id = std::move(product);
        l.product_code = "C";
        l.product_name = "Article";
        l.qty = qty;
        l.unit_price = price;
        return l;
    }
    sales::QuoteOutput make(double discount = 0) {
        sales::CreateQuoteInput in;
        // Chosen so that rounding shows: 1250.4 becomes 1250 before it is multiplied by 3, giving
        // 3750 and not 3751, while 0.5 × 999 = 499.5 goes up to 500.
        in.lines = {line(3, 1250.4, "P-RIZ"), line(0.5, 999)};
        in.discount = discount;
        in.client_id = "CL-1";
        in.valid_until = "2027-05-01T10:00:00Z";
        auto q = sales::create_quote(conn(), owner, in);
        EXPECT_TRUE(q) << q.error().text;
        // EXPECT_TRUE does not stop on failure, and an ASSERT macro cannot be used in a function
        // that returns a value, so a failed creation yields an empty quote instead of reading a
        // missing one.
        return q ? *q : sales::QuoteOutput{};
    }
};

TEST_F(Quotes, CreationComputesTotalsInMinorUnits) {
    auto q = make(300.7);
    EXPECT_EQ(q.subtotal, 4250);
    // 300.7 rounds to 301, and the total is taken from the rounded amounts: 4250 - 301 = 3949.
    EXPECT_EQ(q.discount, 301);
    EXPECT_EQ(q.total, 3949);
    EXPECT_EQ(q.statut, "brouillon");
    EXPECT_EQ(q.seller_name, "Awa");
    EXPECT_EQ(q.valid_until, "2027-05-01");
    EXPECT_EQ(q.lines.size(), 2u);
    EXPECT_EQ(q.lines[0].line_total, 3750);
    EXPECT_EQ(q.lines[1].line_total, 500);
    EXPECT_TRUE(q.ref.starts_with("DEV-")) << q.ref;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='quote'"), 1);
    auto loaded = sales::get_quote(conn(), owner, q.id);
    ASSERT_TRUE(loaded);
    // What creation returns and what a later read builds from the rows must be equal, so a value
    // set on one path alone shows up here.
    EXPECT_EQ(*loaded, q);

    sales::CreateQuoteInput big;
    big.lines = {line(1, 100)};
    // A discount above the subtotal is accepted: 100 - 5000 is held at 0 and the discount stays as
    // entered.
    big.discount = 5000;
    auto zero = sales::create_quote(conn(), owner, big);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->total, 0);
    EXPECT_EQ(zero->discount, 5000);
}

TEST_F(Quotes, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::vector<sales::QuoteLineInput> lines;
        std::optional<std::string> valid_until;
        std::optional<std::string> client;
        std::string text;
    };
    // Each entry must fail with its own text. In the second, the first line has a negative price
    // and the second a zero quantity, and the price message is the one reported.
    const Case cases[] = {
        {"no line", {}, std::nullopt, std::nullopt, "Un devis doit contenir au moins une ligne."},
        {"price before quantity", {line(1, -1), line(0, 1)}, std::nullopt, std::nullopt,
         "Prix négatif sur une ligne du devis."},
        {"zero quantity", {line(0, 1)}, std::nullopt, std::nullopt, "Quantité invalide sur une ligne du devis."},
        {"bad date", {line(1, 1)}, "01/05/2027", std::nullopt,
         "Date invalide : « 01/05/2027 » (format attendu AAAA-MM-JJ)."},
        {"foreign customer", {line(1, 1)}, std::nullopt, "CL-X", "Client introuvable pour ce commerce."},
        {"foreign product", {line(1, 1, "P-FOR")}, std::nullopt, std::nullopt, "Produit introuvable pour ce commerce."},
        {"huge amount", {line(1e10, 1e10)}, std::nullopt, std::nullopt, "Montant trop élevé sur une ligne du devis."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sales::CreateQuoteInput in;
        in.lines = c.lines;
        in.valid_until = c.valid_until;
        in.client_id = c.client;
        auto q = sales::create_quote(conn(), owner, in);
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().text, c.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM quotes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
}

TEST_F(Quotes, StatusTransitionsFollowTheTable) {
    struct Step {
        std::string to;
        std::string error;  // empty: allowed
    };
    auto q = make();
    // The steps share one quote, so their order matters: each starts from the status that the last
    // accepted step left. « Refuse » fails where « refuse » passes, because the match is
    // case-sensitive.
    const Step steps[] = {
        {"accepte", "Transition de statut invalide : « brouillon » → « accepte »."},
        {"converti", "Le statut « converti » est réservé à la conversion en vente."},
        {"envoye", ""},
        {"envoye", "Transition de statut invalide : « envoye » → « envoye »."},
        {"Refuse", "Transition de statut invalide : « envoye » → « Refuse »."},
        {"refuse", ""},
        {"annule", ""},
        {"envoye", "Transition de statut invalide : « annule » → « envoye »."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.to);
        auto r = sales::set_quote_statut(conn(), owner, q.id, s.to);
        if (s.error.empty()) {
            EXPECT_TRUE(r) << r.error().text;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, s.error);
        }
    }
    // One record from the creation and one from each of the three accepted steps; the five
    // refusals add none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='quote'"), 4);
    // A seller (creer_devis only) may not change a status; another commerce does not see the quote.
    auto refused = sales::set_quote_statut(conn(), seller, make().id, "envoye");
    ASSERT_FALSE(refused);
    // A fresh draft may go to « envoye », as the steps above show, so only the missing permission
    // can refuse this call.
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
    auto foreign = sales::get_quote(conn(), other, q.id);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text, "Devis introuvable.");
}

TEST_F(Quotes, UpdateOnlyDraftsDuplicateAnythingAndList) {
    auto q = make();
    sales::CreateQuoteInput edit;
    edit.lines = {line(2, 19.999)};
    edit.notes = "remise fidélité";
    auto updated = sales::update_quote(conn(), owner, q.id, edit);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(updated->total, 40);  // GNF: 19.999 is 20 before it is doubled
    // The edit replaces the client too: make() set CL-1, the edit names no client, so the field is
    // cleared.
    EXPECT_EQ(updated->client_id, std::nullopt);
    EXPECT_EQ(updated->ref, q.ref);
    EXPECT_EQ(updated->lines.size(), 1u);

    ASSERT_TRUE(sales::set_quote_statut(conn(), owner, q.id, "envoye"));
    // A zero quantity would be refused by itself, so the text below shows which of the two faults
    // is reported.
    edit.lines = {line(0, 1)};  // the status is tested first
    auto refused = sales::update_quote(conn(), owner, q.id, edit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "Seul un devis en brouillon peut être modifié (dupliquez-le pour repartir dessus).");

    auto copy = sales::duplicate_quote(conn(), owner, q.id);
    ASSERT_TRUE(copy) << copy.error().text;
    EXPECT_NE(copy->id, q.id);
    EXPECT_NE(copy->ref, q.ref);
    EXPECT_EQ(copy->statut, "brouillon");
    EXPECT_EQ(copy->valid_until, std::nullopt);
    EXPECT_EQ(copy->total, updated->total);
    ASSERT_EQ(copy->lines.size(), 1u);
    EXPECT_NE(copy->lines[0].id, updated->lines[0].id);
    EXPECT_EQ(copy->lines[0].line_total, 40);

    auto all = sales::list_quotes(conn(), owner, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    auto sent = sales::list_quotes(conn(), owner, std::string("envoye"));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].id, q.id);
    exec("UPDATE quotes SET deleted=1 WHERE id='" + q.id + "'");
    EXPECT_EQ(sales::list_quotes(conn(), owner, std::nullopt)->size(), 1u);
}

TEST_F(Quotes, ConversionMakesOneSaleAndGivesTheClaimBackOnFailure) {
    auto q = make();
    // A draft cannot go straight to « accepte », so the quote passes through « envoye » first.
    ASSERT_TRUE(sales::set_quote_statut(conn(), owner, q.id, "envoye"));
    ASSERT_TRUE(sales::set_quote_statut(conn(), owner, q.id, "accepte"));
    const int64_t quote_records = count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='quote'");

    auto empty = sale({}, {});
    auto failed = sales::convert_quote_to_sale(conn(), owner, q.id, empty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Le ticket est vide.");
    // The claim on the quote is undone and leaves no change record, so the quote can be converted
    // again below.
    EXPECT_EQ(text("SELECT statut FROM quotes WHERE id='" + q.id + "'"), "accepte");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='quote'"), quote_records);

    // The ticket comes from the caller and need not match the quote: 500 is sold here for a quote
    // of 4250.
    auto sold = sales::convert_quote_to_sale(conn(), owner, q.id, sale({item("P-RIZ", 1, 500)}, {pay("Espèces", 500)}));
    ASSERT_TRUE(sold) << sold.error().text;
    EXPECT_EQ(text("SELECT statut || ' ' || converted_sale_id FROM quotes WHERE id='" + q.id + "'"),
              "converti " + sold->id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='quote'"), quote_records + 1);

    auto twice = sales::convert_quote_to_sale(conn(), owner, q.id, sale({item("P-RIZ", 1, 500)}, {pay("Espèces", 500)}));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text, "Ce devis a déjà été converti en vente.");
    // Builds the state of a claim without a sale: status « converti » but no sale id.
    exec("UPDATE quotes SET converted_sale_id=NULL WHERE id='" + q.id + "'");
    // The ticket is empty, yet the quote's own state is reported: it is tested before the sale is
    // attempted.
    auto interrupted = sales::convert_quote_to_sale(conn(), owner, q.id, empty);
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().text, "La conversion de ce devis a été interrompue. Dupliquez-le pour repartir dessus.");

    auto refused_quote = make();
    ASSERT_TRUE(sales::set_quote_statut(conn(), owner, refused_quote.id, "annule"));
    auto annulled = sales::convert_quote_to_sale(conn(), owner, refused_quote.id, empty);
    ASSERT_FALSE(annulled);
    EXPECT_EQ(annulled.error().text, "Un devis « annule » ne peut pas être converti en vente.");
    // Of the five conversion attempts, only the second made a sale.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
}

}  // namespace
}  // namespace tarveno
