/*
 * Defines the field tables that map query-string keys to the filter, paging and search structs.
 */
#include "records/queries.hpp"

namespace tarveno::records {

// Each field here is OptionalTail, so a missing key leaves the member at none and the reader of
// the record must choose the fallback itself.
TV_RECORD(AuditQuery, TV_FIELD(action, OptionalTail), TV_FIELD(from, OptionalTail),
          TV_FIELD(to, OptionalTail), TV_FIELD(offset, OptionalTail), TV_FIELD(limit, OptionalTail))
TV_RECORD(StatutQuery, TV_FIELD(statut, OptionalTail))
TV_RECORD(LongueurQuery, TV_FIELD(n, OptionalTail), TV_FIELD(longueur, OptionalTail))
TV_RECORD(ListQuery, TV_FIELD(from, OptionalTail), TV_FIELD(to, OptionalTail), TV_FIELD(offset, OptionalTail),
          TV_FIELD(limit, OptionalTail))
TV_RECORD(ReportQuery, TV_FIELD(periode, OptionalTail), TV_FIELD(from, OptionalTail),
          TV_FIELD(to, OptionalTail), TV_FIELD(produit, OptionalTail))
TV_RECORD(SearchQuery, TV_FIELD(q, OptionalTail))

}  // namespace tarveno::records
