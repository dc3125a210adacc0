// Decoding and writing speed of the records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "records/records.hpp"

namespace {

using namespace tarveno::records;

// Times decode_json_body and encode_list on data built in memory before the loop, so that building
// the input stays out of the figures. The decoding benchmarks mark the run as failed when a body
// is refused, and DoNotOptimize keeps the compiler from dropping a result nobody reads. sale_body
// writes one sale either as positional arrays or as objects with named keys, and BM_DecodeSale500
// runs once for each form.
std::string sale_body(int lines, bool array_form) {
    std::string body = array_form ? "[\"cli-1\",[" : "{\"client_id\":\"cli-1\",\"items\":[";
    for (int k = 0; k < lines; ++k) {
        if (k) body += ',';
        std::string n = std::to_string(k);
        if (array_form) {
            body += "[\"prod-" + n + "\",\"A" + n + "\",\"Produit numéro " + n + "\",null,\"pièce\"," +
                    std::to_string(1 + k % 7) + ",12500.5,12500.5,1]";
        } else {
            body += "{\"product_id\":\"prod-" + n + "\",\"product_code\":\"A" + n +
                    "\",\"product_name\":\"Produit numéro " + n +
                    "\",\"variant\":null,\"unit_name\":\"pièce\",\"qty\":" + std::to_string(1 + k % 7) +
                    ",\"unit_price\":12500.5,\"orig_price\":12500.5,\"unit_factor\":1}";
        }
    }
    if (array_form) {
        body += "],[[null,\"Espèces\",1000000]],0,\"cs-1\",\"idem-1\"]";
    } else {
        body +=
            "],\"payments\":[{\"treasury_account_id\":null,\"mode_label\":\"Espèces\",\"amount\":1000000}],"
            "\"discount\":0,\"cash_session_id\":\"cs-1\",\"idempotency_key\":\"idem-1\"}";
    }
    return body;
}

void BM_DecodeSale500(benchmark::State& state) {
    const bool array_form = state.range(0) != 0;
    const std::string body = sale_body(500, array_form);
    for (auto _ : state) {
        auto sale = decode_json_body<CreateSaleInput>("application/json", body);
        // The line count is checked too, since a decoder that dropped lines would look fast.
        if (!sale || sale->items.size() != 500) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(sale);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.SetLabel(array_form ? "array form" : "object form");
}
BENCHMARK(BM_DecodeSale500)->Arg(0)->Arg(1);

void BM_SkipDeepUnknown(benchmark::State& state) {
    // 1 << 20 is 1,048,576, so the value of "x" is over a million arrays deep and about 2 MiB
    // long. It comes before "email", so the decoder must get past all of it to reach the field it
    // wants.
    const std::string body =
        "{\"x\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + ",\"email\":\"a\"}";
    for (auto _ : state) {
        auto r = decode_json_body<AdminEmailBody>("application/json", body);
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SkipDeepUnknown);

void BM_DecodeProduct(benchmark::State& state) {
    std::string body = R"({"code":"A001","name":"Riz","price":250000,"cost":200000,"units":[)";
    for (int k = 0; k < 10; ++k) {
        if (k) body += ',';
        body += R"({"name":"u)" + std::to_string(k) +
                R"(","factor":25,"price":250000,"barcode":"1234567890123"})";
    }
    body += R"(],"variants":[)";
    for (int k = 0; k < 20; ++k) {
        if (k) body += ',';
        // Variants are arrays while the units above are objects, so one body exercises both forms.
        body += R"(["v)" + std::to_string(k) + R"(",4,null,null])";
    }
    body += "]}";
    for (auto _ : state) {
        auto p = decode_json_body<CreateProductInput>("application/json", body);
        if (!p) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DecodeProduct);

void BM_EncodeQuoteList1000(benchmark::State& state) {
    std::vector<QuoteSummary> list;
    for (int k = 0; k < 1000; ++k) {
        // The values are matched to the fields by position, so their order must follow the
        // struct's. The amount keeps its .5 for every k, so a fraction is written each time.
        list.push_back({"q-" + std::to_string(k), "DEV-" + std::to_string(k), "Client " + std::to_string(k),
                        std::nullopt, "Awa", "envoye", "GNF", 1234567.5 + k, "2026-12-12T08:30:00.125+00:00",
                        "2027-01-01"});
    }
    // The size is known only after encoding. Each pass encodes the same list, so the last size
    // holds for all of them.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = encode_list(list);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeQuoteList1000);

void BM_EncodeSaleList1000(benchmark::State& state) {
    std::vector<SaleOutput> list;
    for (int k = 0; k < 1000; ++k) {
        // 1500.25 * k mixes fractions and whole numbers: k = 1 gives 1500.25, k = 4 gives 6001.
        list.push_back({"s-" + std::to_string(k), "VTE-" + std::to_string(k), std::nullopt, std::nullopt,
                        "acc", "Awa", "Payée", 1500.25 * k, 0, 1500.25 * k, 1500.25 * k, 0,
                        "2026-12-12T08:30:00+00:00", "Espèces, Orange Money", 0});
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = encode_list(list);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSaleList1000);

}  // namespace
