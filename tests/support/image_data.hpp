// tests/support/image_data.hpp
// Small image files built byte by byte for the image tests: PNG, JPEG and
// WebP heads of a chosen size, and their base64 data URLs.
#pragma once

#include <cstdint>
#include <string>

namespace tarveno::testing {

std::string base64(const std::string& bytes);
std::string png_bytes(uint32_t width, uint32_t height);
// A JPEG whose frame header follows `padding` bytes of an APP1 segment.
std::string jpeg_bytes(uint16_t width, uint16_t height, size_t padding = 14);
std::string webp_lossy_bytes(uint16_t width, uint16_t height);
std::string data_url(const std::string& subtype, const std::string& bytes);
// A valid PNG data URL of exactly `size` bytes (a payload of `A`s after the head).
std::string png_url_of_size(size_t size);

}  // namespace tarveno::testing
