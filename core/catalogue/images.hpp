// core/catalogue/images.hpp
// The check that every stored image passes: a PNG, JPEG or WebP file written
// as a standard base64 data URL, with its signature and, where its head shows
// it, a picture size of 1 to 8,000 pixels a side. Only the first 4,096
// characters of the payload are decoded.
#pragma once

#include <string_view>

namespace tarveno::catalogue {

inline constexpr std::string_view kImageFormatRefused =
    "Format d'image non autorisé : image PNG, JPEG ou WebP en base64 attendue.";
inline constexpr std::string_view kImageTooLarge = "Image trop volumineuse.";

// True when the text is an acceptable image data URL.
bool check_image_data_url(std::string_view data_url);

}  // namespace tarveno::catalogue
