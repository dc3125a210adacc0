// server/admin/audit_push.hpp
// The background copy of the administrators' journal to the cloud table of
// the same name: every 60 seconds, at most 200 undelivered rows, oldest first.
#pragma once

#include <memory>

#include "server/cloud/client.hpp"
#include "server/db_pool.hpp"

namespace tarveno::admin {

inline constexpr int64_t kAuditPushBatch = 200;

// One cycle: read the batch, send it, mark it delivered on a 2xx answer.
// Holds a connection only to read and to mark, never across the request.
void run_audit_push_cycle(DbPool& pool, const CloudClient& client);

// Starts the task for the life of the process (a thread of its own that
// sleeps 60 seconds before each cycle).
void start_audit_push_task(std::shared_ptr<DbPool> pool, std::shared_ptr<CloudClient> client);

}  // namespace tarveno::admin
