// records/records.hpp
// Every request, query and response record, and the decoding frame.
#pragma once

#include "records/commerce_list.hpp"
#include "records/frame.hpp"
#include "records/accounts.hpp"
#include "records/answers.hpp"
#include "records/catalogue.hpp"
#include "records/money.hpp"
#include "records/partners.hpp"
#include "records/queries.hpp"
#include "records/sales.hpp"
#include "records/sync.hpp"
