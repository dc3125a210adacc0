// The request text that a purchase's idempotency key keeps, and the mode
// labels that settle a purchase on credit.
#include <gtest/gtest.h>

#include "core/partners/purchases.hpp"

namespace tarveno {
namespace {

TEST(PurchaseRequest, RequestTextsAndCreditMode) {
    PurchaseRequest r;
    r.supplier_id = "S1";
    r.mode_label = "Espèces";
    r.treasury_account_id = "T1";
    r.receive_now = true;
    r.items = {{std::string("P1"), "Riz", std::nullopt, 2, std::nullopt, 1500},
               {std::string("P1"), "Riz", std::nullopt, 0.5, std::nullopt, 40}};
    EXPECT_EQ(purchase_request_text(r), "S1||Espèces|T1|true|P1:::2:1500|P1:::0.5:40");
    EXPECT_TRUE(is_credit_mode(std::string("Crédit fournisseur")));
    EXPECT_TRUE(is_credit_mode(std::string("Achat à Crédit")));
    for (const char* no : {"crédit", "CRÉDIT", "Credit"}) EXPECT_FALSE(is_credit_mode(std::string(no))) << no;
    EXPECT_FALSE(is_credit_mode(std::nullopt));
}

}  // namespace
}  // namespace tarveno
