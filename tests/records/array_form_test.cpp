// The array form of each record: how short an array may be, and which
// position the length error names.
#include <gtest/gtest.h>

#include <string>

#include "records/records.hpp"

namespace tarveno::records {
namespace {

// -1 when the array decodes, else the number of the invalid-length error.
template <class R>
int length_error(const std::string& body) {
    // The content type is a valid one, so a refusal can come from the body alone.
    auto d = decode_json_body<R>("application/json", body);
    if (d) return -1;
    const std::string& t = d.error().text;
    auto at = t.find("invalid length ");
    // A body refused for another reason fails here and prints its text. The -2 returned next
    // matches neither the -1 of a decoded body nor a position, so the caller's check fails too.
    EXPECT_NE(at, std::string::npos) << body << " -> " << t;
    if (at == std::string::npos) return -2;
    EXPECT_EQ(d.error().status, 422);
    // "invalid length " is 15 characters long, so the number starts at at + 15. stoi stops at the
    // comma after it: "invalid length 4, expected" gives 4.
    return std::stoi(t.substr(at + 15));
}

// The number is the position, counted from 0, of the first element that had to be there, and not
// the length of the array. Elements that may be left off are passed over: ["n"] has one element,
// yet the error names 4 because positions 1 to 3 can be absent.
TEST(ArrayForm, LengthErrors) {
    EXPECT_EQ(length_error<UpdateCommerceInput>("[]"), 0);
    EXPECT_EQ(length_error<UpdateCommerceInput>(R"(["n"])"), 4);
    EXPECT_EQ(length_error<UpdateCommerceInput>(R"(["n",null,null,null])"), 4);
    EXPECT_EQ(length_error<UpdateCommerceInput>(R"(["n",null,null,null,"GNF"])"), -1);
    // Position 3 is needed even though 1 and 2 may be left off; once it is given, the error moves
    // on to 4.
    EXPECT_EQ(length_error<CommerceCreerBody>(R"(["n"])"), 3);
    EXPECT_EQ(length_error<CommerceCreerBody>(R"(["n",null,null,"o"])"), 4);
    EXPECT_EQ(length_error<SetSettingInput>(R"(["k"])"), 1);
    // Position 2 is the last one needed, so three elements decode although the record has more.
    EXPECT_EQ(length_error<LocalLoginBody>(R"(["a",null])"), 2);
    EXPECT_EQ(length_error<LocalLoginBody>(R"(["a",null,"1234"])"), -1);
    // The error jumps from 3 to 7 once position 3 is filled, so positions 4 to 6 may be left off.
    EXPECT_EQ(length_error<LocalCreateBody>(R"(["n"])"), 3);
    EXPECT_EQ(length_error<LocalCreateBody>(R"(["n",null,null,"o"])"), 7);
    // An empty array and a one-element array both name 1, because position 0 may be absent.
    EXPECT_EQ(length_error<ChangePinBody>("[]"), 1);
    EXPECT_EQ(length_error<ChangePinBody>(R"(["1234"])"), 1);
    EXPECT_EQ(length_error<ProvisionnerPinBody>(R"(["e","p"])"), 2);
    EXPECT_EQ(length_error<ProvisionnerPinBody>(R"(["e","p","1"])"), -1);
    // Writing out the nulls for positions 3 and 4 changes nothing: both bodies stop at 5.
    EXPECT_EQ(length_error<CloudCreateBody>(R"(["e","p"])"), 2);
    EXPECT_EQ(length_error<CloudCreateBody>(R"(["e","p","n"])"), 5);
    EXPECT_EQ(length_error<CloudCreateBody>(R"(["e","p","n",null,null])"), 5);
    EXPECT_EQ(length_error<CloudCreateBody>(R"(["e","p","n",null,null,"o"])"), 6);
    EXPECT_EQ(length_error<CloudFinishBody>("[]"), 0);
    // An empty array decodes when no element has to be there.
    EXPECT_EQ(length_error<RenvoyerConfirmationBody>("[]"), -1);
    EXPECT_EQ(length_error<CreerMembreBody>(R"(["n"])"), 3);
    EXPECT_EQ(length_error<CreerMembreBody>(R"(["n",null,null,"r"])"), 4);
    EXPECT_EQ(length_error<CreerMembreBody>(R"(["n",null,null,"r","p"])"), -1);
    // The null has to be written: with the key alone the same record is refused at position 1.
    EXPECT_EQ(length_error<MembrePermBody>(R"(["k",null])"), -1);
    EXPECT_EQ(length_error<RevoquerAppareilBody>("[]"), 0);
    EXPECT_EQ(length_error<CreatePosteInput>("[]"), 0);
    EXPECT_EQ(length_error<AccesCloudBody>("[]"), -1);
    EXPECT_EQ(length_error<AdminMotDePasseBody>("[]"), -1);
    // Position 5 must be present, though a null is accepted there; with seven elements given, the
    // error moves to 7.
    EXPECT_EQ(length_error<PendingOp>(R"(["i","c","t","e","o"])"), 5);
    EXPECT_EQ(length_error<PendingOp>(R"(["i","c","t","e","o",null,null])"), 7);
    // The fifth element may be null but not absent. The last two of the seven may be left off.
    EXPECT_EQ(length_error<CreateSaleInput>(R"([null,[],[],0])"), 4);
    EXPECT_EQ(length_error<CreateSaleInput>(R"([null,[],[],0,null])"), -1);
    EXPECT_EQ(length_error<CreateReturnInput>("[]"), 1);
    EXPECT_EQ(length_error<CreateQuoteInput>(R"([null,null,null,null,null,0])"), 6);
    // The same pair of rules in its smallest form: a missing second element is refused, a null one
    // is accepted.
    EXPECT_EQ(length_error<CloseSessionBody>("[1]"), 1);
    EXPECT_EQ(length_error<CloseSessionBody>("[1,null]"), -1);
    EXPECT_EQ(length_error<ValiderRemiseBody>(R"(["a"])"), -1);
    EXPECT_EQ(length_error<AddMovementInput>(R"(["Apport"])"), 1);
    EXPECT_EQ(length_error<CreateAccountInput>(R"(["t"])"), 2);
    EXPECT_EQ(length_error<UpdateAccountInput>(R"(["","t",null])"), 3);
    EXPECT_EQ(length_error<CreateTransferInput>(R"(["a","b",1])"), -1);
    EXPECT_EQ(length_error<ManualMovementInput>(R"(["a",1,"deposit"])"), 3);
    // Positions 2 to 4 may be left off but 5 may not, so a short array has to be padded with nulls
    // up to the sixth element.
    EXPECT_EQ(length_error<CreateExpenseInput>(R"(["l",1])"), 5);
    EXPECT_EQ(length_error<CreateExpenseInput>(R"(["l",1,null,null,null,null])"), -1);
    EXPECT_EQ(length_error<PayCreditBody>(R"([1])"), 1);
    EXPECT_EQ(length_error<PayCreditBody>(R"([1,""])"), -1);
    // The create record needs its first element, while the two update records that follow can go
    // without it and stop at 1.
    EXPECT_EQ(length_error<CreateClientInput>("[]"), 0);
    EXPECT_EQ(length_error<UpdateClientInput>("[]"), 1);
    EXPECT_EQ(length_error<UpdateSupplierInput>("[]"), 1);
    EXPECT_EQ(length_error<CreatePurchaseInput>(R"([null,null,null])"), 3);
    EXPECT_EQ(length_error<CreatePurchaseInput>(R"([null,null,null,[],null])"), 5);
    // The fifth element is given as null, so the error names the sixth, position 5.
    EXPECT_EQ(length_error<PurchaseItemInput>(R"([null,"n",null,1,null])"), 5);
    EXPECT_EQ(length_error<PurchaseItemInput>("[]"), 0);
    EXPECT_EQ(length_error<ReceptionBody>(R"([null])"), -1);
    EXPECT_EQ(length_error<UpdateAlertRuleInput>("[]"), 1);
    EXPECT_EQ(length_error<UpdateProductInput>("[]"), 1);
    EXPECT_EQ(length_error<UpdateProductInput>(R"(["","c"])"), 2);
    EXPECT_EQ(length_error<UnitInput>(R"(["u",1])"), 2);
    EXPECT_EQ(length_error<VariantInput>(R"(["v"])"), -1);
    EXPECT_EQ(length_error<PriceCell>(R"(["u","v"])"), 2);
    // Positions 0 and 1 may both be absent, so even an empty array is refused at 2.
    EXPECT_EQ(length_error<CellCodeInput>("[]"), 2);
    // The record's optional note is left off here without an error, unlike the optional elements
    // above that need a null.
    EXPECT_EQ(length_error<AjusterStockBody>("[3]"), -1);
    EXPECT_EQ(length_error<CreateInventorySessionInput>(R"(["t"])"), 1);
    EXPECT_EQ(length_error<SaveCountInput>(R"(["c"])"), 1);
    EXPECT_EQ(length_error<ActifBody>("[]"), 0);
}

TEST(ArrayForm, MessagesNameTheRecordAndItsSize) {
    // The body is 14 bytes long and the error is placed on its closing bracket, hence column 14.
    // The message gives the full size of 7, although five elements would have been enough.
    auto d = decode_json_body<CreateSaleInput>("application/json", R"([null,[],[],0])");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text,
              "Failed to deserialize the JSON body into the target type: invalid length 4, expected struct "
              "CreateSaleInput with 7 elements at line 1 column 14");
    auto one = decode_json_body<ActifBody>("application/json", "[\n]");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text,
              "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
              "ActifBody with 1 element at line 2 column 1");
}

}  // namespace
}  // namespace tarveno::records
