// The whole catalogue of the point of sale: every active product of the
// commerce by name, each with its units, variants and cell codes.
//
// A till may hold hundreds of thousands of products, so the reading follows
// the file rather than the answer's order:
// - the product rows are read in table order (their pages one after the
//   other) and kept compactly; their order by name comes from the name index
//   alone, without touching the table again;
// - when the commerce's active products are at least half of all product
//   rows, the product table and each child table are read in one pass each,
//   which then costs less than a look-up per row; else the reads go through
//   the commerce's products;
// - the large buffers are reserved up front from the product count, in huge
//   pages where the system has them (see core/base/large_buffers.hpp);
// - the category names are read once into a map instead of a look-up per
//   product;
// - the child rows are grouped by product, by `sort_order` then table order.
// Everything is read in one read transaction, then written straight into the
// answer's buffer.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/large_buffers.hpp"
#include "server/views/frame.hpp"
#include "server/views/product_children.hpp"
#include "server/views/products.hpp"
#include "server/views/written.hpp"

namespace tarveno::read {

namespace {

// Through the commerce's index, or in one pass over the whole table (no
// look-up per row) when the commerce holds most of it; table order either way.
constexpr std::string_view kProductsSql =
    "SELECT p.rowid, p.id, p.code, p.name, p.base_unit, p.stock, p.price, p.cost, p.category_id,\n"
    "p.barcode, p.suivi_stock, p.price_matrix\n"
    "FROM products p WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY p.rowid";
constexpr std::string_view kProductsWholeTableSql =
    "SELECT p.rowid, p.id, p.code, p.name, p.base_unit, p.stock, p.price, p.cost, p.category_id,\n"
    "p.barcode, p.suivi_stock, p.price_matrix\n"
    "FROM products p NOT INDEXED WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY p.rowid";

// The answer's order, from the name index (which also holds the rowid).
constexpr std::string_view kNameOrderSql =
    "SELECT p.rowid FROM products p WHERE p.commerce_id=?1 AND p.active=1 ORDER BY p.name";

constexpr std::string_view kCountSql =
    "SELECT COUNT(*) FROM products WHERE commerce_id=?1 AND active=1";

constexpr std::string_view kCategoriesSql = "SELECT id, name FROM categories WHERE commerce_id=?1";

constexpr std::string_view kAllProductsSql = "SELECT COUNT(*) FROM products";

// Each child statement starts with the product (its rowid through the join,
// its id in a pass over the table), the child's rowid and its sort key; the
// child's own columns follow.
struct ChildKind {
    std::string_view through_products;
    std::string_view whole_table;
    int first;  // first column of the child's own values
    Status (*write)(const Row&, int, JsonWriter&);
};

const ChildKind kUnits{
    "SELECT p.rowid, u.rowid, u.sort_order, u.name, u.factor, u.price, u.barcode\n"
    "FROM products p JOIN product_units u ON u.product_id = p.id\n"
    "WHERE p.commerce_id=?1 AND p.active=1",
    "SELECT u.product_id, u.rowid, u.sort_order, u.name, u.factor, u.price, u.barcode\n"
    "FROM product_units u",
    3, write_unit};

const ChildKind kVariants{
    "SELECT p.rowid, v.rowid, v.sort_order, v.value, v.stock, v.price, v.barcode\n"
    "FROM products p JOIN product_variants v ON v.product_id = p.id\n"
    "WHERE p.commerce_id=?1 AND p.active=1",
    "SELECT v.product_id, v.rowid, v.sort_order, v.value, v.stock, v.price, v.barcode\n"
    "FROM product_variants v",
    3, write_variant};

// Cell codes have no sort key: table order within a product.
const ChildKind kCells{
    "SELECT p.rowid, cc.rowid, 0, cc.unit_name, cc.variant_value, cc.barcode\n"
    "FROM products p JOIN product_cell_codes cc ON cc.product_id = p.id\n"
    "WHERE p.commerce_id=?1 AND p.active=1",
    "SELECT cc.product_id, cc.rowid, 0, cc.unit_name, cc.variant_value, cc.barcode\n"
    "FROM product_cell_codes cc",
    3, write_cell_code};

// The bytes of a text cell, without the checks of a reading (for look-up
// keys that are never written); none for another storage class.
std::optional<std::string_view> raw_text(const db::Stmt& st, int col) {
    if (sqlite3_column_type(st.raw(), col) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
    return std::string_view(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), col)));
}

// A sort key as ORDER BY compares it: NULL first, then numbers by value,
// then texts and blobs (which our writers never store; they keep table order
// among themselves).
struct SortKey {
    int storage_class = 1;
    double value = 0;
    bool operator<(const SortKey& o) const {
        if (storage_class != o.storage_class) return storage_class < o.storage_class;
        return value < o.value;
    }
};

SortKey sort_key(const db::Stmt& st, int col) {
    switch (sqlite3_column_type(st.raw(), col)) {
        case SQLITE_NULL: return {0, 0};
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return {1, sqlite3_column_double(st.raw(), col)};
        case SQLITE_TEXT: return {2, 0};
        default: return {3, 0};
    }
}


// Bytes reserved per product, from the product count: of the answer besides
// its texts (the keys and usual numbers take about 200), of its texts and of
// its child objects. A buffer grows past its reserve when needed; pages of a
// reserve that are never written cost no memory.
constexpr size_t kBytesPerProduct = 320;
constexpr size_t kTextBytesPerProduct = 96;
constexpr size_t kChildBytesPerProduct = 64;

class Catalogue {
  public:
    enum Kind { kUnitList = 0, kVariantList = 1, kCellList = 2 };

    [[nodiscard]] Status reserve(db::Connection& conn, const Params& commerce) {
        TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kCountSql, commerce));
        TV_TRY_ASSIGN(bool row, st.step());
        const size_t n = row ? static_cast<size_t>(std::max<int64_t>(st.i64(0), 0)) : 0;
        count_ = n;
        reserve_large(products_, n);
        reserve_large(rowids_, n);
        reserve_large(order_, n);
        reserve_large(texts_, n * kTextBytesPerProduct);
        texts_capacity_ = texts_.capacity();
        return {};
    }

    [[nodiscard]] Status read_categories(db::Connection& conn, const Params& commerce) {
        TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kCategoriesSql, commerce));
        Row row(st);
        while (true) {
            TV_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            std::optional<std::string_view> id = raw_text(st, 0);
            if (!id) continue;
            // A name that cannot be read fails the answer only if a product uses it.
            Result<std::string> name = std::string();
            if (auto read = row.opt_text(1); !read) {
                name = fail(std::move(read).error());
            } else if (*read) {
                name = std::move(**read);
            }
            categories_.emplace(std::string(*id), static_cast<int32_t>(category_names_.size()));
            category_names_.push_back(std::move(name));
        }
        return {};
    }

    [[nodiscard]] Status read_products(db::Connection& conn, const Params& commerce, bool whole_table) {
        TV_TRY_ASSIGN(db::Stmt st,
                      prepare_bound(conn, whole_table ? kProductsWholeTableSql : kProductsSql, commerce));
        Row row(st);
        while (true) {
            TV_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            TV_TRY_ASSIGN(int64_t rowid, row.integer(0));
            Product p;
            p.text = texts_.size();
            TV_TRY_ASSIGN(std::string_view id, row.text_view(1));
            TV_TRY_ASSIGN(std::string_view code, row.text_view(2));
            TV_TRY_ASSIGN(std::string_view name, row.text_view(3));
            TV_TRY_ASSIGN(std::string_view base_unit, row.text_view(4));
            TV_TRY_ASSIGN(p.stock, row.number(5));
            TV_TRY_ASSIGN(p.price, row.number(6));
            TV_TRY_ASSIGN(p.cost, row.number(7));
            if (std::optional<std::string_view> category = raw_text(st, 8)) {
                // Products of one category often follow each other.
                if (!last_category_id_ || *category != *last_category_id_) {
                    auto it = categories_.find(*category);
                    last_category_ = it == categories_.end() ? -1 : it->second;
                    last_category_id_ = std::string(*category);
                }
                if (last_category_ >= 0) {
                    if (!category_names_[last_category_]) return fail(category_names_[last_category_].error());
                    p.category = last_category_;
                }
            }
            TV_TRY_ASSIGN(auto barcode, row.opt_text_view(9));
            p.tracked = true;
            if (st.type(10) != db::ColType::Null) {
                TV_TRY_ASSIGN(p.tracked, row.flag(10));
            }
            TV_TRY_ASSIGN(auto matrix, row.opt_text_view(11));
            const std::optional<std::string_view> texts[kTexts] = {id, code, name, base_unit, barcode, matrix};
            for (int i = 0; i < kTexts; ++i) {
                p.len[i] = texts[i] ? static_cast<uint32_t>(texts[i]->size()) : kAbsent;
                if (texts[i]) texts_.append(*texts[i]);
            }
            readvise_if_grown(texts_, texts_capacity_);
            rowids_.push_back(rowid);
            products_.push_back(p);
        }
        return {};
    }

    // The products in the order of the name index: `order_` lists them by
    // name, `position_` gives each one's place in it.
    [[nodiscard]] Status read_order(db::Connection& conn, const Params& commerce) {
        TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kNameOrderSql, commerce));
        Row row(st);
        index_rowids();
        constexpr uint32_t kUnplaced = UINT32_MAX;
        position_.assign(products_.size(), kUnplaced);
        while (true) {
            TV_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            TV_TRY_ASSIGN(int64_t rowid, row.integer(0));
            std::optional<uint32_t> at = by_rowid(rowid);
            if (!at || position_[*at] != kUnplaced) return fail(inconsistent());
            position_[*at] = static_cast<uint32_t>(order_.size());
            order_.push_back(*at);
        }
        if (order_.size() != products_.size()) return fail(inconsistent());
        return {};
    }

    // Whether one pass over each table costs less than a look-up per product
    // row: when the commerce's active products are at least half of all
    // product rows (counted by `reserve`).
    [[nodiscard]] Result<bool> whole_tables_pay(db::Connection& conn) const {
        TV_TRY_ASSIGN(std::optional<int64_t> all, db::query_i64(conn, kAllProductsSql));
        return static_cast<int64_t>(count_) * 2 >= all.value_or(0) && count_ > 0;
    }

    [[nodiscard]] Status read_children(db::Connection& conn, const Params& commerce, Kind kind,
                                       const ChildKind& child, bool whole_table) {
        if (products_.empty()) return {};
        if (whole_table && ids_.empty()) index_ids();
        if (children_.capacity() == 0) {
            reserve_large(children_, products_.size() * kChildBytesPerProduct);
            children_capacity_ = children_.capacity();
        }
        const std::string_view sql = whole_table ? child.whole_table : child.through_products;
        TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, sql, whole_table ? Params{} : commerce));
        Row row(st);
        std::vector<Entry>& entries = kinds_[kind].entries;
        if (entries.capacity() == 0) reserve_large(entries, products_.size());
        while (true) {
            TV_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            std::optional<uint32_t> product;
            if (whole_table) {
                // Rows of other commerces' or inactive products are skipped unread.
                std::optional<std::string_view> id = raw_text(st, 0);
                if (!id) continue;
                product = by_id(*id);
                if (!product) continue;
            } else {
                TV_TRY_ASSIGN(int64_t rowid, row.integer(0));
                product = by_rowid(rowid);
                if (!product) return fail(inconsistent());
            }
            TV_TRY_ASSIGN(int64_t child_rowid, row.integer(1));
            // Grouped by the product's place in the answer, read in that order.
            Entry e{position_[*product], sort_key(st, 2), child_rowid, children_.size(), 0};
            JsonWriter w(children_);  // a lone value: no comma before it
            TV_TRY(child.write(row, child.first, w));
            readvise_if_grown(children_, children_capacity_);
            e.end = children_.size();
            entries.push_back(e);
        }
        return {};
    }

    // Orders every kind's children by product (a stable counting sort over
    // the products' places in the answer), then within a product by sort key
    // and table order. What only served the reading is freed here, before
    // the answer is written: the answer is the largest buffer of all.
    void group() {
        const size_t n = products_.size();
        for (KindLists& k : kinds_) {
            std::vector<Entry> entries = std::move(k.entries);
            k.starts.assign(n + 1, 0);
            for (const Entry& e : entries) ++k.starts[e.product + 1];
            for (size_t i = 1; i < k.starts.size(); ++i) k.starts[i] += k.starts[i - 1];
            std::vector<uint32_t> next(k.starts.begin(), k.starts.end() - 1);
            std::vector<uint32_t> order(entries.size());
            for (uint32_t i = 0; i < entries.size(); ++i) order[next[entries[i].product]++] = i;
            for (size_t p = 0; p < n; ++p) {
                if (k.starts[p + 1] - k.starts[p] < 2) continue;
                std::sort(order.begin() + k.starts[p], order.begin() + k.starts[p + 1], [&](uint32_t a, uint32_t b) {
                    const Entry& x = entries[a];
                    const Entry& y = entries[b];
                    if (x.sort < y.sort) return true;
                    if (y.sort < x.sort) return false;
                    return x.rowid < y.rowid;
                });
            }
            reserve_large(k.spans, order.size());
            k.spans.resize(order.size());
            for (size_t i = 0; i < order.size(); ++i) {
                const Entry& e = entries[order[i]];
                k.spans[i] = Span{e.begin, static_cast<uint32_t>(e.end - e.begin)};
            }
        }
        std::vector<IdSlot>().swap(ids_);
        std::vector<uint32_t>().swap(rowid_table_);
        std::vector<int64_t>().swap(rowids_);
        std::vector<uint32_t>().swap(position_);
    }

    // The array of the products by name; `with_children` false writes the
    // bare product rows.
    void write(JsonWriter& w, bool with_children) const {
        std::string& out = w.buffer();
        reserve_large(out, out.size() + 32 + children_.size() + 2 * texts_.size() +
                               products_.size() * kBytesPerProduct);
        w.begin_array();
        // The products are read in an order unrelated to the one of their
        // rows: their rows and texts are fetched ahead of use.
        constexpr size_t kAhead = 8;
        for (size_t pos = 0; pos < order_.size(); ++pos) {
            if (pos + kAhead < order_.size()) {
                const Product& next = products_[order_[pos + kAhead]];
                __builtin_prefetch(&next);
                __builtin_prefetch(texts_.data() + next.text);
            }
            write_product(w, order_[pos], static_cast<uint32_t>(pos), with_children);
        }
        w.end_array();
    }

  private:
    static constexpr int kTexts = 6;  // id, code, name, base unit, barcode, price matrix
    static constexpr uint32_t kAbsent = UINT32_MAX;

    struct Product {
        size_t text = 0;         // first byte of its texts in `texts_`
        uint32_t len[kTexts]{};  // kAbsent for a NULL barcode or matrix
        int32_t category = -1;   // index into `category_names_`, -1 for none
        bool tracked = true;
        double stock = 0;
        double price = 0;
        double cost = 0;
    };
    struct Entry {
        uint32_t product;  // its place in the answer
        SortKey sort;
        int64_t rowid;
        size_t begin;
        size_t end;
    };
    struct Span {
        size_t begin;     // in `children_`
        uint32_t length;
    };
    struct KindLists {
        std::vector<Entry> entries;    // as read, until grouped
        std::vector<uint32_t> starts;  // first index into `spans` of each product
        std::vector<Span> spans;       // the children's texts, grouped by product
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    static CoreError inconsistent() {
        return CoreError::database(SQLITE_INTERNAL, "catalogue: products changed between two statements");
    }

    // Rowids are usually dense: a direct table over their span when it is
    // small, else a binary search.
    void index_rowids() {
        if (rowids_.empty()) return;
        const uint64_t span = static_cast<uint64_t>(rowids_.back()) - static_cast<uint64_t>(rowids_.front()) + 1;
        if (span > 4 * static_cast<uint64_t>(rowids_.size()) + 1024) return;
        rowid_table_.assign(span, kAbsent);
        for (uint32_t i = 0; i < rowids_.size(); ++i) rowid_table_[rowids_[i] - rowids_.front()] = i;
    }

    std::optional<uint32_t> by_rowid(int64_t rowid) const {
        if (!rowid_table_.empty()) {
            if (rowid < rowids_.front() || rowid > rowids_.back()) return std::nullopt;
            uint32_t at = rowid_table_[static_cast<uint64_t>(rowid - rowids_.front())];
            if (at == kAbsent) return std::nullopt;
            return at;
        }
        auto it = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
        if (it == rowids_.end() || *it != rowid) return std::nullopt;
        return static_cast<uint32_t>(it - rowids_.begin());
    }

    std::optional<std::string_view> text(const Product& p, int field) const {
        if (p.len[field] == kAbsent) return std::nullopt;
        size_t at = p.text;
        for (int i = 0; i < field; ++i)
            if (p.len[i] != kAbsent) at += p.len[i];
        return std::string_view(texts_).substr(at, p.len[field]);
    }

    // An open-addressing table of the product ids. A slot holds where the
    // id's text is and a part of its hash, so that a look-up reads the slot
    // and the text only (each a cache miss on a large catalogue).
    struct IdSlot {
        uint64_t text = 0;       // offset of the id in `texts_`
        uint32_t length = 0;     // its length; slots with no product have kAbsent
        uint32_t fingerprint = 0;
        uint32_t product = 0;
    };

    void index_ids() {
        size_t capacity = 16;
        while (capacity < products_.size() + products_.size() / 2) capacity *= 2;
        reserve_large(ids_, capacity);
        ids_.assign(capacity, IdSlot{0, kAbsent, 0, 0});
        for (uint32_t i = 0; i < products_.size(); ++i) {
            const size_t hash = Hash{}(*text(products_[i], 0));
            size_t at = hash & (capacity - 1);
            while (ids_[at].length != kAbsent) at = (at + 1) & (capacity - 1);
            ids_[at] = IdSlot{products_[i].text, products_[i].len[0], static_cast<uint32_t>(hash >> 32), i};
        }
    }

    std::optional<uint32_t> by_id(std::string_view id) const {
        const size_t mask = ids_.size() - 1;
        const size_t hash = Hash{}(id);
        for (size_t at = hash & mask; ids_[at].length != kAbsent; at = (at + 1) & mask) {
            const IdSlot& slot = ids_[at];
            if (slot.fingerprint == static_cast<uint32_t>(hash >> 32) && slot.length == id.size() &&
                std::string_view(texts_).substr(slot.text, slot.length) == id)
                return slot.product;
        }
        return std::nullopt;
    }

    // The bytes that a product's list of one kind takes.
    size_t children_room(Kind kind, uint32_t pos) const {
        const KindLists& k = kinds_[kind];
        if (k.spans.empty()) return 2;
        size_t room = 2;
        for (uint32_t i = k.starts[pos]; i < k.starts[pos + 1]; ++i) room += k.spans[i].length + 1;
        return room;
    }

    char* put_children(char* out, Kind kind, uint32_t pos) const {
        const KindLists& k = kinds_[kind];
        *out++ = '[';
        if (!k.spans.empty()) {
            for (uint32_t i = k.starts[pos]; i < k.starts[pos + 1]; ++i) {
                if (i != k.starts[pos]) *out++ = ',';
                out = put_bytes(out, std::string_view(children_).substr(k.spans[i].begin, k.spans[i].length));
            }
        }
        *out++ = ']';
        return out;
    }

    // One product object (keys in byte order), written as one block: its
    // room is counted first, then the bytes are put in place.
    void write_product(JsonWriter& w, uint32_t at, uint32_t pos, bool with_children) const {
        const Product& p = products_[at];
        const std::optional<std::string_view> matrix = text(p, 5);
        std::string prices;  // the price cells: "[]" for none, else the parsed matrix
        if (matrix) append_json(prices, parse_price_matrix(std::string(*matrix)));
        const std::string_view category =
            p.category < 0 ? std::string_view() : std::string_view(*category_names_[p.category]);
        // Keys, punctuation and literals take under 200 bytes.
        size_t room = 256 + 3 * kJsonNumberRoom + prices.size() + json_string_room(category.size());
        for (int i = 0; i < 5; ++i) {
            if (p.len[i] != kAbsent) room += json_string_room(p.len[i]);
        }
        if (with_children) room += children_room(kCellList, pos) + children_room(kUnitList, pos) +
                                   children_room(kVariantList, pos);
        const std::optional<std::string_view> barcode = text(p, 4);
        w.block(room, [&](char* o) {
            o = put_bytes(o, "{\"barcode\":");
            o = barcode ? put_json_string(o, *barcode) : put_bytes(o, "null");
            o = put_json_string(put_bytes(o, ",\"base_unit\":"), *text(p, 3));
            o = put_json_string(put_bytes(o, ",\"categorie\":"), category);
            if (with_children) o = put_children(put_bytes(o, ",\"cell_codes\":"), kCellList, pos);
            o = put_json_string(put_bytes(o, ",\"code\":"), *text(p, 1));
            o = put_json_number(put_bytes(o, ",\"cout\":"), p.cost);
            o = put_json_string(put_bytes(o, ",\"id\":"), *text(p, 0));
            o = put_json_string(put_bytes(o, ",\"nom\":"), *text(p, 2));
            o = put_bytes(put_bytes(o, ",\"prices\":"), matrix ? std::string_view(prices) : std::string_view("[]"));
            o = put_json_number(put_bytes(o, ",\"prix\":"), p.price);
            o = put_json_number(put_bytes(o, ",\"stock\":"), p.stock);
            o = put_bytes(put_bytes(o, ",\"suivi_stock\":"), p.tracked ? "true" : "false");
            if (with_children) {
                o = put_children(put_bytes(o, ",\"units\":"), kUnitList, pos);
                o = put_children(put_bytes(o, ",\"variants\":"), kVariantList, pos);
            }
            return put_bytes(o, "}");
        });
    }

    std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> categories_;
    std::vector<Result<std::string>> category_names_;
    std::optional<std::string> last_category_id_;  // of the previous product, and its index
    int32_t last_category_ = -1;
    std::vector<Product> products_;  // in table order
    std::vector<int64_t> rowids_;    // their rowids, ascending
    std::string texts_;
    std::vector<uint32_t> order_;     // indexes into `products_`, by name
    std::vector<uint32_t> position_;  // place of each product in `order_`
    std::vector<IdSlot> ids_;
    std::vector<uint32_t> rowid_table_;  // rowid - first rowid -> index, when dense
    std::string children_;  // every child object, written once
    size_t children_capacity_ = 0;
    size_t texts_capacity_ = 0;
    size_t count_ = 0;  // active products of the commerce, as counted first
    KindLists kinds_[3];
};

[[nodiscard]] Status read_catalogue_into(Catalogue& c, db::Connection& conn, std::string_view commerce_id,
                                         std::optional<CatalogueRead> children) {
    const Params commerce{std::string(commerce_id)};
    TV_TRY(c.reserve(conn, commerce));
    TV_TRY(c.read_categories(conn, commerce));
    const CatalogueRead how = children.value_or(CatalogueRead::kChosen);
    bool whole_tables = how == CatalogueRead::kWholeTables;
    if (how == CatalogueRead::kChosen) {
        TV_TRY_ASSIGN(whole_tables, c.whole_tables_pay(conn));
    }
    TV_TRY(c.read_products(conn, commerce, whole_tables));
    TV_TRY(c.read_order(conn, commerce));
    if (!children) return {};
    TV_TRY(c.read_children(conn, commerce, Catalogue::kUnitList, kUnits, whole_tables));
    TV_TRY(c.read_children(conn, commerce, Catalogue::kVariantList, kVariants, whole_tables));
    TV_TRY(c.read_children(conn, commerce, Catalogue::kCellList, kCells, whole_tables));
    c.group();
    return {};
}

}  // namespace

Status write_catalogue(db::Connection& conn, std::string_view commerce_id, JsonWriter& w,
                       CatalogueRead children) {
    Catalogue c;
    {
        db::ReadSnapshot snapshot(conn);
        TV_TRY(read_catalogue_into(c, conn, commerce_id, children));
    }
    w.begin_object();
    c.write(w.key("produits"), true);
    w.end_object();
    return {};
}

Result<nlohmann::json> read_catalogue(db::Connection& conn, std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) { return write_catalogue(conn, commerce_id, w); });
}

Result<nlohmann::json> read_catalogue_rows(db::Connection& conn, std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) -> Status {
        Catalogue c;
        {
            db::ReadSnapshot snapshot(conn);
            TV_TRY(read_catalogue_into(c, conn, commerce_id, std::nullopt));
        }
        c.write(w, false);
        return {};
    });
}

}  // namespace tarveno::read
