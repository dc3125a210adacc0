// core/sync/capture/capture.hpp
// The change captures: one function per kind of business row, each appending
// one change record to the commerce's outbox on the caller's connection.
//
// A business operation takes its time once (`now`, RFC 3339 in UTC), writes its
// rows and calls the capture of each row it changed after that row's
// statement and before its commit, passing the same `now`; a capture's error
// becomes the operation's error and appends nothing. Payloads are compact JSON
// objects with their keys in byte order at every level.
#pragma once

#include "core/sync/capture/balances.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/commerce.hpp"
#include "core/sync/capture/customer.hpp"
#include "core/sync/capture/expense.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/capture/quote.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/capture/supplier.hpp"
#include "core/sync/capture/treasury.hpp"
