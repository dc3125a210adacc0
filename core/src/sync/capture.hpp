// The change captures: one function per kind of business row, each appending
// one change record to the commerce's outbox on the caller's connection.
//
// A business operation takes its time once (`now`, RFC 3339 in UTC), writes its
// rows and calls the capture of each row it changed after that row's
// statement and before its commit, passing the same `now`; a capture's error
// becomes the operation's error and appends nothing. Payloads are compact JSON
// objects with their keys in byte order at every level.
#pragma once

#include "sync/cash_capture.hpp"
#include "sync/catalogue_capture.hpp"
#include "sync/commerce_capture.hpp"
#include "sync/customer_capture.hpp"
#include "sync/expense_capture.hpp"
#include "sync/member_capture.hpp"
#include "sync/outbox.hpp"
#include "sync/quote_capture.hpp"
#include "sync/single_row_edit.hpp"
#include "sync/supplier_capture.hpp"
#include "sync/treasury_capture.hpp"
