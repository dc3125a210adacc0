/*
 * Wraps the encoded list of commerces in an object under the single key "commerces".
 */
#include "records/commerce_list.hpp"

#include "records/frame.hpp"

namespace tarveno::records {

std::string encode_commerce_list(const std::vector<CommerceListItem>& items) {
    std::string out = "{\"commerces\":";
    out += encode_list(items, true);
    out.push_back('}');
    return out;
}

}  // namespace tarveno::records
