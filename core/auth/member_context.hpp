// core/auth/member_context.hpp
// The member behind a request: who acts, in which membership and commerce.
#pragma once

#include <string>

namespace tarveno {

// The six texts of a member, in this order. A local session carries the same
// six texts; member resolution builds one for every business request.
struct MemberContext {
    std::string account_id;
    std::string membership_id;
    std::string commerce_id;
    std::string role;
    std::string account_name;
    std::string commerce_name;
};

}  // namespace tarveno
