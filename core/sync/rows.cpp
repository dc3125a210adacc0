// The column lists, one table each. An entry gives its payload key, its
// column, its kind and, where it is not in every part, the parts it takes
// part in (core/sync/columns.hpp); a row's SELECT keeps the list's order.
#include "core/sync/rows.hpp"

#include <array>

#include "core/sync/balance_rows.hpp"

namespace tarveno::sync::rows {

namespace {
// ?1 is the row's id and ?2 the commerce, so an id that exists in another commerce matches
// nothing. Shapes with another condition may take ?1 alone, often a parent's id: the number of
// values to bind depends on the shape and must change with its text.
constexpr const char* kOfCommerce = "id=?1 AND commerce_id=?2";
// The row's id: the capture writes the id it was given, the applier binds it itself.
constexpr Column kId = supplied("id");
// A child row's own id: read from the row, bound by the applier itself.
constexpr Column kChildId = text("id").only(kCaptured);
}  // namespace

// A product record carries the row and three child lists. The product's own stock is left out of
// captures and of pulled edits: with 7 here, an edit from elsewhere leaves 7, and stock_level() is
// the shape that overwrites it. A NULL suivi_stock in the row and an absent key in a record both
// end up as 1, so the two ways of having no value agree.
const RowShape& product() {
    // Built once, on the first call, and C++ makes concurrent first calls wait for it. The child
    // shapes are built during that call, so a child must never refer back to its parent:
    // re-entering an initialisation in progress is undefined behaviour.
    static const RowShape shape("products", kOfCommerce,
                                {
                                    kId,
                                    text("code"),
                                    text("name"),
                                    opt_text("category_id"),
                                    opt_text("supplier_id"),
                                    text("base_unit"),
                                    number("stock_min"),
                                    opt_number("stock_max"),
                                    number("cost"),
                                    number("price"),
                                    integer("active").missing(1),
                                    opt_text("photo_path"),
                                    opt_text("price_matrix"),
                                    opt_text("barcode"),
                                    text("updated_at"),
                                    integer("suivi_stock").selected_as("COALESCE(suivi_stock,1)").missing(1),
                                    // Written once, when a pulled product is new here (a record of an older
                                    // version could carry it).
                                    number("stock").only(kInserted),
                                    // The updated_at that the editing client read (null when none).
                                    supplied("base_updated_at", Kind::OptText),
                                    child_rows("units", product_unit()),
                                    child_rows("variants", product_variant()),
                                    child_rows("cell_codes", product_cell_code()),
                                });
    return shape;
}

// The condition names the parent product alone, so the commerce has to be settled on the product's
// row before its units are read. A record without a factor gets 1 rather than 0.
const RowShape& product_unit() {
    static const RowShape shape("product_units", "product_id=?1",
                                {
                                    kChildId,
                                    text("name"),
                                    number("factor").missing(1),
                                    number("price"),
                                    opt_text("ref_unit_id"),
                                    opt_text("barcode"),
                                    integer("sort_order"),
                                });
    return shape;
}

// Stock is captured and is written for a new variant, but is absent from the update part. With 7
// here and 5 in a pulled record, an existing variant keeps 7, while a variant not yet known starts
// at 5. The entry is optional, so a variant without a stock of its own stays null and is not
// turned into 0.
const RowShape& product_variant() {
    static const RowShape shape("product_variants", "product_id=?1",
                                {
                                    kChildId,
                                    text("value"),
                                    // A pulled edit never overwrites the stock kept here.
                                    opt_number("stock").only(kCaptured | kInserted),
                                    opt_number("price"),
                                    opt_text("barcode"),
                                    integer("sort_order"),
                                });
    return shape;
}

// The payload keys differ from the columns: "unit" is stored in unit_name and "variant" in
// variant_value. The keys are what other installations read, so a renamed column should change
// from() and leave the key alone.
const RowShape& product_cell_code() {
    static const RowShape shape("product_cell_codes", "product_id=?1",
                                {
                                    kChildId,
                                    text("unit").from("unit_name"),
                                    text("variant").from("variant_value"),
                                    text("barcode"),
                                });
    return shape;
}

// updated_at is read from the row, unlike in commerce() and quote(), where the capture supplies
// it. The edit must therefore have stored its new time before the row is captured, or the record
// carries the old one.
const RowShape& category() {
    static const RowShape shape("categories", kOfCommerce,
                                {
                                    kId,
                                    text("name"),
                                    integer("sort_order"),
                                    text("updated_at"),
                                });
    return shape;
}

// A second, narrow shape over the products table, whose payload holds the quantities and nothing
// else of the product. The stock has no insert part and the list has no name or code, so such a
// record can correct a known product but not create one. With 7 here and a baseline of 12, the row
// ends at 12, where a product() record would have left 7.
const RowShape& stock_level() {
    static const RowShape shape("products", kOfCommerce,
                                {
                                    kId,
                                    // The baseline overwrites the stock kept here.
                                    number("stock").only(kCaptured | kUpdated),
                                    child_rows("variants", variant_stock()),
                                });
    return shape;
}

// Variants with a NULL stock are filtered out, which is why the stock can be a plain number here
// and is optional in product_variant(). Dropping the filter would let a NULL reach a column
// declared as always present. There is no id entry: a variant is found by its value within the
// product, so that value has to identify it there.
const RowShape& variant_stock() {
    static const RowShape shape("product_variants", "product_id=?1 AND stock IS NOT NULL",
                                {
                                    // The variant's name: the applier binds it in its condition.
                                    text("value").only(kCaptured),
                                    number("stock").only(kCaptured | kUpdated),
                                });
    return shape;
}

// What defines the session (title, scope, blind_count, responsible_id, created_at) is written at
// creation and left out of updates, so a late record cannot change what was being counted. The two
// defaults are for records that lack the key: no scope means "all", and no status means "closed",
// so such a session is not left open here.
const RowShape& inventory() {
    static const RowShape shape("inventory_sessions", kOfCommerce,
                                {
                                    kId,
                                    text("title").only(kCaptured | kInserted),
                                    text("scope").missing("all").only(kCaptured | kInserted),
                                    opt_text("scope_value").only(kCaptured | kInserted),
                                    integer("blind_count").only(kCaptured | kInserted),
                                    opt_text("responsible_id").only(kCaptured | kInserted),
                                    // Only the status and the closing time follow later records.
                                    text("status").missing("closed"),
                                    text("created_at").only(kCaptured | kInserted),
                                    opt_text("closed_at"),
                                    child_rows("counts", inventory_count()),
                                });
    return shape;
}

// The quantities are optional so that a line without a count differs from a count of zero:
// counted_qty null stays null in the payload, while 0 is sent as 0.0. The variance is carried as
// stored and is not worked out again from the other two, so whoever writes the row must keep the
// three in agreement.
const RowShape& inventory_count() {
    static const RowShape shape("inventory_counts", "session_id=?1",
                                {
                                    kChildId,
                                    text("product_id"),
                                    opt_text("product_variant_id"),
                                    opt_text("location"),
                                    opt_number("system_qty"),
                                    opt_number("counted_qty"),
                                    opt_number("variance"),
                                    integer("applied"),
                                    opt_text("counted_at"),
                                });
    return shape;
}

// The content travels inside the record itself, in data_url, so the payload grows with it.
// owner_type and owner_id name the owner together; neither is enough alone, and nothing in this
// list checks that the owner exists.
const RowShape& attachment() {
    static const RowShape shape("attachments", kOfCommerce,
                                {
                                    kId,
                                    text("owner_type"),
                                    text("owner_id"),
                                    text("data_url"),
                                    text("created_at"),
                                });
    return shape;
}

// The opening facts are fixed once the row exists, and the closing figures follow later records.
// If a closing record arrives with an initial_fund of 50 where the row holds 100, the row keeps
// 100 and still takes the counted cash, the gap and the closing time. A record without a status
// leaves the session "open", the opposite of the default in inventory().
const RowShape& cash_session() {
    static const RowShape shape("cash_sessions", kOfCommerce,
                                {
                                    kId,
                                    text("ref").only(kCaptured | kInserted),
                                    text("seller_id").only(kCaptured | kInserted),
                                    text("status").missing("open"),
                                    number("initial_fund").only(kCaptured | kInserted),
                                    opt_number("expected_cash"),
                                    opt_number("counted_cash"),
                                    opt_number("gap"),
                                    text("opened_at").only(kCaptured | kInserted),
                                    opt_text("closed_at"),
                                    // A pulled session keeps the device of the installation that opened it:
                                    // the applier binds it itself.
                                    opt_text("device_id").only(kCaptured),
                                    opt_text("close_breakdown"),
                                });
    return shape;
}

// The commerce is reached through the cash session, with the subquery in place of a direct test.
// It still takes the id as ?1 and the commerce as ?2, so it binds like kOfCommerce. A handover
// whose session is not stored here matches nothing, which makes the session a row that has to come
// first.
const RowShape& cash_handover() {
    static const RowShape shape(
        "cash_handovers", "id=?1 AND cash_session_id IN (SELECT id FROM cash_sessions WHERE commerce_id=?2)",
        {
            kId,
            text("cash_session_id"),
            opt_text("seller_id"),
            number("counted"),
            number("expected"),
            number("gap"),
            text("status").missing("pending"),
            opt_text("validated_by"),
            opt_text("validated_at"),
            opt_number("received"),
            opt_number("validation_gap"),
            text("created_at"),
        });
    return shape;
}

// No entry is limited to some parts, so a pulled record for an existing movement writes the same
// columns as a new one. root_type and root_id are each optional, but they describe one origin and
// make sense only as a pair.
const RowShape& cash_movement() {
    static const RowShape shape("cash_movements", kOfCommerce,
                                {
                                    kId,
                                    text("cash_session_id"),
                                    opt_text("ref"),
                                    text("type"),
                                    opt_text("detail"),
                                    opt_text("mode_label"),
                                    opt_text("treasury_account_id"),
                                    number("amount"),
                                    opt_text("seller_id"),
                                    text("created_at"),
                                    opt_text("root_type"),
                                    opt_text("root_id"),
                                });
    return shape;
}

// A deletion is the flag `deleted`, carried like any other column. The condition does not filter
// on it, and must not: a flagged account has to remain readable for its deletion to be captured
// and sent. A record without `active` gives 1, so a missing key does not switch the account off.
// Only the creation date is protected from later records.
const RowShape& treasury_account() {
    static const RowShape shape("treasury_accounts", kOfCommerce,
                                {
                                    kId,
                                    text("title"),
                                    opt_text("subtitle"),
                                    text("type").missing("other"),
                                    integer("active").missing(1),
                                    integer("as_payment"),
                                    opt_text("note"),
                                    integer("deleted"),
                                    opt_text("photo_path"),
                                    text("created_at").only(kCaptured | kInserted),
                                    text("updated_at"),
                                });
    return shape;
}

// One record holds both sides of the transfer with a single amount, so the two accounts cannot
// arrive with different figures. Both account ids are plain text entries, not optional ones: a
// transfer needs its source and its destination.
const RowShape& transfer() {
    static const RowShape shape("treasury_transfers", kOfCommerce,
                                {
                                    kId,
                                    opt_text("ref"),
                                    opt_text("title"),
                                    text("from_account_id"),
                                    text("to_account_id"),
                                    number("amount"),
                                    opt_text("created_by"),
                                    text("created_at"),
                                });
    return shape;
}

// The default status is the stored French text, accent included. Another spelling here would give
// records without a status a value that differs from the rows already written. expense_date is
// optional and separate from created_at, so an expense without a date of its own keeps null
// instead of borrowing the creation time.
const RowShape& expense() {
    static const RowShape shape("expenses", kOfCommerce,
                                {
                                    kId,
                                    text("ref"),
                                    text("label"),
                                    opt_text("beneficiary"),
                                    opt_text("category"),
                                    number("amount"),
                                    opt_text("mode_label"),
                                    opt_text("treasury_account_id"),
                                    text("status").missing("Validée"),
                                    integer("recurring"),
                                    opt_text("note"),
                                    opt_text("created_by"),
                                    opt_text("expense_date"),
                                    text("created_at"),
                                    opt_text("cash_session_id"),
                                });
    return shape;
}

// The group and status defaults are stored texts, so their spelling and accents matter to whatever
// compares them. They apply to a key that the record lacks. Contact details are optional and stay
// null when unknown, while credit_limit is a plain number and is sent as one.
const RowShape& client() {
    static const RowShape shape("clients", kOfCommerce,
                                {
                                    kId,
                                    text("name"),
                                    opt_text("phone"),
                                    opt_text("email"),
                                    opt_text("city"),
                                    text("group_name").missing("Régulier"),
                                    number("credit_limit"),
                                    opt_text("note"),
                                    text("status").missing("Actif"),
                                    opt_text("photo_path"),
                                    text("updated_at"),
                                });
    return shape;
}

// Since created_at belongs to the capture part alone, an insert built from this list has no such
// column. Code that writes the row must add it, or the time is lost. A record that gives no kind
// is stored as "depot".
const RowShape& customer_advance() {
    static const RowShape shape("customer_advances", kOfCommerce,
                                {
                                    kId,
                                    text("client_id"),
                                    number("amount"),
                                    text("kind").missing("depot"),
                                    opt_text("ref_id"),
                                    // Without one, the record's own time: the applier binds it itself.
                                    text("created_at").only(kCaptured),
                                });
    return shape;
}

// The name is the one descriptive text that must be present; code, contact details and category
// may be null. The code is optional here but not in product(), so code shared by the two shapes
// cannot assume that a code exists.
const RowShape& supplier() {
    static const RowShape shape("suppliers", kOfCommerce,
                                {
                                    kId,
                                    opt_text("code"),
                                    text("name"),
                                    opt_text("phone"),
                                    opt_text("email"),
                                    opt_text("city"),
                                    opt_text("category"),
                                    text("status").missing("Actif"),
                                    opt_text("note"),
                                    opt_text("photo_path"),
                                    text("updated_at"),
                                });
    return shape;
}

// The order's identity (ref, supplier, who ordered and when, idempotency key) is written once; the
// state and the money follow later records. amount, paid and remaining are copied as they stand:
// 100, 40 and 60 arrive as three numbers, and nothing here corrects a remaining that disagrees.
// The key is kept out of updates so that a later record cannot replace the one the row was created
// with.
const RowShape& purchase() {
    static const RowShape shape("purchases", kOfCommerce,
                                {
                                    kId,
                                    text("ref").only(kCaptured | kInserted),
                                    text("supplier_id").only(kCaptured | kInserted),
                                    opt_text("ordered_by").only(kCaptured | kInserted),
                                    text("state"),
                                    opt_text("mode_label"),
                                    number("amount"),
                                    number("paid"),
                                    number("remaining"),
                                    text("ordered_at").only(kCaptured | kInserted),
                                    opt_text("received_at"),
                                    opt_text("note"),
                                    opt_text("treasury_account_id"),
                                    opt_text("idempotency_key").only(kCaptured | kInserted),
                                    child_rows("items", purchase_item()),
                                });
    return shape;
}

// The product id may be null but the product's name may not, so a line stays readable when it
// points to no product. line_total is carried beside qty and unit_cost and is not computed here,
// which keeps any rounding made when the purchase was written.
const RowShape& purchase_item() {
    static const RowShape shape("purchase_items", "purchase_id=?1",
                                {
                                    kChildId,
                                    opt_text("product_id"),
                                    text("product_name"),
                                    opt_text("variant"),
                                    number("qty"),
                                    opt_text("unit_name"),
                                    number("unit_cost"),
                                    number("line_total"),
                                });
    return shape;
}

// The row is the commerce itself, so its id is the whole condition and there is no ?2 to bind. The
// COALESCE expressions act on the read side: a row with a NULL `deleted` is sent as 0, and one
// with a NULL country_code as 'GN', so receivers get a definite value. They are not defaults for a
// pulled record that lacks the key; missing() does that, as for the color.
const RowShape& commerce() {
    static const RowShape shape(
        "commerces", "id=?1",
        {
            kId,
            text("name"),
            opt_text("short_name"),
            opt_text("type"),
            opt_text("city"),
            // The currency and the country are set once (a later change follows
            // its own rule); the applier normalises them before they are bound.
            text("currency").only(kCaptured | kInserted),
            text("color").missing("#d2592f"),
            opt_text("initials"),
            opt_text("phone"),
            opt_text("email"),
            opt_text("photo_path"),
            text("created_at").only(kCaptured | kInserted),
            // A pulled update without a code keeps the one here: the applier writes it.
            opt_text("join_code").only(kCaptured | kInserted),
            integer("deleted").selected_as("COALESCE(deleted,0)"),
            text("country_code").selected_as("COALESCE(country_code,'GN')").only(kCaptured | kInserted),
            // The time of the capture, which touches the row.
            supplied("updated_at"),
        });
    return shape;
}

// A setting has no id: ?1 is its key, which is unique only together with the commerce in ?2.
// Leaving out the second test would mix the settings of different commerces. The value is
// optional, so a setting stored with null is still sent and is not the same as one that does not
// exist.
const RowShape& setting() {
    static const RowShape shape("settings", "key=?1 AND commerce_id=?2",
                                {
                                    supplied("key"),
                                    opt_text("value"),
                                    text("updated_at"),
                                });
    return shape;
}

// The channels are JSON held in a text column. The default is therefore a string, and in a payload
// it appears as a quoted string with escaped quotes, not as a nested object; a reader has to parse
// it a second time. The raw literal keeps its inner quotes unescaped in the source.
const RowShape& alert_rule() {
    static const RowShape shape("alert_rules", kOfCommerce,
                                {
                                    kId,
                                    text("label"),
                                    // A pulled rule updates the local rule of its type, whose type stays.
                                    text("type").only(kCaptured | kInserted),
                                    opt_text("trigger_config"),
                                    text("severity").missing("Attention"),
                                    text("channels").missing(R"({"inapp":true})"),
                                    integer("active").missing(1),
                                });
    return shape;
}

// The account's name is stored beside its id, and only the id may be null. An entry can so still
// say who acted when no account can be named. The amount is optional too: null for an action
// without one, which differs from an action on 0.0.
const RowShape& audit() {
    static const RowShape shape("audit_log", kOfCommerce,
                                {
                                    kId,
                                    opt_text("account_id"),
                                    text("account_name"),
                                    text("action"),
                                    text("detail"),
                                    opt_text("entity_ref"),
                                    opt_number("amount"),
                                    text("created_at"),
                                });
    return shape;
}

// An account is found by its id alone, without a commerce; memberships are what tie it to one. A
// pulled edit writes the phone, name, photo and updated_at. If its e-mail or creation date differs
// from the row's, the difference is ignored, because those two entries have no update part.
const RowShape& account() {
    static const RowShape shape("accounts", "id=?1",
                                {
                                    kId,
                                    opt_text("phone"),
                                    // The e-mail names the account: set once.
                                    opt_text("email").only(kCaptured | kInserted),
                                    text("name"),
                                    opt_text("photo_path"),
                                    text("created_at").only(kCaptured | kInserted),
                                    text("updated_at"),
                                });
    return shape;
}

// Of the columns read from the row, role and mstatus are the two that a pulled edit writes through
// this list. updated_at and web_access are captured but belong to neither write part, so a
// statement built from the list alone would leave them out. commerce_id is supplied because the
// caller already holds it for ?2.
const RowShape& membership() {
    static const RowShape shape(
        "memberships", kOfCommerce,
        {
            kId,
            supplied("commerce_id"),
            // The account, the inviter and the dates are set once, at creation.
            text("account_id").only(kCaptured | kInserted),
            text("role"),
            text("mstatus").missing("Actif"),
            opt_text("invited_by").only(kCaptured | kInserted),
            opt_text("joined_at").only(kCaptured | kInserted),
            text("created_at").only(kCaptured | kInserted),
            // Null until a first edit: the capture writes its own time instead.
            opt_text("updated_at").only(kCaptured),
            // Written as 0 or 1 whatever the record holds: the applier binds it itself.
            integer("web_access").only(kCaptured),
        });
    return shape;
}

// The permissions travel in a record of their own, over the same table as membership(). The parent
// gives nothing but its id, so applying such a record cannot change the role or the status, and an
// edit of the role does not carry the permissions along.
const RowShape& membership_permissions() {
    static const RowShape shape("memberships", "id=?1",
                                {
                                    supplied("membership_id"),
                                    child_rows("perms", permission_override()),
                                });
    return shape;
}

// `granted` is an explicit number and the condition does not filter on it, so a row holding 0 is
// sent just as a row holding 1. set_at is required while set_by may be null: when it was set is
// known even if the person is not.
const RowShape& permission_override() {
    static const RowShape shape("membership_permissions", "membership_id=?1",
                                {
                                    kChildId,
                                    text("permission"),
                                    integer("granted"),
                                    opt_text("set_by"),
                                    text("set_at"),
                                });
    return shape;
}

// scanner and drawer are integers, while printer is optional text: having no printer is null, not
// 0. No entry is tied to one part, so a later record can replace every descriptive column, the
// name included.
const RowShape& workstation() {
    static const RowShape shape("postes", kOfCommerce,
                                {
                                    kId,
                                    text("name"),
                                    opt_text("type"),
                                    opt_text("os"),
                                    integer("scanner"),
                                    opt_text("printer"),
                                    integer("drawer"),
                                    text("updated_at"),
                                });
    return shape;
}

// The reference, the seller and the creation date stay as first written; the client, the status
// and the totals follow edits. converted_sale_id is in the update part because a quote starts
// without a sale and can gain one later. The totals are copied, not recomputed: a subtotal of 100,
// a discount of 10 and a total of 90 arrive as three values. The status key is "statut", unlike
// the "status" of other shapes.
const RowShape& quote() {
    static const RowShape shape("quotes", kOfCommerce,
                                {
                                    kId,
                                    text("ref").only(kCaptured | kInserted),
                                    opt_text("client_id"),
                                    opt_text("client_name"),
                                    opt_text("client_phone"),
                                    text("seller_id").only(kCaptured | kInserted),
                                    text("statut").missing("brouillon"),
                                    text("currency").missing("GNF"),
                                    number("subtotal"),
                                    number("discount"),
                                    number("total"),
                                    opt_text("notes"),
                                    opt_text("valid_until"),
                                    opt_text("converted_sale_id"),
                                    text("created_at").only(kCaptured | kInserted),
                                    integer("deleted").selected_as("COALESCE(deleted,0)"),
                                    // The time of the capture, which touches the row.
                                    supplied("updated_at"),
                                    child_rows("items", quote_item()),
                                });
    return shape;
}

// The code and name are held on the line itself, so a quote keeps its wording even if the product
// changes or the line has no product_id. This differs from sale_item(), where the product id is
// required.
const RowShape& quote_item() {
    static const RowShape shape("quote_items", "quote_id=?1",
                                {
                                    kChildId,
                                    opt_text("product_id"),
                                    text("product_code"),
                                    text("product_name"),
                                    opt_text("variant"),
                                    opt_text("unit_name"),
                                    number("qty"),
                                    number("unit_price"),
                                    number("line_total"),
                                });
    return shape;
}

// The lines, the stock movements and the payments travel inside the sale's one record, so a
// receiver gets them together and never sees a sale whose stock effect is still to come as a
// separate record. The totals and the children are not checked against each other here.
const RowShape& sale() {
    // Built from the values the sale wrote (core/sales/sale.cpp), never read back.
    static const RowShape shape("sales", kOfCommerce,
                                {
                                    kId,
                                    text("ref"),
                                    opt_text("cash_session_id"),
                                    opt_text("client_id"),
                                    text("seller_id"),
                                    text("state"),
                                    number("subtotal"),
                                    number("discount"),
                                    number("total"),
                                    number("received"),
                                    number("remaining"),
                                    text("created_at"),
                                    child_rows("items", sale_item()),
                                    child_rows("stock_movements", stock_movement()),
                                    child_rows("payments", sale_payment()),
                                });
    return shape;
}

// A record without a unit_factor gets 1, the same fallback as the factor in product_unit().
// orig_price is optional: null means that no original price was noted, which a 0.0 would misstate
// as a free item. The product id is required, as a sold line has to name what it took.
const RowShape& sale_item() {
    static const RowShape shape("sale_items", "sale_id=?1",
                                {
                                    kChildId,
                                    text("product_id"),
                                    text("product_code"),
                                    text("product_name"),
                                    opt_text("variant"),
                                    opt_text("unit_name"),
                                    number("qty"),
                                    number("unit_price"),
                                    opt_number("orig_price"),
                                    number("line_total"),
                                    number("unit_factor").missing(1),
                                });
    return shape;
}

// A sale can have several payments, each with its own amount and mode. The treasury account may be
// null but the mode's label may not, so a payment can still be described when it went to no
// account.
const RowShape& sale_payment() {
    static const RowShape shape("sale_payments", "sale_id=?1",
                                {
                                    kChildId,
                                    opt_text("treasury_account_id"),
                                    text("mode_label"),
                                    number("amount"),
                                });
    return shape;
}

// Four shapes use this as a child: sale(), sale_return(), sale_cancel() and stock_adjustment(). A
// change to an entry changes the payload of all four. The default kind is "sale", so the other
// three must write their kind explicitly, or a receiver would record their movements as sales. The
// condition goes by the movement's id and commerce, so it cannot fetch a document's movements from
// that document's id.
const RowShape& stock_movement() {
    // The movements a sale, a return, a cancellation or an adjustment made;
    // their document's reference and time come from the record.
    static const RowShape shape("stock_movements", kOfCommerce,
                                {
                                    kChildId,
                                    text("product_id"),
                                    opt_text("variant"),
                                    number("qty_delta"),
                                    text("kind").missing("sale"),
                                });
    return shape;
}

// credit_id and credit_cut are supplied because they describe the customer's credit, not a column
// of the return's row; a SELECT on sale_returns could not give them. Their kinds are stated since
// there is no column entry to take them from. The items say what came back, and the stock
// movements say what that did to the stock.
const RowShape& sale_return() {
    // Built from the values the return wrote (core/sales/sale_return.cpp).
    static const RowShape shape("sale_returns", "id=?1",
                                {
                                    kId,
                                    text("sale_id"),
                                    // A return that names no seller has none: NULL, never
                                    // an empty id that no account holds.
                                    opt_text("seller_id"),
                                    opt_text("reason"),
                                    number("refund_amount"),
                                    text("refund_mode"),
                                    text("created_at"),
                                    child_rows("items", sale_return_item()),
                                    child_rows("stock_movements", stock_movement()),
                                    // The sale's credit that the refund cut first (null and 0.0 when
                                    // none): the applier cuts the credit's own row by it.
                                    supplied("credit_id", Kind::OptText),
                                    supplied("credit_cut", Kind::Number),
                                });
    return shape;
}

// A returned line points to the line of the sale, not to a product, so the product, the variant
// and the price are found through sale_item_id. The original sale's lines must therefore be here
// for the return to be understood.
const RowShape& sale_return_item() {
    static const RowShape shape("sale_return_items", "return_id=?1",
                                {
                                    kChildId,
                                    text("sale_item_id"),
                                    number("qty"),
                                    number("refund"),
                                });
    return shape;
}

// A narrow shape over the sales table: the payload names the sale by "sale_id", and "reason" goes
// to cancelled_reason. The reason has no insert part, so this list can mark a known sale but not
// create one, and the sale has to be here first. The movements carried are the cancellation's own.
const RowShape& sale_cancel() {
    // Built from the values the cancellation wrote (core/sales/cancel.cpp);
    // the sale's row takes the reason, with its state.
    static const RowShape shape("sales", "id=?1",
                                {
                                    supplied("sale_id"),
                                    opt_text("reason").from("cancelled_reason").only(kCaptured | kUpdated),
                                    child_rows("stock_movements", stock_movement()),
                                });
    return shape;
}

// An adjustment has no row of its own: it is the set of movements that share a reference, so ?1 is
// that reference and there is no id. The reference is written once, beside the list, because
// stock_movement() has no key for it; a receiver that forgets to copy it to each movement loses
// the link between them.
const RowShape& stock_adjustment() {
    // Built from the movement written (core/sync/capture/catalogue.cpp); the
    // reference is its movements' own, which the applier binds to each one.
    static const RowShape shape("stock_movements", "ref=?1",
                                {
                                    opt_text("ref").only(kCaptured),
                                    child_rows("stock_movements", stock_movement()),
                                });
    return shape;
}

// Uses the same table as treasury_account() but holds no column of it, so applying such a record
// leaves the account's title, type and flags alone. Each movement repeats its account_id, which
// lets it be written without looking at the record's key.
const RowShape& account_movements() {
    // The record is keyed by the account; its payload holds the movements only.
    static const RowShape shape("treasury_accounts", kOfCommerce,
                                {
                                    child_rows("treasury_movements", treasury_movement()),
                                });
    return shape;
}

// There is no time entry, so the writer of the row has to take it from the record. A movement
// without a kind becomes "expense", so a writer of other kinds must always set it. created_by_name
// sits beside created_by so that the author can be shown without looking up the account.
const RowShape& treasury_movement() {
    // Built from the values the ledger wrote (core/sync/capture/treasury.cpp);
    // the movement's time is the record's.
    static const RowShape shape("treasury_movements", kOfCommerce,
                                {
                                    kChildId,
                                    text("account_id"),
                                    number("amount"),
                                    text("kind").missing("expense"),
                                    opt_text("label"),
                                    opt_text("created_by"),
                                    opt_text("created_by_name"),
                                    opt_text("root_type"),
                                    opt_text("root_id"),
                                });
    return shape;
}

// The parts split one list in two. An insert writes id, kind, ref_id, op_id and detail; an update
// writes id, kind, ref_id, detail and the three resolution columns. So the change id survives a
// resolution, and a plain insert cannot mark a conflict as resolved.
const RowShape& sync_conflict() {
    // Built from the values written (core/sync/conflicts.cpp). The "insert"
    // record carries the conflict as recorded, its inserted entries; the
    // "resolve" record carries it with its resolution and without the change
    // id, its updated entries, and creates the row when the "insert" has not
    // arrived.
    static const RowShape shape("sync_conflicts", kOfCommerce,
                                {
                                    kId,
                                    text("kind"),
                                    opt_text("ref_id"),
                                    opt_text("op_id").only(kCaptured | kInserted),
                                    opt_text("detail"),
                                    opt_text("resolved_by").only(kCaptured | kUpdated),
                                    opt_text("resolved_at").only(kCaptured | kUpdated),
                                    opt_text("resolution_note").only(kCaptured | kUpdated),
                                });
    return shape;
}

// A balance's record: its party and its document under the kind's keys; a
// pulled balance without a status takes the kind's opening status, and its
// updated_at is its created_at (the applier binds it itself).
const RowShape& customer_credit() {
    // client_id is optional on purpose: a record without a client binds NULL, which the table
    // refuses. As plain text it could become an empty string and be accepted. initial, paid and
    // remaining are carried as three separate values, so a payment that changes one has to change
    // the others too.
    static const RowShape shape("customer_credits", kOfCommerce,
                                {
                                    kId,
                                    // A credit without a client fails the NOT NULL and is held back.
                                    opt_text("client_id"),
                                    opt_text("sale_id"),
                                    number("initial"),
                                    number("paid"),
                                    number("remaining"),
                                    text("status").missing(kCustomerCreditRows.open_status),
                                    opt_text("due_date"),
                                    text("created_at"),
                                });
    return shape;
}

// The commerce is checked through the credit, with the same ?1 and ?2 as kOfCommerce. A payment
// whose credit is not stored here matches nothing, so the credit has to arrive first. The shape
// mirrors debt_payment(): a change to one usually belongs in the other.
const RowShape& credit_payment() {
    static const RowShape shape(
        "customer_credit_payments",
        "id=?1 AND credit_id IN (SELECT id FROM customer_credits WHERE commerce_id=?2)",
        {
            kId,
            text("credit_id"),
            number("amount"),
            text("mode_label"),
            opt_text("treasury_account_id"),
            opt_text("paid_by"),
            opt_text("ref"),
            text("paid_at"),
        });
    return shape;
}

// The counterpart of customer_credit(), with one deliberate difference: supplier_id is plain text
// where client_id is optional. A debt without a supplier is accepted with an empty id, while a
// credit without a client is held back. Making the two alike would change which records are
// accepted.
const RowShape& supplier_debt() {
    static const RowShape shape("supplier_debts", kOfCommerce,
                                {
                                    kId,
                                    // A debt without a supplier has always been stored with an empty one.
                                    text("supplier_id"),
                                    opt_text("purchase_id"),
                                    number("initial"),
                                    number("paid"),
                                    number("remaining"),
                                    text("status").missing(kSupplierDebtRows.open_status),
                                    opt_text("due_date"),
                                    text("created_at"),
                                });
    return shape;
}

// Reaches the commerce through supplier_debts, as credit_payment() does through customer_credits.
// The entries are the same but for the parent's id, debt_id in place of credit_id, so a reader of
// both must pick the right key.
const RowShape& debt_payment() {
    static const RowShape shape("supplier_debt_payments",
                                "id=?1 AND debt_id IN (SELECT id FROM supplier_debts WHERE commerce_id=?2)",
                                {
                                    kId,
                                    text("debt_id"),
                                    number("amount"),
                                    text("mode_label"),
                                    opt_text("treasury_account_id"),
                                    opt_text("paid_by"),
                                    opt_text("ref"),
                                    text("paid_at"),
                                });
    return shape;
}

// Lists parent and child shapes alike, for code that has to go through them all. A new shape must
// be added here by hand, as nothing fails to compile when it is left out. A table name does not
// identify a shape: products, product_variants, sales, memberships, stock_movements and
// treasury_accounts each appear twice, under different column lists.
std::span<const RowShape* const> all() {
    // The element type and the length are deduced from the entries, so adding one needs no count
    // to be updated. The first call builds each shape not built yet; one already made as a child
    // or by an earlier caller is reused, so its address here is the one its own function returns.
    static const std::array kAll = {
        &product(),
        &product_unit(),
        &product_variant(),
        &product_cell_code(),
        &category(),
        &stock_level(),
        &variant_stock(),
        &inventory(),
        &inventory_count(),
        &attachment(),
        &cash_session(),
        &cash_handover(),
        &cash_movement(),
        &treasury_account(),
        &transfer(),
        &expense(),
        &client(),
        &customer_advance(),
        &supplier(),
        &purchase(),
        &purchase_item(),
        &commerce(),
        &setting(),
        &alert_rule(),
        &audit(),
        &account(),
        &membership(),
        &membership_permissions(),
        &permission_override(),
        &workstation(),
        &quote(),
        &quote_item(),
        &sale(),
        &sale_item(),
        &sale_payment(),
        &stock_movement(),
        &sale_return(),
        &sale_return_item(),
        &sale_cancel(),
        &stock_adjustment(),
        &account_movements(),
        &treasury_movement(),
        &sync_conflict(),
        &customer_credit(),
        &credit_payment(),
        &supplier_debt(),
        &debt_payment(),
    };
    // The span only views the array, which is static and so outlives every caller.
    return kAll;
}

}  // namespace tarveno::sync::rows
