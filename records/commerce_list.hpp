// records/commerce_list.hpp
// The answer of "GET /api/mes-commerces": {"commerces":[...]}, one object per
// commerce in the order given, keys in byte order (id, logo, nom), logo null
// when the commerce has no image.
#pragma once

#include <string>
#include <vector>

#include "records/accounts.hpp"

namespace tarveno::records {

std::string encode_commerce_list(const std::vector<CommerceListItem>& items);

}  // namespace tarveno::records
