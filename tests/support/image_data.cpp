/*
 * Builds image heads as raw byte strings and wraps them as base64 data URLs. The builders write
 * the signature and the size fields but no real pixel data, so the results suit code that reads
 * dimensions, not a decoder. PNG and JPEG numbers go through the big-endian helpers; WebP
 * dimensions are written low byte first.
 */
#include "tests/support/image_data.hpp"

namespace tarveno::testing {

namespace {
void be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void be16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}
}  // namespace

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int j = 3; j >= 0; --j) out += alphabet[(n >> (6 * j)) & 63];
    }
    if (i + 1 == bytes.size()) {
        // One byte left: "M" (77) gives the indices 19 and 16, so "TQ==".
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left: "Ma" gives the indices 19, 22 and 4, so "TWE=".
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string png_bytes(uint32_t width, uint32_t height) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    be32(s, 13);
    s += "IHDR";
    be32(s, width);
    be32(s, height);
    // The length is passed because the literal holds zero bytes, at which a plain C string would
    // end.
    s += std::string("\x08\x06\x00\x00\x00", 5);
    s += std::string(4, '\0');  // CRC, not checked
    return s;
}

std::string jpeg_bytes(uint16_t width, uint16_t height, size_t padding) {
    std::string s("\xFF\xD8", 2);
    s += std::string("\xFF\xE1", 2);
    // A segment length counts its own two bytes: the default padding of 14 gives 16. Padding above
    // 65533 would wrap.
    be16(s, static_cast<uint16_t>(padding + 2));
    s += std::string(padding, 'x');
    s += std::string("\xFF\xC0", 2);
    be16(s, 17);
    s += '\x08';
    be16(s, height);
    be16(s, width);
    s += std::string(12, '\x01');
    return s;
}

std::string webp_lossy_bytes(uint16_t width, uint16_t height) {
    std::string s = "RIFF";
    be32(s, 0);
    s += "WEBPVP8 ";
    be32(s, 0);
    s += std::string("\x10\x02\x00\x9d\x01\x2a", 6);
    s += static_cast<char>(width & 0xFF);
    // Dimensions have 14 bits: 300 is written as 0x2C, 0x01, and values above 16383 lose their top
    // bits.
    s += static_cast<char>((width >> 8) & 0x3F);
    s += static_cast<char>(height & 0xFF);
    s += static_cast<char>((height >> 8) & 0x3F);
    s += std::string(6, '\0');
    return s;
}

std::string data_url(const std::string& subtype, const std::string& bytes) {
    return "data:image/" + subtype + ";base64," + base64(bytes);
}

std::string png_url_of_size(size_t size) {
    std::string url = data_url("png", png_bytes(10, 10));
    // The 33 byte head encodes to 44 characters without "=", so the added letters continue the
    // base64. A size below 66 returns the 66 character URL uncut.
    if (url.size() < size) url += std::string(size - url.size(), 'A');
    return url;
}

}  // namespace tarveno::testing
