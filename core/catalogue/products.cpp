/*
 * Creates, edits and deactivates the products of a commerce, with their units, variants, price
 * matrix and cell barcodes. create_product and update_product check the request's own fields, then
 * the permission and the commerce, then open a transaction that holds the checks against stored
 * rows, the writes, the sync captures and the audit line; an error returns before the commit.
 * Creation inserts the child rows outright, while an edit merges units and variants by name so
 * that those kept keep their ids, and rewrites the matrix and the cell codes. Deactivation just
 * clears the active flag.
 */
#include "core/catalogue/products.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/catalogue/barcodes.hpp"
#include "core/catalogue/inventory.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/money.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/supplier.hpp"

namespace tarveno::catalogue {

namespace {

// A new product is active from the start, by the literal 1. ?14 fills both created_at and
// updated_at, so the two times begin equal.
constexpr std::string_view kInsertProductSql =
    "INSERT INTO products (id, commerce_id, code, name, category_id, supplier_id, base_unit, stock, stock_min, "
    "stock_max, cost, price, barcode, active, created_at, updated_at, suivi_stock) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,1,?14,?14,?15)";
// Stock is absent here on purpose of the edit flow: the level moves through follow_variant_stock,
// not from the request. The row is found by id alone, so check_update_target must have tied it to
// the commerce first.
constexpr std::string_view kUpdateProductSql =
    "UPDATE products SET code=?2, name=?3, category_id=?4, supplier_id=?5, base_unit=?6, stock_min=?7, "
    "stock_max=?8, cost=?9, price=?10, barcode=?11, updated_at=?12, suivi_stock=?13 WHERE id=?1";
constexpr std::string_view kInsertUnitSql =
    "INSERT INTO product_units (id, product_id, name, factor, price, ref_unit_id, barcode, sort_order) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kInsertVariantSql =
    "INSERT INTO product_variants (id, product_id, value, stock, price, barcode, sort_order) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kInsertCellCodeSql =
    "INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode) VALUES (?1,?2,?3,?4,?5)";
// An inactive product does not block its code; kFreeCodeSql takes the code from it when another
// product needs it.
constexpr std::string_view kActiveCodeSql =
    "SELECT EXISTS(SELECT 1 FROM products WHERE commerce_id=?1 AND code=?2 AND active=1)";
constexpr std::string_view kOtherActiveCodeSql =
    "SELECT EXISTS(SELECT 1 FROM products WHERE commerce_id=?1 AND code=?2 AND active=1 AND id!=?3)";
// Frees a code held by an inactive product by adding that product's id: code "A1" on product
// "PRD-9" becomes "A1~PRD-9". Active holders are not touched, so the check for them has to come
// first.
constexpr std::string_view kFreeCodeSql =
    "UPDATE products SET code = code || '~' || id WHERE commerce_id=?1 AND code=?2 AND active=0";
// The same for an edit. The edited product may itself be inactive, and the id condition keeps its
// own code from being renamed.
constexpr std::string_view kFreeCodeOthersSql =
    "UPDATE products SET code = code || '~' || id WHERE commerce_id=?1 AND code=?2 AND active=0 AND id!=?3";

constexpr std::string_view kNameRequired = "Le nom du produit est requis.";
constexpr std::string_view kNegativePrices = "Les prix ne peuvent pas être négatifs.";

// A given value that is negative or not a finite number.
bool bad_amount(std::optional<double> v) {
    // An absent value passes. The finite test is needed beside the sign test because NaN < 0 is
    // false.
    return v && (!std::isfinite(*v) || *v < 0);
}

Status refuse(std::string_view text) {
    return fail(CoreError::validation(std::string(text)));
}

// True when two of the texts are the same once trimmed and lower-cased.
bool has_same_names(std::vector<std::string> names) {
    for (auto& n : names) n = lower_unicode(trim_unicode(n));
    // adjacent_find compares neighbours alone, so equal names must first be sorted side by side:
    // "Box", "kg", " BOX" become "box", "box", "kg", and the pair is found.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Checks of a product body that come before the permission: name, code
// (creation only), prices, unit names, variant values.
template <class Input>
Status check_header(const Input& input, const std::string& name, const std::string& code, bool code_required) {
    // name and code arrive already trimmed from the callers, so a text made of spaces is caught as
    // empty too.
    if (name.empty()) return refuse(kNameRequired);
    if (code_required && code.empty()) return refuse("La référence (code) est requise.");
    if (bad_amount(input.price) || bad_amount(input.cost)) return refuse(kNegativePrices);
    for (const auto& u : input.units)
        if (trim_unicode(u.name).empty()) return refuse("Toutes les unités doivent avoir un nom.");
    for (const auto& v : input.variants)
        if (trim_unicode(v.value).empty()) return refuse("Toutes les déclinaisons doivent avoir une valeur.");
    return {};
}

// Folds absent, empty and blank text into none, so that callers have one case to test; other text
// comes back trimmed.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// An absent or blank unit becomes "pièce", so no empty base unit reaches the product row.
std::string base_unit_of(const std::optional<std::string>& base_unit) {
    return trimmed_or_none(base_unit).value_or("pièce");
}

// Shared shape of the category and supplier look-up.
struct NamedRowKind {
    std::string_view exists_sql;
    // The parameters are the other way round from exists_sql: the commerce is ?1 and the name is
    // ?2.
    std::string_view find_sql;
    std::string_view missing_text;
};

constexpr NamedRowKind kCategory{
    "SELECT EXISTS(SELECT 1 FROM categories WHERE id=?1 AND commerce_id=?2)",
    "SELECT id FROM categories WHERE commerce_id=?1 AND lower(name)=lower(?2) LIMIT 1",
    "Catégorie introuvable pour ce commerce.",
};
constexpr NamedRowKind kSupplier{
    "SELECT EXISTS(SELECT 1 FROM suppliers WHERE id=?1 AND commerce_id=?2)",
    "SELECT id FROM suppliers WHERE commerce_id=?1 AND lower(name)=lower(?2) LIMIT 1",
    "Fournisseur introuvable pour ce commerce.",
};

// The id given (it must name a row of the commerce), else the row found by
// name, else none (the caller creates it when a name was given).
Result<std::optional<std::string>> find_named_row(db::Connection& conn, const NamedRowKind& kind,
                                                  std::string_view commerce_id,
                                                  const std::optional<std::string>& id,
                                                  const std::optional<std::string>& name, bool& create) {
    create = false;
    // An id that is given settles the matter. The name is then ignored, and an id unknown to the
    // commerce is an error, not a reason to create a row.
    if (auto given = trimmed_or_none(id)) {
        TV_TRY_ASSIGN(auto exists, db::query_i64(conn, kind.exists_sql, *given, commerce_id));
        if (!exists || *exists == 0) return fail(CoreError::validation(std::string(kind.missing_text)));
        return given;
    }
    auto wanted = trimmed_or_none(name);
    // Neither id nor name was given: the product simply has no category or supplier, and nothing
    // is created.
    if (!wanted) return std::optional<std::string>{};
    TV_TRY_ASSIGN(auto found, db::query_text(conn, kind.find_sql, commerce_id, *wanted));
    if (found) return found;
    // From here the returned text is a name, while with create false it is an id. Callers must
    // read the flag before they use the text.
    create = true;
    return wanted;  // the name to create
}

// The view points into the optional passed in, which must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// A price as stored: on the three-decimal grid, none when absent.
std::optional<double> grid_price(const std::optional<double>& price) {
    if (!price) return std::nullopt;
    return round_to_grid(*price);
}

}  // namespace

// Checks that need the request alone, so they take no connection and can run before the
// transaction opens. The first failure gives the message. The stored rows are looked at later, by
// the barcode and reference checks.
Status validate_product_fields(std::optional<double> initial_stock, std::optional<double> stock_min,
                               std::optional<double> stock_max, const std::vector<UnitInput>& units,
                               const std::vector<VariantInput>& variants,
                               const std::vector<PriceCell>& prices) {
    if (bad_amount(initial_stock)) return refuse("Le stock initial ne peut pas être négatif.");
    if (bad_amount(stock_min)) return refuse("Le seuil de stock (minimum) ne peut pas être négatif.");
    // Without a minimum the maximum is held against 0, so a negative one is refused in both cases.
    // Equal bounds pass: minimum 5 accepts a maximum of 5 and refuses 4.
    if (stock_max && (!std::isfinite(*stock_max) || *stock_max < stock_min.value_or(0)))
        return refuse("Le stock maximum doit être supérieur ou égal au seuil minimum.");
    // Unlike a price, a factor may not be 0. NaN and infinity are refused as well.
    for (const auto& u : units)
        if (!std::isfinite(u.factor) || !(u.factor > 0))
            return refuse("Chaque unité doit avoir un facteur supérieur à 0.");
    for (const auto& u : units)
        if (bad_amount(u.price)) return refuse("Le prix d'une unité de vente ne peut pas être négatif.");
    for (const auto& v : variants)
        if (bad_amount(v.stock)) return refuse("Le stock d'une déclinaison ne peut pas être négatif.");
    for (const auto& v : variants)
        if (bad_amount(v.price)) return refuse("Le prix d'une déclinaison ne peut pas être négatif.");
    for (const auto& c : prices)
        if (bad_amount(c.price)) return refuse("Un prix de la matrice tarifaire ne peut pas être négatif.");
    // Stricter than the merges of an edit, which compare names byte for byte: "Box" and "box" are
    // refused in one request though they would be two different stored names. The merges rely on
    // this check, as it keeps two entries of a request from matching the same stored row.
    std::vector<std::string> names;
    for (const auto& u : units) names.push_back(u.name);
    if (has_same_names(std::move(names))) return refuse("Deux unités de vente portent le même nom.");
    std::vector<std::string> values;
    for (const auto& v : variants) values.push_back(v.value);
    if (has_same_names(std::move(values))) return refuse("Deux déclinaisons portent la même valeur.");
    return {};
}

// Gives the id to store in the product: the one find_named_row found, or that of a category
// created here from the name. create_product and update_product call it inside their transaction,
// so a category created for a product that is then refused is not kept.
Result<std::optional<std::string>> resolve_category(db::Connection& conn, std::string_view commerce_id,
                                                    const std::optional<std::string>& category_id,
                                                    const std::optional<std::string>& category_name,
                                                    std::string_view now) {
    bool create = false;
    TV_TRY_ASSIGN(auto found, find_named_row(conn, kCategory, commerce_id, category_id, category_name, create));
    if (!create) return found;
    std::string id = new_prefixed_id("CAT-");
    // found holds the name at this point, already trimmed, since create is true.
    TV_TRY(db::execute(conn,
                       "INSERT INTO categories (id, commerce_id, name, sort_order, updated_at) "
                       "VALUES (?1,?2,?3,0,?4)",
                       id, commerce_id, *found, now));
    TV_TRY(sync::capture_category(conn, commerce_id, id, now));
    return std::optional<std::string>(id);
}

// Follows the same path as resolve_category. A supplier created from a name alone starts with the
// status 'Actif' and its other columns are left to their defaults.
Result<std::optional<std::string>> resolve_supplier(db::Connection& conn, std::string_view commerce_id,
                                                    const std::optional<std::string>& supplier_id,
                                                    const std::optional<std::string>& supplier_name,
                                                    std::string_view now) {
    bool create = false;
    TV_TRY_ASSIGN(auto found, find_named_row(conn, kSupplier, commerce_id, supplier_id, supplier_name, create));
    if (!create) return found;
    std::string id = new_prefixed_uuid("SUP-");
    TV_TRY(db::execute(conn, "INSERT INTO suppliers (id, commerce_id, name, status) VALUES (?1,?2,?3,'Actif')", id,
                       commerce_id, *found));
    // The capture is handed the id and not the values, so it comes after the row has been written.
    TV_TRY(sync::capture_supplier(conn, commerce_id, id, "insert", now));
    return std::optional<std::string>(id);
}

namespace {

// Every unit's reference names a unit of a product of the commerce, and not
// one that the edit removes (`leaving`, ids of the product's own units).
Status check_unit_references(db::Connection& conn, std::string_view commerce_id,
                             const std::vector<UnitInput>& units, const std::vector<std::string>& leaving) {
    for (const auto& u : units) {
        if (!u.ref_unit_id) continue;
        // A leaving unit fails here without a query. Its row is still stored at this point, so the
        // query below would find it and let the reference through.
        bool found = std::find(leaving.begin(), leaving.end(), *u.ref_unit_id) == leaving.end();
        if (found) {
            TV_TRY_ASSIGN(auto exists, db::query_i64(conn,
                                                     "SELECT EXISTS(SELECT 1 FROM product_units u JOIN products p "
                                                     "ON p.id = u.product_id WHERE u.id=?1 AND p.commerce_id=?2)",
                                                     *u.ref_unit_id, commerce_id));
            // The query joins through the product, so a unit of another commerce counts as not
            // found, while a unit of another product of this commerce is accepted.
            found = exists.value_or(0) != 0;
        }
        if (!found)
            return refuse("Unité de référence introuvable pour ce commerce (ref_unit_id « " + *u.ref_unit_id +
                          " »).");
    }
    return {};
}

// The product's units become the request's, merged by their trimmed name
// compared byte for byte: a unit that stays keeps its id, so that the units
// that refer to it keep a valid reference. A unit that goes while another unit
// still refers to it is refused.
Status merge_product_units(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                           const std::vector<UnitInput>& units) {
    std::map<std::string, std::string> staying;  // stored name -> id
    std::vector<std::string> leaving;
    {
        // Starts with the units now stored. The loop over the request moves the matches into
        // staying, and what remains is leaving. With "carton" and "pack" stored and "carton" and
        // "sac" asked for, "carton" stays, "pack" leaves and "sac" is inserted.
        std::map<std::string, std::string> stored;
        db::Stmt st = conn.prepare("SELECT name, id FROM product_units WHERE product_id=?1 ORDER BY sort_order, id");
        st.bind_all(product_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            // When two stored rows share a name, emplace keeps the first in sort order and refuses
            // the second, which is put with the leaving units.
            if (!stored.emplace(st.text(0), st.text(1)).second) leaving.push_back(st.text(1));
        }
        for (const auto& u : units) {
            auto it = stored.find(trim_unicode(u.name));
            if (it == stored.end()) continue;
            // The entry is copied before the erase, which ends the life of the node that it points
            // to.
            staying.insert(*it);
            stored.erase(it);
        }
        for (const auto& [name, id] : stored) leaving.push_back(id);
    }
    // Has to run once leaving is complete and before the first write, so that a refused reference
    // stops the edit with the units still as stored.
    TV_TRY(check_unit_references(conn, commerce_id, units, leaving));
    // The index is written as sort_order, so the order of the request, counted from 0, becomes the
    // stored order for kept and new units alike.
    for (size_t i = 0; i < units.size(); ++i) {
        const auto& u = units[i];
        const std::string name = trim_unicode(u.name);
        auto it = staying.find(name);
        if (it != staying.end()) {
            TV_TRY(db::execute(conn,
                               "UPDATE product_units SET factor=?2, price=?3, ref_unit_id=?4, barcode=?5, "
                               "sort_order=?6 WHERE id=?1",
                               it->second, u.factor, round_to_grid(u.price), u.ref_unit_id, u.barcode,
                               static_cast<int64_t>(i)));
        } else {
            TV_TRY(db::execute(conn, kInsertUnitSql, new_prefixed_uuid("UNT-"), product_id, name, u.factor,
                               round_to_grid(u.price),
                               u.ref_unit_id, u.barcode, static_cast<int64_t>(i)));
        }
    }
    // The leaving units' own references go first, so that they may refer to
    // one another; any other unit that still refers to one stops the edit.
    for (const auto& id : leaving)
        TV_TRY(db::execute(conn, "UPDATE product_units SET ref_unit_id=NULL WHERE id=?1", id));
    // The join covers the units of all products. Within this product the kept and new units carry
    // references already checked against leaving, and the leaving ones have just been cleared, so
    // a hit here comes from a unit of another product. The message names the unit that was to go,
    // not the one that refers to it.
    for (const auto& id : leaving) {
        TV_TRY_ASSIGN(auto referred,
                      db::query_text(conn,
                                     "SELECT u.name FROM product_units u JOIN product_units r ON r.ref_unit_id = u.id "
                                     "WHERE u.id=?1 LIMIT 1",
                                     id));
        if (referred)
            return refuse("L'unité « " + *referred +
                          " » sert de référence à une autre unité de vente : elle ne peut pas être retirée.");
    }
    // Deletes in a loop of its own, once each leaving unit is known to be free of references.
    for (const auto& id : leaving) TV_TRY(db::execute(conn, "DELETE FROM product_units WHERE id=?1", id));
    return {};
}

}  // namespace

// Inserts without matching or deleting, so it suits a product that has no units yet. References
// are written as given: the caller must have checked them, as create_product does with
// check_unit_references.
Status insert_product_units(db::Connection& conn, std::string_view product_id,
                            const std::vector<UnitInput>& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        const auto& u = units[i];
        TV_TRY(db::execute(conn, kInsertUnitSql, new_prefixed_uuid("UNT-"), product_id, trim_unicode(u.name), u.factor,
                           round_to_grid(u.price), u.ref_unit_id, u.barcode, static_cast<int64_t>(i)));
    }
    return {};
}

// Like the units, for a product without variants. A variant with no stock is stored with none,
// which marks it as untracked and differs from a stock of 0; a missing price stays none in the
// same way.
Status insert_product_variants(db::Connection& conn, std::string_view product_id,
                               const std::vector<VariantInput>& variants) {
    for (size_t i = 0; i < variants.size(); ++i) {
        const auto& v = variants[i];
        TV_TRY(db::execute(conn, kInsertVariantSql, new_prefixed_uuid("VAR-"), product_id, trim_unicode(v.value),
                           v.stock, grid_price(v.price), v.barcode, static_cast<int64_t>(i)));
    }
    return {};
}

// Writes an array in the order of the request, one object per cell with the keys unit, variant and
// price. Names go through append_json_string because they are free text that may hold quotes. An
// empty list gives none, not an empty array.
std::optional<std::string> price_matrix_json(const std::vector<PriceCell>& prices) {
    if (prices.empty()) return std::nullopt;
    std::string out = "[";
    for (size_t i = 0; i < prices.size(); ++i) {
        if (i) out += ',';
        out += "{\"unit\":";
        append_json_string(out, prices[i].unit);
        out += ",\"variant\":";
        append_json_string(out, prices[i].variant);
        out += ",\"price\":";
        append_json_number(out, round_to_grid(prices[i].price));
        out += '}';
    }
    out += ']';
    return out;
}

// Replaces the whole matrix, and an empty list clears it. updated_at is not touched; both callers
// here have set it in the product row just before.
Status set_price_matrix(db::Connection& conn, std::string_view product_id,
                        const std::vector<PriceCell>& prices) {
    return db::execute(conn, "UPDATE products SET price_matrix=?2 WHERE id=?1", product_id,
                       price_matrix_json(prices));
}

// Deletes the old codes before inserting, so each save gives the rows new ids and an empty list
// leaves the product without cell codes.
Status replace_cell_codes(db::Connection& conn, std::string_view product_id,
                          const std::vector<CellCodeInput>& cell_codes) {
    TV_TRY(db::execute(conn, "DELETE FROM product_cell_codes WHERE product_id=?1", product_id));
    for (const auto& c : cell_codes) {
        std::string barcode = trim_unicode(c.barcode);
        // A cell with a blank barcode gets no row, which is how one code is removed while the
        // others are sent again.
        if (barcode.empty()) continue;
        TV_TRY(db::execute(conn, kInsertCellCodeSql, new_prefixed_uuid("CCD-"), product_id, trim_unicode(c.unit),
                           trim_unicode(c.variant), barcode));
    }
    return {};
}

// The checks of the body come before the permission, so a malformed request gets its validation
// message whoever sends it. The product row is then written before its units, variants and cell
// codes, which carry its id.
Result<ProductOutput> create_product(db::Connection& conn, const MemberContext& caller,
                                     const CreateProductInput& input) {
    const std::string name = trim_unicode(input.name);
    const std::string code = trim_unicode(input.code);
    TV_TRY(check_header(input, name, code, /*code_required=*/true));
    TV_TRY(validate_product_fields(input.stock, input.stock_min, input.stock_max, input.units, input.variants,
                                   input.prices));
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageProducts));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));

    // The code and barcode checks run under the writer lock, so no other
    // creation can take the code between the check and the insert.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(auto taken, db::query_i64(conn, kActiveCodeSql, caller.commerce_id, code));
    if (taken && *taken != 0)
        return fail(CoreError::validation("Un produit avec le code « " + code + " » existe déjà."));
    const auto barcode = trimmed_or_none(input.barcode);
    TV_TRY(check_barcode_clashes(conn, caller.commerce_id, barcode, input.variants, input.units, input.cell_codes,
                                 ""));
    // The list of leaving units is empty because the product has none stored. New unit ids are
    // made at the insert, so a reference can name a unit of an existing product but not another
    // unit of this request.
    TV_TRY(check_unit_references(conn, caller.commerce_id, input.units, {}));
    // The active holders were ruled out above, so a product that still has this code is inactive
    // and gives it up before the insert.
    TV_TRY(db::execute(conn, kFreeCodeSql, caller.commerce_id, code));
    // One time serves the new rows and their change records, so they carry the same stamp.
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(auto category, resolve_category(conn, caller.commerce_id, input.category_id, input.category_name, now));
    TV_TRY_ASSIGN(auto supplier, resolve_supplier(conn, caller.commerce_id, input.supplier_id, input.supplier_name, now));
    const std::string id = new_prefixed_uuid("PRD-");

    double stock = input.stock.value_or(0);
    // A flag of its own is needed, as a sum of 0 would not tell untracked variants from variants
    // tracked at 0. In the second case the product's stock must be 0 and not the figure of the
    // request.
    bool tracked_variant = false;
    double variant_sum = 0;
    for (const auto& v : input.variants)
        if (v.stock) {
            tracked_variant = true;
            variant_sum += *v.stock;
        }
    // One tracked variant is enough to set aside the stock of the request: a stock of 10 with
    // variants at 3, none and 4 gives 7. If no variant has a stock, the 10 stays.
    if (tracked_variant) stock = variant_sum;

    {
        db::Stmt st = conn.prepare(kInsertProductSql);
        st.bind_all(id, caller.commerce_id, code, name, category, supplier, base_unit_of(input.base_unit), stock,
                    input.stock_min.value_or(0), input.stock_max, round_to_grid(input.cost),
                    round_to_grid(input.price), barcode, now,
                    static_cast<int64_t>(input.suivi_stock ? 1 : 0));
        TV_TRY(st.run());
    }
    TV_TRY(insert_product_units(conn, id, input.units));
    TV_TRY(insert_product_variants(conn, id, input.variants));
    TV_TRY(set_price_matrix(conn, id, input.prices));
    TV_TRY(replace_cell_codes(conn, id, input.cell_codes));
    // Captured after the units, variants, matrix and cell codes, when the product is complete in
    // the database.
    TV_TRY(sync::capture_product(conn, caller.commerce_id, id, "insert", now));
    // The level has a capture of its own beside that of the product. An edit records a movement
    // instead, in follow_variant_stock.
    TV_TRY(sync::capture_stock_level(conn, caller.commerce_id, id, now));
    TV_TRY(write_audit_line(conn, caller, "product", "Produit créé : " + name + " (" + code + ")", id, std::nullopt));
    TV_TRY(txn.commit());
    return ProductOutput{id, code, name};
}

namespace {

// The product to edit: a product of the caller's commerce, not changed on
// another device since the caller loaded it, whose new code no other active
// product holds.
Status check_update_target(db::Connection& conn, const MemberContext& caller, const UpdateProductInput& input,
                           const std::string& code) {
    TV_TRY_ASSIGN(auto exists,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM products WHERE id=?1 AND commerce_id=?2)",
                                input.id, caller.commerce_id));
    if (!exists || *exists == 0) return fail(CoreError::not_found());
    // The times are compared as text, so the caller must send back exactly what was loaded. The
    // check is skipped when the caller sends no time or the row has none.
    if (input.original_updated_at && !input.original_updated_at->empty()) {
        TV_TRY_ASSIGN(auto stored, db::query_text(conn, "SELECT COALESCE(updated_at,'') FROM products WHERE id=?1 AND commerce_id=?2",
                                     input.id, caller.commerce_id));
        if (stored && !stored->empty() && *stored != *input.original_updated_at)
            return fail(CoreError::validation(
                "Ce produit a été modifié sur un autre appareil. Rechargez-le avant d'enregistrer vos "
                "changements."));
    }
    // The edited product is left out of the search, so saving it with its code unchanged passes.
    TV_TRY_ASSIGN(auto taken, db::query_i64(conn, kOtherActiveCodeSql, caller.commerce_id, code, input.id));
    if (taken && *taken != 0)
        return fail(CoreError::validation("Un autre produit utilise déjà le code « " + code + " »."));
    return {};
}

// Variants are merged by their trimmed value, compared byte for byte: a
// variant kept is updated in place (its stock untouched), a new one is
// inserted, one no longer listed is removed.
Status merge_product_variants(db::Connection& conn, const std::string& product_id,
                              const std::vector<VariantInput>& variants) {
    // Maps each stored value to its id. A match erases its entry, so after the loop the map holds
    // the variants that the request no longer lists.
    std::map<std::string, std::string> stored;
    {
        db::Stmt st = conn.prepare("SELECT value, id FROM product_variants WHERE product_id=?1");
        st.bind_all(product_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            stored[st.text(0)] = st.text(1);
        }
    }
    for (size_t i = 0; i < variants.size(); ++i) {
        const auto& v = variants[i];
        const std::string value = trim_unicode(v.value);
        auto it = stored.find(value);
        if (it != stored.end()) {
            // The stock sent for a kept variant is ignored: with 5 stored and 8 in the request, it
            // stays at 5. An edit therefore cannot overwrite a level that moved after the form was
            // loaded.
            TV_TRY(db::execute(conn, "UPDATE product_variants SET price=?2, barcode=?3, sort_order=?4 WHERE id=?1",
                               it->second, grid_price(v.price), v.barcode, static_cast<int64_t>(i)));
            stored.erase(it);
        } else {
            // A new variant has no stored level to protect, so here the stock of the request is
            // used.
            TV_TRY(db::execute(conn, kInsertVariantSql, new_prefixed_uuid("VAR-"), product_id, value, v.stock,
                               grid_price(v.price), v.barcode, static_cast<int64_t>(i)));
        }
    }
    // The count lines are detached before the delete, so none is left pointing at a removed
    // variant. Lines already applied keep their location, since the close has dealt with them.
    for (const auto& [value, id] : stored) {
        // A line still to be applied is marked, so that a later close does not
        // take the count of the removed variant for the whole product.
        TV_TRY(db::execute(conn,
                           "UPDATE inventory_counts SET product_variant_id=NULL, "
                           "location=CASE WHEN applied=0 THEN ?2 ELSE location END WHERE product_variant_id=?1",
                           id, kRemovedVariantLocation));
        TV_TRY(db::execute(conn, "DELETE FROM product_variants WHERE id=?1", id));
    }
    return {};
}

// The product's stock follows its variants only when one of them holds a
// stock; a product whose variants are all untracked keeps its own. The
// other installations move the product's level by what it moved here: the
// record of a movement of its own level.
Status follow_variant_stock(db::Connection& conn, std::string_view commerce_id, const std::string& product_id,
                            const std::string& now) {
    double sum = 0;
    {
        db::Stmt st =
            conn.prepare("SELECT COUNT(stock), COALESCE(SUM(stock),0) FROM product_variants WHERE product_id=?1");
        st.bind_all(product_id);
        TV_TRY_ASSIGN(bool row, st.step());
        // COUNT(stock) skips NULL, so it counts the tracked variants. Stocks of 3, NULL and 4 give
        // a count of 2 and a sum of 7; a count of 0 leaves the product as it is.
        if (!row || st.i64(0) == 0) return {};
        sum = st.f64(1);
    }
    // Must be read before the update below overwrites it, as the movement is the difference
    // between the two levels.
    double before = 0;
    {
        db::Stmt st = conn.prepare("SELECT COALESCE(stock,0) FROM products WHERE id=?1");
        st.bind_all(product_id);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) before = st.f64(0);
    }
    TV_TRY(db::execute(conn, "UPDATE products SET stock=?2, updated_at=?3 WHERE id=?1", product_id, sum, now));
    // Sums of doubles can differ in their last digits, as 0.1 + 0.2 does from 0.3, so a gap this
    // small records no movement. The sum itself has been stored either way.
    if (std::fabs(sum - before) <= 1e-9) return {};
    // The signed difference is recorded, not the new level: going from 10 to 7 gives -3.
    return sync::record_stock_movement(conn, commerce_id, product_id, std::nullopt, sum - before, "adjustment",
                                       std::nullopt, now);
}

}  // namespace

// Takes the path of create_product, with a check of the target in place of the plain code check
// and merges in place of inserts. The code must be freed before the product row is written, and
// the variants merged before the stock follows them.
Result<ProductOutput> update_product(db::Connection& conn, const MemberContext& caller,
                                     const UpdateProductInput& input) {
    const std::string name = trim_unicode(input.name);
    const std::string code = trim_unicode(input.code);
    TV_TRY(check_header(input, name, code, /*code_required=*/false));
    // No initial stock is passed, as an edit does not set the product's own level from the
    // request.
    TV_TRY(validate_product_fields(std::nullopt, input.stock_min, input.stock_max, input.units, input.variants,
                                   input.prices));
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageProducts));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // Runs inside the transaction, so that the row compared with the caller's version is the one
    // the update then changes.
    TV_TRY(check_update_target(conn, caller, input, code));
    const auto barcode = trimmed_or_none(input.barcode);
    TV_TRY(check_barcode_clashes(conn, caller.commerce_id, barcode, input.variants, input.units, input.cell_codes,
                                 input.id));

    TV_TRY(db::execute(conn, kFreeCodeOthersSql, caller.commerce_id, code, input.id));
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(auto category, resolve_category(conn, caller.commerce_id, input.category_id, input.category_name, now));
    TV_TRY_ASSIGN(auto supplier, resolve_supplier(conn, caller.commerce_id, input.supplier_id, input.supplier_name, now));
    {
        db::Stmt st = conn.prepare(kUpdateProductSql);
        st.bind_all(input.id, code, name, category, supplier, base_unit_of(input.base_unit),
                    input.stock_min.value_or(0), input.stock_max, round_to_grid(input.cost),
                    round_to_grid(input.price), barcode, now,
                    static_cast<int64_t>(input.suivi_stock ? 1 : 0));
        TV_TRY(st.run());
    }
    TV_TRY(merge_product_units(conn, caller.commerce_id, input.id, input.units));
    TV_TRY(merge_product_variants(conn, input.id, input.variants));
    TV_TRY(set_price_matrix(conn, input.id, input.prices));
    TV_TRY(replace_cell_codes(conn, input.id, input.cell_codes));
    // Comes after the merge because it sums the stored variants, kept and new. An edit that lists
    // no variant skips it, so a product that loses its last variant keeps the level it had.
    if (!input.variants.empty()) TV_TRY(follow_variant_stock(conn, caller.commerce_id, input.id, now));
    // The time the caller loaded the product with goes along with the record. The view is into
    // input, which outlives the call.
    TV_TRY(sync::capture_product(conn, caller.commerce_id, input.id, "update", now, view_of(input.original_updated_at)));
    TV_TRY(write_audit_line(conn, caller, "product_edit", "Produit modifié : " + name + " (" + code + ")", input.id,
                            std::nullopt));
    TV_TRY(txn.commit());
    return ProductOutput{input.id, code, name};
}

// The row stays, with its units, variants and code. The code remains on it until another product
// of the commerce takes it and kFreeCodeSql or kFreeCodeOthersSql renames this one.
Status deactivate_product(db::Connection& conn, const MemberContext& caller, std::string_view product_id) {
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageProducts));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    const std::string now = now_rfc3339();
    // The flag and its change record are kept or dropped together.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn, "UPDATE products SET active=0, updated_at=?2 WHERE id=?1 AND commerce_id=?3",
                       product_id, now, caller.commerce_id));
    // An unknown id and an id of another commerce both change no row and give the same answer. A
    // product that is already inactive is still matched, so repeating the call succeeds and renews
    // updated_at.
    if (conn.changes() == 0) return fail(CoreError::not_found());
    TV_TRY(sync::capture_product(conn, caller.commerce_id, product_id, "update", now));
    return txn.commit();
}

}  // namespace tarveno::catalogue
