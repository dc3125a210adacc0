// records/queries.hpp
// Query records of the list, report, search and filter routes: every field is
// optional, integers are read from decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

// Query of "GET /api/audit".
struct AuditQuery {
    std::optional<std::string> action;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;

    bool operator==(const AuditQuery&) const = default;
};
TV_DESCRIBE(AuditQuery)

// Query of "GET /api/devis".
struct StatutQuery {
    std::optional<std::string> statut;

    bool operator==(const StatutQuery&) const = default;
};
TV_DESCRIBE(StatutQuery)

// Query of "GET /api/produits/codes/generer".
struct LongueurQuery {
    std::optional<std::uint64_t> n;
    std::optional<std::uint64_t> longueur;

    bool operator==(const LongueurQuery&) const = default;
};
TV_DESCRIBE(LongueurQuery)

// Query of "GET /api/ventes" and "GET /api/achats".
struct ListQuery {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;

    bool operator==(const ListQuery&) const = default;
};
TV_DESCRIBE(ListQuery)

// Query of the report routes.
struct ReportQuery {
    std::optional<std::string> periode;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> produit;

    bool operator==(const ReportQuery&) const = default;
};
TV_DESCRIBE(ReportQuery)

// Query of "GET /api/recherche".
struct SearchQuery {
    std::optional<std::string> q;

    bool operator==(const SearchQuery&) const = default;
};
TV_DESCRIBE(SearchQuery)

}  // namespace tarveno::records
