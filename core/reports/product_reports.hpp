// core/reports/product_reports.hpp
// The sub-reports of a report window: sales and returns per product, the sale
// lines and the returned lines of one product, and the sellers ranked by
// revenue. Each needs "voir_rapports" and reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"

namespace tarveno::reports {

struct ProductReportRow {
    std::string code;
    std::string name;
    std::string category;
    std::optional<std::string> product_id;
    double qty = 0;
    double revenue = 0;
    double returned_qty = 0;
    double returned_amount = 0;
    double margin = 0;
    int64_t tickets = 0;
};

struct ProductDetailRow {
    std::string date;
    std::string sale_ref;
    std::string client;
    std::string seller;
    double qty = 0;
    std::optional<std::string> unit;
    double unit_price = 0;
    double discount = 0;
    double total = 0;
    std::string state;
    std::optional<std::string> payments;
};

struct ProductReturnRow {
    std::string created_at;
    std::string sale_ref;
    double qty = 0;
    double refund = 0;
    std::string reason;
};

struct SellerReportRow {
    std::string account_id;
    std::string name;
    int64_t tickets = 0;
    double revenue = 0;
    double margin = 0;
};

// One row per product sold or returned in the window, highest revenue first.
// The groups of one product id sold under several names are merged into one
// row (quantities, revenue, margin and tickets added).
[[nodiscard]] Result<std::vector<ProductReportRow>> product_report(db::Connection& conn,
                                                                   const MemberContext& member,
                                                                   std::string_view periode,
                                                                   const std::optional<std::string>& from,
                                                                   const std::optional<std::string>& to);

// The 1000 newest sale lines (not cancelled) that bear exactly this product
// name in the window.
[[nodiscard]] Result<std::vector<ProductDetailRow>> product_detail_report(
    db::Connection& conn, const MemberContext& member, const std::string& product_name,
    std::string_view periode, const std::optional<std::string>& from, const std::optional<std::string>& to);

// Every returned line of the product name whose return falls in the window,
// newest first.
[[nodiscard]] Result<std::vector<ProductReturnRow>> product_returns_report(
    db::Connection& conn, const MemberContext& member, const std::string& product_name,
    std::string_view periode, const std::optional<std::string>& from, const std::optional<std::string>& to);

// Sellers with at least one sale (not cancelled) in the window, highest
// revenue first.
[[nodiscard]] Result<std::vector<SellerReportRow>> sellers_report(db::Connection& conn,
                                                                  const MemberContext& member,
                                                                  std::string_view periode,
                                                                  const std::optional<std::string>& from,
                                                                  const std::optional<std::string>& to);

}  // namespace tarveno::reports
