// core/base/text_upper.hpp
// Unicode upper-casing with the full mapping (one character may become
// several, as ß becomes SS), used for codes, initials and names.
#pragma once

#include <string>
#include <string_view>

namespace tarveno {

std::string upper_unicode(std::string_view text);

}  // namespace tarveno
