/*
 * Judges an image data URL by its text: it splits off the subtype and payload, runs over the whole
 * payload for its alphabet, then decodes only the head and looks there for the signature of the
 * declared format. The size readers come last and answer true whenever the head ends before the
 * dimensions or does not show them, so they refuse only a size they have read. The byte readers do
 * no bounds check, so their callers test the length first.
 */
#include "core/catalogue/images.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarveno::catalogue {

namespace {

// A multiple of 4, so a full head is whole base64 groups and decodes to at most 3,072 bytes.
constexpr size_t kHeadChars = 4096;
constexpr uint32_t kMaxSide = 8000;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Padding needs its own test because base64_value gives -1 for "=".
bool is_base64_char(char c) {
    return base64_value(c) >= 0 || c == '=';
}

// Standard base64 of a text whose length is a multiple of 4: padding only as
// the canonical "=" or "==" at the very end, with zero leftover bits.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // A byte needs at least two characters (12 bits), so "=" can only stand third or
                // fourth in the last group.
                if (!last || j < 2) return std::nullopt;
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[j] = base64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, the bytes
        // "Man".
        const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad == 2) {
            // Only the top 8 bits are data here: "TQ==" gives 0x4D0000 and passes, "TR==" gives
            // 0x4D1000 and is refused.
            if (n & 0xFFFF) return std::nullopt;
            break;
        }
        out += static_cast<char>((n >> 8) & 0xFF);
        if (pad == 1) {
            if (n & 0xFF) return std::nullopt;
            break;
        }
        out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// Plain char may be signed, and 0xFF would then compare as -1.
uint8_t byte(std::string_view b, size_t i) {
    return static_cast<uint8_t>(b[i]);
}
uint32_t be32(std::string_view b, size_t i) {
    return (uint32_t(byte(b, i)) << 24) | (uint32_t(byte(b, i + 1)) << 16) | (uint32_t(byte(b, i + 2)) << 8) |
           uint32_t(byte(b, i + 3));
}
uint32_t be16(std::string_view b, size_t i) {
    return (uint32_t(byte(b, i)) << 8) | uint32_t(byte(b, i + 1));
}
bool side_ok(uint32_t v) {
    return v >= 1 && v <= kMaxSide;
}

// Width and height are big-endian at offsets 16 and 20, so 24 bytes are needed to read both.
bool png_size_ok(std::string_view head) {
    if (head.size() < 24) return true;
    return side_ok(be32(head, 16)) && side_ok(be32(head, 20));
}

bool jpeg_size_ok(std::string_view head) {
    if (head.size() < 11) return true;
    size_t o = 2;
    while (true) {
        if (o + 1 >= head.size()) return true;
        if (byte(head, o) != 0xFF) return true;
        const uint8_t m = byte(head, o + 1);
        // C4, C8 and CC lie in the range of the frame headers but carry no picture size, so the
        // walk steps over them.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (o + 9 > head.size()) return true;
            return side_ok(be16(head, o + 5)) && side_ok(be16(head, o + 7));
        }
        if (o + 4 > head.size()) return true;
        const uint32_t length = be16(head, o + 2);
        if (length < 2) return true;
        // The segment length counts its own two bytes but not the marker: a segment at 2 with
        // length 16 puts the next marker at 20.
        o = o + 2 + length;
        if (o + 8 >= head.size()) return true;
    }
}

bool webp_size_ok(std::string_view head) {
    if (head.size() < 30 || head.substr(12, 4) != "VP8 ") return true;
    // Each side has 14 bits, and the mask drops the two scaling bits above them: bytes 0x80 and
    // 0x42 give 128 + 256 * 2 = 640.
    const uint32_t width = byte(head, 26) + 256u * (byte(head, 27) & 0x3F);
    const uint32_t height = byte(head, 28) + 256u * (byte(head, 29) & 0x3F);
    return side_ok(width) && side_ok(height);
}

}  // namespace

bool check_image_data_url(std::string_view data_url) {
    constexpr std::string_view kPrefix = "data:image/";
    if (data_url.size() < kPrefix.size() || !data_url.starts_with(kPrefix)) return false;
    std::string_view rest = data_url.substr(kPrefix.size());
    const size_t marker = rest.find(";base64,");
    if (marker == std::string_view::npos) return false;
    const std::string_view subtype = rest.substr(0, marker);
    if (subtype != "png" && subtype != "jpg" && subtype != "jpeg" && subtype != "webp") return false;
    const std::string_view payload = rest.substr(marker + 8);
    if (payload.empty()) return false;
    for (char c : payload)
        if (!is_base64_char(c)) return false;
    std::string_view head_text = payload.substr(0, std::min(payload.size(), kHeadChars));
    // The decoder reads whole groups of four, so a payload of 10 characters has 8 decoded; one
    // under 4 leaves an empty head, which fails the signature test.
    head_text = head_text.substr(0, head_text.size() / 4 * 4);
    auto head = decode_base64(head_text);
    if (!head) return false;
    const std::string_view h = *head;
    if (subtype == "png") {
        if (h.size() < 8 || h.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return false;
        return png_size_ok(h);
    }
    if (subtype == "webp") {
        if (h.size() < 12 || h.substr(0, 4) != "RIFF" || h.substr(8, 4) != "WEBP") return false;
        return webp_size_ok(h);
    }
    if (h.size() < 3 || byte(h, 0) != 0xFF || byte(h, 1) != 0xD8 || byte(h, 2) != 0xFF) return false;
    return jpeg_size_ok(h);
}

}  // namespace tarveno::catalogue
