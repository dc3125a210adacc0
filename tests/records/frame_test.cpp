// The decoding frame: refusal statuses and texts, paths and positions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/json.hpp"
#include "records/records.hpp"

namespace tarveno::records {
namespace {

constexpr const char* kJson = "application/json";
// The two prefixes go with the two statuses in this file: a body that is not valid JSON gives 400
// with this one, and valid JSON of the wrong shape gives 422 with the next.
const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";

// Returns the refusal so that callers can compare its status and text. If the body decodes after
// all, the failure is recorded here and a stand-alone Refusal with status 0 comes back, which
// matches no expected status.
template <class R>
Refusal refusal_of(std::string_view body, std::string_view ct = kJson) {
    auto d = decode_json_body<R>(ct, body);
    EXPECT_FALSE(d.has_value()) << body;
    return d ? Refusal{0, "decoded"} : d.error();
}

// Turns a place in the body into the column of an error message. find counts from 0 and columns
// from 1, so extra is the position within the needle: 1 for its first byte, 3 for its third. The
// first match is used, so the needle must not occur earlier, and the body must be a single line. A
// needle that is absent gives npos, which wraps round to a small wrong column.
std::string col(const std::string& body, const std::string& needle, std::size_t extra) {
    return std::to_string(body.find(needle) + extra);
}

// Case does not matter in the media type, and a subtype ending in +json is accepted if something
// stands before the plus. A parameter without a value or a stray control byte makes the whole
// header invalid.
TEST(Frame, ContentType) {
    struct Case {
        const char* ct;
        bool ok;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/problem+json; charset=\"utf-8\"", true},
        {"text/plain", false},
        {"", false},
        {"application/jsonx", false},
        {"application/+json", false},
        {"application", false},
        {"application/json; charset", false},
        {"application/json\x01", false},
    };
    for (const auto& c : cases) {
        // The body is valid for this record, so the header alone decides each case.
        auto d = decode_json_body<AdminEmailBody>(c.ct, R"({"email":"a@b.c"})");
        EXPECT_EQ(d.has_value(), c.ok) << c.ct;
        if (!c.ok) {
            // Status and text are compared together, and the text is the same for a wrong type, a
            // malformed one and an empty one.
            EXPECT_EQ(d.error(), (Refusal{415, "Expected request with `Content-Type: application/json`"}));
        }
    }
    // 415 comes first, whatever the body holds.
    EXPECT_EQ(refusal_of<AdminEmailBody>("", "text/plain").status, 415);
}

// One refused body with the exact answer expected; the name is printed when a check fails.
struct RefusalCase {
    const char* name;
    std::string body;
    int status;
    std::string text;
};

// A record with a single text field keeps each rule apart from the others. The number cases sit on
// the edges of the 64-bit ranges: 18446744073709551615 is still an integer, one more becomes a
// floating point value, and the same happens one below -9223372036854775808.
TEST(Frame, RefusalsOfAdminEmailBody) {
    // The column is the count of bytes read on the line when the error is raised. For
    // {"email":null} the null ends at byte 13, so the error says 13. An array or object in the
    // same place is refused before its bracket is read, which gives 9, the colon. An empty body
    // has read nothing, hence column 0.
    const RefusalCase cases[] = {
        {"empty body", "", 400, kParse + "EOF while parsing a value at line 1 column 0"},
        {"blank body", "  \n ", 400, kParse + "EOF while parsing a value at line 2 column 1"},
        {"empty object", "{}", 422, kData + "missing field `email` at line 1 column 2"},
        {"key case", R"({"Email":"a"})", 422, kData + "missing field `email` at line 1 column 13"},
        {"null", R"({"email":null})", 422,
         kData + "email: invalid type: null, expected a string at line 1 column 13"},
        {"integer", R"({"email": 2})", 422,
         kData + "email: invalid type: integer `2`, expected a string at line 1 column 11"},
        {"negative", R"({"email":-2})", 422,
         kData + "email: invalid type: integer `-2`, expected a string at line 1 column 11"},
        {"float", R"({"email":2.5})", 422,
         kData + "email: invalid type: floating point `2.5`, expected a string at line 1 column 12"},
        {"whole float", R"({"email":1.0})", 422,
         kData + "email: invalid type: floating point `1.0`, expected a string at line 1 column 12"},
        {"exponent", R"({"email":1e100})", 422,
         kData + "email: invalid type: floating point `1e100`, expected a string at line 1 column 14"},
        {"above u64", R"({"email":18446744073709551616})", 422,
         kData + "email: invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 "
                 "column 29"},
        {"u64 max", R"({"email":18446744073709551615})", 422,
         kData +
             "email: invalid type: integer `18446744073709551615`, expected a string at line 1 column 29"},
        {"i64 min", R"({"email":-9223372036854775808})", 422,
         kData +
             "email: invalid type: integer `-9223372036854775808`, expected a string at line 1 column 29"},
        {"below i64", R"({"email":-9223372036854775809})", 422,
         kData + "email: invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 "
                 "column 29"},
        {"boolean", R"({"email":true})", 422,
         kData + "email: invalid type: boolean `true`, expected a string at line 1 column 13"},
        {"array", R"({"email":[1]})", 422,
         kData + "email: invalid type: sequence, expected a string at line 1 column 9"},
        {"object", R"({"email":{}})", 422,
         kData + "email: invalid type: map, expected a string at line 1 column 9"},
        {"duplicate", R"({"email":"a","email":"a"})", 422,
         kData + "duplicate field `email` at line 1 column 20"},
        {"duplicate before syntax error", R"({"email":"a","email" x)", 422,
         kData + "duplicate field `email` at line 1 column 21"},
        {"top-level string", R"("a")", 422,
         kData + "invalid type: string \"a\", expected struct AdminEmailBody at line 1 column 3"},
        {"top-level null", "null", 422,
         kData + "invalid type: null, expected struct AdminEmailBody at line 1 column 4"},
        {"short array", "[]", 422,
         kData + "invalid length 0, expected struct AdminEmailBody with 1 element at line 1 column 2"},
        {"long array", R"(["a","b"])", 400, kParse + "trailing characters at line 1 column 6"},
        {"array trailing comma", R"(["a",])", 400, kParse + "trailing comma at line 1 column 6"},
        {"object trailing comma", R"({"email":"a",})", 400, kParse + "trailing comma at line 1 column 14"},
        {"missing colon", "{\"email\":\"a\",\n  \"x\" 1}", 400,
         kParse + "x: expected `:` at line 2 column 7"},
        {"missing comma", R"({"email":"a" "x":1})", 400, kParse + "expected `,` or `}` at line 1 column 14"},
        {"key not a string", R"({1:2})", 400, kParse + "key must be a string at line 1 column 2"},
        {"cut in object", R"({"email":"a")", 400, kParse + "EOF while parsing an object at line 1 column 12"},
        {"cut in string", R"({"email":"a)", 400,
         kParse + "email: EOF while parsing a string at line 1 column 11"},
        {"bad ident", R"({"x":nul})", 400, kParse + "x: expected ident at line 1 column 9"},
        {"bad value", R"({"x":})", 400, kParse + "x: expected value at line 1 column 6"},
        {"leading zero", R"({"x":01})", 400, kParse + "x: invalid number at line 1 column 7"},
        {"lone minus", R"({"x":-})", 400, kParse + "x: invalid number at line 1 column 7"},
        {"point without digits", R"({"email":1.})", 400,
         kParse + "email: invalid number at line 1 column 12"},
        {"number out of range", R"({"email":1e400})", 400,
         kParse + "email: number out of range at line 1 column 14"},
        {"bad escape", R"({"email":"\q"})", 400, kParse + "email: invalid escape at line 1 column 12"},
        {"control character", "{\"email\":\"a\tb\"}", 400,
         kParse +
             "email: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"lone surrogate", R"({"email":"\ud800x"})", 400,
         kParse + "email: unexpected end of hex escape at line 1 column 17"},
        {"trailing surrogate", R"({"email":"\udc00"})", 400,
         kParse + "email: lone leading surrogate in hex escape at line 1 column 16"},
        {"invalid utf-8", "{\"email\":\"\xff\"}", 400,
         kParse + "email: invalid unicode code point at line 1 column 12"},
        {"bad key escape", R"({"a\q":1})", 400, kParse + "invalid escape at line 1 column 5"},
        {"bad unknown value", R"({"zz":[1,}])", 400, kParse + "zz: expected value at line 1 column 10"},
    };
    // The first error met wins. A repeated key is refused as soon as it is read, so
    // {"email":"a","email" x gives 422 for the duplicate and the broken rest is not reached.
    // Faults inside a value carry the path of their key, even an unknown one such as x, while
    // faults between top-level members carry no path.
    for (const auto& c : cases) {
        auto r = refusal_of<AdminEmailBody>(c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
    }
}

TEST(Frame, StringTextsInTypeErrors) {
    // The offending text is quoted in the message. Column 19 is the closing quote, since the value
    // has been read in full by then.
    auto r = refusal_of<OpenSessionInput>(R"({"initial_fund":"3"})");
    EXPECT_EQ(r.text, kData + "initial_fund: invalid type: string \"3\", expected f64 at line 1 column 19");
    r = refusal_of<OpenSessionInput>(R"({"initial_fund":"a\"b\\c\td\u0000e\u0007\u00e9"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.text.find(R"(string "a\"b\\c\td\0e\u{7}é", expected f64)"), std::string::npos) << r.text;
}

TEST(Frame, UnknownKeysAndOrder) {
    // Keys are matched with their case, so Email is an unknown key and its number 3 raises no type
    // error. The nested values of x are skipped without affecting the record.
    auto d = decode_json_body<AdminEmailBody>(
        kJson, R"({"x":[1,{"y":[[],{}]},"s\n\u00e9"],"email":"a@b.c","x":null,"Email":3})");
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->email, "a@b.c");
    // Escaped key equal to a known key is that key.
    d = decode_json_body<AdminEmailBody>(kJson, R"({"\u0065mail":"e"})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->email, "e");
    // Text after the value is not read.
    d = decode_json_body<AdminEmailBody>(kJson, "{\"email\":\"a\"} trailing {[\n");
    // This holds for request bodies; the cloud decoders tested below refuse text after the value.
    ASSERT_TRUE(d);
    // Keys in any order give the same record.
    auto a = decode_json_body<SetSettingInput>(kJson, R"({"key":"k","value":"60"})");
    auto b = decode_json_body<SetSettingInput>(kJson, R"({"value":"60","key":"k"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(Frame, PresenceKinds) {
    // Optional: absent and null give none; null then repeated is a duplicate.
    auto a = decode_json_body<AjusterStockBody>(kJson, R"({"qty":3,"note":null})");
    ASSERT_TRUE(a);
    // An integer in the body is accepted for a floating point field.
    EXPECT_EQ(a->qty, 3.0);
    EXPECT_FALSE(a->note);
    // The first note was null, yet it counts as given. Column 27 is the end of the second key,
    // before its value is read.
    EXPECT_EQ(refusal_of<AjusterStockBody>(R"({"qty":3,"note":null,"note":"x"})").text,
              kData + "duplicate field `note` at line 1 column 27");
    // Default: absent keeps the default, null is refused.
    auto s = decode_json_body<CreateInventorySessionInput>(kJson, R"({"title":"t","scope":"all"})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->blind_count);
    // Being allowed to leave a field out does not make null a value for it: blind_count must be a
    // boolean when the key is present.
    EXPECT_EQ(
        refusal_of<CreateInventorySessionInput>(R"({"title":"t","scope":"all","blind_count":null})").text,
        kData + "blind_count: invalid type: null, expected a boolean at line 1 column 45");
    // A missing field can be known only at the closing brace, which is byte 13 here.
    EXPECT_EQ(refusal_of<CreateInventorySessionInput>(R"({"title":"t"})").text,
              kData + "missing field `scope` at line 1 column 13");
    // The first missing required field in declared order is reported.
    EXPECT_EQ(refusal_of<UpdateAlertRuleInput>("{}").text,
              kData + "missing field `severity` at line 1 column 2");
    // Only the required fields are given. suivi_stock must then be true, so a default is not
    // simply the zero value of its type.
    auto p = decode_json_body<CreateProductInput>(kJson, R"({"code":"c","name":"n","price":1,"cost":0.5})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->suivi_stock);
    EXPECT_TRUE(p->units.empty());
    // The array form: a default or tail-optional element may be left off, an optional one must stand.
    auto e = refusal_of<EcheanceBody>("[]");
    EXPECT_EQ(e.text,
              kData + "invalid length 0, expected struct EcheanceBody with 1 element at line 1 column 2");
    // The null fills the place that the empty array lacked, and the result is the same as an
    // absent date.
    auto e2 = decode_json_body<EcheanceBody>(kJson, "[null]");
    ASSERT_TRUE(e2);
    EXPECT_FALSE(e2->due_date);
    // The object form may omit the key, whereas the array form needs the null; the two forms
    // differ for this same field.
    EXPECT_TRUE(decode_json_body<EcheanceBody>(kJson, "{}"));
    // Elements 0 and 1 may be left off, so the error names 2 even though the array is empty.
    EXPECT_EQ(refusal_of<LocalLoginBody>("[]").text,
              kData + "invalid length 2, expected struct LocalLoginBody with 5 elements at line 1 column 2");
    EXPECT_EQ(
        refusal_of<UpdateAccountInput>("[]").text,
        kData + "invalid length 1, expected struct UpdateAccountInput with 6 elements at line 1 column 2");
    // Five elements fill positions 0 to 4. Position 5 has a default and is passed over, so the
    // missing one is 6.
    EXPECT_EQ(
        refusal_of<CreateQuoteInput>(R"([null,null,null,null,null])").text,
        kData + "invalid length 6, expected struct CreateQuoteInput with 7 elements at line 1 column 26");
    // The same position 5 refuses a written null, because a default stands in for absence and not
    // for null. In the array form the path is the index, [5].
    EXPECT_EQ(refusal_of<CreateQuoteInput>(R"([null,null,null,null,null,null,[]])").text,
              kData + "[5]: invalid type: null, expected f64 at line 1 column 30");
    EXPECT_EQ(refusal_of<CreateProductInput>(R"(["c","n",1,2,null])").text,
              kData + "[4]: invalid type: null, expected a boolean at line 1 column 17");
    EXPECT_EQ(refusal_of<MembrePermBody>(R"(["voir_ventes"])").text,
              kData + "invalid length 1, expected struct MembrePermBody with 2 elements at line 1 column 15");
    // Both empty forms must give the same record of defaults: an empty text for one type and an
    // empty list for the other.
    for (const char* body : {"[]", "{}"}) {
        auto r = decode_json_body<RenvoyerConfirmationBody>(kJson, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->email, "");
        auto ops = decode_json_body<SyncPushBody>(kJson, body);
        ASSERT_TRUE(ops);
        EXPECT_TRUE(ops->ops.empty());
    }
    // One element too many is treated as broken JSON, hence 400, whereas one too few is a 422.
    EXPECT_EQ(refusal_of<AdminMotDePasseBody>(R"(["a","b"])").status, 400);
    // The array stops before the fifth element, so suivi_stock takes its default of true, as in
    // the object form.
    auto four = decode_json_body<CreateProductInput>(kJson, R"(["c","n",1,2])");
    ASSERT_TRUE(four);
    EXPECT_TRUE(four->suivi_stock);
    // The record takes eighteen elements, so the final null is the nineteenth.
    std::string nineteen =
        R"(["c","n",1,2,true,null,null,null,null,null,null,null,null,null,[],[],[],[],null])";
    // The needle starts at the last empty list. Its bytes 1 to 3 are the two brackets and the
    // comma, so 4 is the first byte of the extra element, where the error is placed.
    EXPECT_EQ(refusal_of<CreateProductInput>(nineteen).text,
              kParse + "trailing characters at line 1 column " + col(nineteen, "[],null]", 4));
}

TEST(Frame, NestedPaths) {
    // The first item is correct and the second has a text for qty, so the path has to show the
    // right index.
    std::string body =
        R"({"items":[{"product_id":"p","product_code":"c","product_name":"n","variant":null,"unit_name":null,)"
        R"("qty":1,"unit_price":1,"orig_price":null},{"product_id":"p","product_code":"c","product_name":"n",)"
        R"("variant":null,"unit_name":null,"qty":"2","unit_price":1,"orig_price":null}],"payments":[],"discount":0})";
    // Indexes count from 0, so the second item is items[1]. The needle includes both quotes, and
    // its third byte is the closing one.
    EXPECT_EQ(refusal_of<CreateSaleInput>(body).text,
              kData + "items[1].qty: invalid type: string \"2\", expected f64 at line 1 column " +
                  col(body, "\"2\"", 3));

    // Both the sale and its item are arrays here. The item has seven elements and position 7 may
    // not be absent.
    std::string arr = R"([null,[["p","c","n",null,null,1,1]],[],0,null])";
    // With no keys to name, the path is made of positions: element 1 of the sale, then item 0. The
    // second byte of the needle is the bracket that closes the item.
    EXPECT_EQ(
        refusal_of<CreateSaleInput>(arr).text,
        kData + "[1][0]: invalid length 7, expected struct SaleItemInput with 9 elements at line 1 column " +
            col(arr, "1]]", 2));
    // The item has ten elements where nine fit. The fault is in the item, so the message has the
    // path items[0] and the column of the 5.
    std::string ten = R"({"items":[["p","c","n",null,null,1,1,null,1,5]],"payments":[],"discount":0})";
    auto r = refusal_of<CreateSaleInput>(ten);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.text, kParse + "items[0]: trailing characters at line 1 column " + col(ten, "5]]", 1));
    // An object may hold items in array form, and exactly nine elements are accepted.
    std::string nine = R"({"items":[["p","c","n",null,null,1,1,null,1]],"payments":[],"discount":0})";
    EXPECT_TRUE(decode_json_body<CreateSaleInput>(kJson, nine));

    // The error is placed at the brace that closes the operation, byte 18, and not at the end of
    // the body.
    EXPECT_EQ(refusal_of<SyncPushBody>(R"({"ops":[{"id":"x"}]})").text,
              kData + "ops[0]: missing field `commerce_id` at line 1 column 18");
    EXPECT_EQ(refusal_of<SyncPushBody>(R"({"ops":null})").text,
              kData + "ops: invalid type: null, expected a sequence at line 1 column 11");
    EXPECT_EQ(refusal_of<SyncPushBody>(R"({"ops":{}})").text,
              kData + "ops: invalid type: map, expected a sequence at line 1 column 7");
    // The fault lies where the next member of the nested object should begin, so no key is known
    // yet and the path ends in a question mark.
    EXPECT_EQ(refusal_of<SyncPushBody>("{\"ops\":[{\"id\":\"x\" \"y\"}]}").text,
              kParse + "ops[0].?: expected `,` or `}` at line 1 column 19");
    // The same kind of fault at the top level has no path at all.
    EXPECT_EQ(refusal_of<SyncPushBody>(R"({"ops":[] )").text,
              kParse + "EOF while parsing an object at line 1 column 10");
    // The path restarts for the second list: the empty items before it leave no trace in
    // payments[0].
    EXPECT_EQ(refusal_of<CreateSaleInput>(R"({"items":[], "payments":[{"amount":1}]})").text,
              kData + "payments[0]: missing field `mode_label` at line 1 column 37");
}

TEST(Frame, DeepNesting) {
    // Unknown keys' values are skipped at any depth.
    std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"email":"a"})";
    // A skipper that called itself for each bracket would need 100000 nested calls here. The email
    // after the deep value must still be found.
    auto ok = decode_json_body<AdminEmailBody>(kJson, deep);
    ASSERT_TRUE(ok);
    // 2 MiB of open brackets: refused, neither crash nor stack exhaustion.
    std::string open = R"({"x":)" + std::string(2 * 1024 * 1024, '[');
    auto r = refusal_of<AdminEmailBody>(open);
    EXPECT_EQ(r.status, 400);
    // The text is one line and ends inside the value of x, so the column equals the size of the
    // whole body.
    EXPECT_EQ(r.text, kParse + "x: EOF while parsing a list at line 1 column " + std::to_string(open.size()));
    // Decoded values nest at most 127 deep.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit applies to values that are kept, in contrast to the skipped ones above. 127 levels
    // are the last depth accepted.
    auto v = decode_json_value_body(kJson, nested(127));
    EXPECT_TRUE(v);
    auto bad = decode_json_value_body(kJson, nested(128));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    // The error is placed on the 128th bracket, the first one too deep. Just the end of the text
    // is compared, which leaves out whatever stands before it.
    EXPECT_TRUE(bad.error().text.ends_with("recursion limit exceeded at line 1 column 128"))
        << bad.error().text;
    // The brackets stand for the record, its list of operations and the first operation, so the
    // fourth already stands where a text is needed.
    auto bad_records = refusal_of<SyncPushBody>(std::string(200, '['));
    EXPECT_EQ(bad_records.status, 422);  // an array where a text is expected, far before the limit
}

TEST(Frame, AnyJsonValue) {
    // The key b is given twice on purpose. A free JSON value has no duplicate error: the later one
    // replaces the first.
    auto v = decode_json_value_body(kJson,
                                    R"({"b":1,"a":[1.5,-2,18446744073709551615,"x",null,true],"b":{"z":0}})");
    ASSERT_TRUE(v);
    // The dump has a before b because the keys are sorted. The largest unsigned 64-bit number
    // comes back with all its digits, which a double could not hold.
    EXPECT_EQ(tarveno::dump_json(*v), R"({"a":[1.5,-2,18446744073709551615,"x",null,true],"b":{"z":0}})");
    // -2 must stay an integer and not turn into a floating point value.
    EXPECT_TRUE((*v)["a"][1].is_number_integer());
    // As for records, text after the value is ignored in a request body.
    auto arr = decode_json_value_body(kJson, "[1] tail");
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->is_array());
    auto bad = decode_json_value_body(kJson, R"({"a":{"b":[1,2,}]}})");
    ASSERT_FALSE(bad);
    // Paths are built for free values too: two elements of b were read, so the fault is at index
    // 2.
    EXPECT_EQ(bad.error().text, kParse + "a.b[2]: expected value at line 1 column 16");
}

TEST(Frame, CloudAnswers) {
    // A blank after the closing bracket is allowed, and the second row decodes without the role
    // key.
    auto rows = decode_cloud_list<MemberRow>(R"([{"commerce_id":"c1","role":"x"},{"commerce_id":"c2"}] )");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[1].commerce_id, "c2");
    // Any text other than blanks after the list is refused. The x is byte 23 of the body.
    auto trailing = decode_cloud_list<MemberRow>(R"([{"commerce_id":"c"}] x)");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 23");
    auto missing = decode_cloud_list<MemberRow>(R"([{"commerce_id":"c"},{}])");
    ASSERT_FALSE(missing);
    // Errors of the cloud decoders are plain texts: they have no status and no prefix, and the row
    // that failed is not named. The column still points to it, at the brace that closes the second
    // row.
    EXPECT_EQ(missing.error(), "missing field `commerce_id` at line 1 column 23");
    // payload is a text that itself holds JSON. It must stay the two characters {} and not be
    // decoded into an object. The unknown key extra is skipped and the null time is accepted.
    auto ops = decode_cloud_list<RawOp>(
        R"([{"id":"1","commerce_id":"c","entity_type":"sale","entity_id":"s","operation":"upsert",)"
        R"("payload":"{}","created_at":"t","server_received_at":null,"extra":[1]}])");
    ASSERT_TRUE(ops) << ops.error();
    EXPECT_EQ((*ops)[0].payload, "{}");
    // origin_device is absent from the row and comes out empty.
    EXPECT_FALSE((*ops)[0].origin_device);
    auto factors = decode_cloud<MfaFactor>(R"({"id":"f","status":"verified"})");
    ASSERT_TRUE(factors);
    // An absent factor_type gives an empty text and not an error.
    EXPECT_EQ(factors->factor_type, "");
    // This body has no id and a null status; the check is that it is refused, whatever the reason
    // given.
    EXPECT_FALSE(decode_cloud<MfaFactor>(R"({"status":null})"));
    auto value = decode_cloud_value("[1,{\"a\":2}]\n");
    ASSERT_TRUE(value);
    // A line break after the value was accepted just above, but a second value is not.
    EXPECT_FALSE(decode_cloud_value("[1] 2"));
}

TEST(Query, Decoding) {
    // A request without a query string still decodes, and its fields stay empty.
    auto q = decode_query<ListQuery>(std::nullopt);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->limit);
    // %2B50 decodes to +50, and the sign is accepted. Empty pairs and unknown keys are passed
    // over, LIMIT is unknown because case matters, and an unknown key such as other may be
    // repeated.
    q = decode_query<ListQuery>("from=2026-01-01&to=&limit=%2B50&offset=-3&LIMIT=x&&other=1&other=2");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->from, "2026-01-01");
    // A key with nothing after the equals sign gives an empty text, which differs from an absent
    // key.
    EXPECT_EQ(q->to, "");
    EXPECT_EQ(q->limit, 50);
    EXPECT_EQ(q->offset, -3);
    // A plus reads as a blank, and %C3%A9 is the UTF-8 form of é. %zz is not a valid escape and
    // stays as written.
    auto s = decode_query<SearchQuery>("q=caf%C3%A9+noir%zz");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->q, "café noir%zz");
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
    // query is not refused.
    auto bad_utf8 = decode_query<SearchQuery>("q=a%FFb");
    ASSERT_TRUE(bad_utf8);
    // The expected text is split in two because b is a hex digit: joined, it would be read as part
    // of the \xBD escape.
    EXPECT_EQ(bad_utf8->q,
              "a\xEF\xBF\xBD"
              "b");
    // E2 82 is the start of a three-byte character that the x cuts short, and gives one
    // replacement. ED A0 80 would encode a surrogate, which UTF-8 forbids, and gives three, one
    // for each byte.
    auto cut = decode_query<SearchQuery>("q=%E2%82x%C3%A9%ED%A0%80");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->q, "\xEF\xBF\xBDx\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

    const std::string prefix = "Failed to deserialize query string: ";
    struct Case {
        const char* query;
        const char* message;
    };
    // The two long numbers lie one step outside the signed 64-bit range on either side. A key
    // without an equals sign is read as an empty value, so limit and limit= give the same message.
    const Case cases[] = {
        {"limit=", "cannot parse integer from empty string"},
        {"limit", "cannot parse integer from empty string"},
        {"limit=abc", "invalid digit found in string"},
        {"limit=1.5", "invalid digit found in string"},
        {"limit=+5", "invalid digit found in string"},  // "+" reads as a blank
        {"limit=-", "invalid digit found in string"},
        {"limit=9223372036854775808", "number too large to fit in target type"},
        {"limit=-9223372036854775809", "number too small to fit in target type"},
        {"limit=1&limit=1", "duplicate field `limit`"},
        {"from=a&from=b", "duplicate field `from`"},
    };
    for (const auto& c : cases) {
        auto r = decode_query<ListQuery>(c.query);
        ASSERT_FALSE(r) << c.query;
        // Unlike a refused body, a bad query gives 400 even when just the type of a value is
        // wrong.
        EXPECT_EQ(r.error(), (Refusal{400, prefix + c.message})) << c.query;
    }
    // n is unsigned, so the largest 64-bit value fits here although it would be too large for
    // limit.
    auto n = decode_query<LongueurQuery>("n=18446744073709551615&longueur=8");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->n, 18446744073709551615ULL);
    // For an unsigned field the minus is itself an invalid digit, so the message is not "too
    // small".
    EXPECT_EQ(decode_query<LongueurQuery>("n=-1").error().text, prefix + "invalid digit found in string");
    EXPECT_EQ(decode_query<LongueurQuery>("n=18446744073709551616").error().text,
              prefix + "number too large to fit in target type");
    EXPECT_EQ(decode_query<CommerceIdQuery>("commerce_id=a&commerce_id=b").error().text,
              prefix + "duplicate field `commerce_id`");
    // %2D is the minus sign: escapes are decoded before the number is read, so offset becomes -2.
    auto audit = decode_query<AuditQuery>("action=vente&offset=%2D2");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->offset, -2);
}

}  // namespace
}  // namespace tarveno::records
