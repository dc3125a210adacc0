// Every request, query and response record, and the decoding frame.
#pragma once

#include "commerce_list.hpp"
#include "frame.hpp"
#include "records_accounts.hpp"
#include "records_answers.hpp"
#include "records_catalogue.hpp"
#include "records_money.hpp"
#include "records_partners.hpp"
#include "records_queries.hpp"
#include "records_sales.hpp"
#include "records_sync.hpp"
