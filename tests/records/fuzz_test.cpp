// Random and mutated bodies fed to the decoder: it never crashes or hangs, and
// every refusal is one of the frame's answers. A decoded record written back
// decodes to the same record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace tarveno::records {
namespace {

// Starting texts for `mutate`: a sale as an object and again as an array, a product holding a
// variant in array form, a pushed batch with an extra key `x`, and plain nested JSON. Adjacent raw
// strings join into one seed, so the commas outside the literals are what separates two seeds.
const std::vector<std::string> kSeeds = {
    R"({"client_id":null,"items":[{"product_id":"p","product_code":"c","product_name":"n","variant":null,)"
    R"("unit_name":"kg","qty":1.5,"unit_price":2e3,"orig_price":null,"unit_factor":1}],)"
    R"("payments":[{"treasury_account_id":null,"mode_label":"Espèces","amount":3000}],"discount":0,)"
    R"("cash_session_id":"cs","idempotency_key":"k"})",
    R"([null,[["p","c","n",null,null,1,2,null]],[[null,"Espèces",2]],0,null,"k"])",
    R"({"code":"A","name":"Riz","price":1,"cost":0.5,"units":[{"name":"sac","factor":25,"price":10}],)"
    R"("variants":[["blanc",null,-1e-7,"x"]],"prices":[["sac","blanc",3]],"cell_codes":[{"barcode":"1"}]})",
    R"({"ops":[{"id":"1","commerce_id":"c","entity_type":"t","entity_id":"e","operation":"upsert",)"
    R"("payload":"{\"a\":[1,2,{}]}","origin_device":null,"created_at":"2026"}],"x":[[[{"y":"\u00e9\ud83d\ude00"}]]]})",
    R"({"a":[1,-2.5e10,true,false,null,"s"],"b":{"c":{}}})",
};

const char* const kTokens[] = {"{",       "}",     "[",    "]",       ",",         ":",
                               "\"",      "\\",    "null", "true",    "false",     "-",
                               "0",       "1e400", "1.",   "\"qty\"", "\"items\"", "\\u",
                               "\\ud800", "\n",    " ",    "\x01",    "\xff",      "18446744073709551616"};

std::string mutate(std::string s, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < rounds; ++k) {
        // `pos` may equal the length. That is a valid place to insert or cut, but there is no byte
        // there to overwrite or erase, hence the bounds tests in the first two cases.
        std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (op(rng)) {
            case 0:
                if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
                break;
            case 1:
                if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
                break;
            case 2:
                s.insert(pos, kTokens[rng() % std::size(kTokens)]);
                break;
            case 3:
                s.resize(pos);
                break;
            case 4: {
                if (s.empty()) break;
                std::size_t from = rng() % s.size();
                std::size_t len = 1 + rng() % 40;
                s.insert(pos, s.substr(from, len));
                break;
            }
            default:
                // Up to 300 openers in a row drive the nesting depth up, the input on which a
                // recursive reader could run out of stack.
                s.insert(pos, std::string(1 + rng() % 300, rng() % 2 ? '[' : '{'));
        }
    }
    return s;
}

std::string random_body(std::mt19937& rng) {
    std::string s;
    std::size_t n = rng() % 200;
    for (std::size_t k = 0; k < n; ++k) {
        if (rng() % 3 == 0) {
            s += kTokens[rng() % std::size(kTokens)];
        } else {
            s.push_back(static_cast<char>(rng() % 128));
        }
    }
    return s;
}

// Broken syntax answers 400 and JSON of the wrong shape answers 422. Status and prefix are tested
// as a pair, so a right prefix under the other status fails too.
void expect_frame_refusal(const Refusal& r, const std::string& body) {
    static const std::string parse = "Failed to parse the request body as JSON: ";
    static const std::string data = "Failed to deserialize the JSON body into the target type: ";
    bool ok = (r.status == 400 && r.text.starts_with(parse)) || (r.status == 422 && r.text.starts_with(data));
    EXPECT_TRUE(ok) << r.status << " " << r.text << "\nbody: " << body;
    EXPECT_NE(r.text.find(" at line "), std::string::npos) << r.text;
}

template <class R>
void check(const std::string& body) {
    auto d = decode_json_body<R>("application/json", body);
    if (!d) {
        expect_frame_refusal(d.error(), body);
        return;
    }
    // Records are compared rather than texts, because the body may use the array form, another key
    // order, or `2e3` where the encoder writes `2000.0`.
    std::string again = encode(*d);
    auto back = decode_json_body<R>("application/json", again);
    ASSERT_TRUE(back) << back.error().text << "\n" << again;
    EXPECT_EQ(*back, *d) << again;
}

TEST(Fuzz, RandomAndMutatedBodies) {
    // The fixed seed makes one build replay the same bodies: 1500 random ones and 4500 mutated
    // ones.
    std::mt19937 rng(20261212);
    for (int iteration = 0; iteration < 6000; ++iteration) {
        std::string body = iteration % 4 == 0 ? random_body(rng) : mutate(kSeeds[rng() % kSeeds.size()], rng);
        check<CreateSaleInput>(body);
        check<CreateProductInput>(body);
        check<SyncPushBody>(body);
        check<AjusterStockBody>(body);
        auto v = decode_json_value_body("application/json", body);
        if (!v) {
            expect_frame_refusal(v.error(), body);
        }
        auto cloud = decode_cloud_list<PendingOp>(body);
        if (!cloud) {
            EXPECT_NE(cloud.error().find(" at line "), std::string::npos);
        }
        // A failed ASSERT inside `check` leaves `check` but not this loop, so the loop itself has
        // to stop at the first failing body.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tarveno::records
