// server/routes/sync.hpp
// Routes of the synchronisation conflicts, the sync diagnostics and the relay's
// sync push.
#pragma once

#include <cstddef>
#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

// The body limit of POST /api/sync/push: a push of one record of the largest
// that any route writes (a request body of up to 2 MiB, its text escaped once
// more in the record's payload), with its envelope.
inline constexpr size_t kSyncPushBodyLimit = 8u * 1024u * 1024u;

std::vector<Route> sync_routes();

}  // namespace tarveno
