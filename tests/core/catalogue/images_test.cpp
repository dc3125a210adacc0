// The image data URL check: prefix and subtype, payload alphabet, head
// decoding, signatures and picture sizes of PNG, JPEG and WebP.
#include <gtest/gtest.h>

#include "core/catalogue/images.hpp"
#include "tests/support/image_data.hpp"

namespace tarveno::catalogue {
namespace {

using testing::base64;
using testing::data_url;
using testing::jpeg_bytes;
using testing::png_bytes;
using testing::webp_lossy_bytes;

// Some accepted rows show where the check stops looking: when the picture size cannot be read from
// the decoded head, the image passes.
TEST(ImageCheck, Vectors) {
    const std::string png = png_bytes(640, 480);
    const std::string png_b64 = base64(png);
    // Base64 ends with zero, one or two '=' signs, and the loop removes however many there are.
    std::string unpadded = png_b64;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    struct Case {
        const char* name;
        std::string url;
        bool ok;
    };
    // A side of 8000 passes, while 8001 and 0 are refused. A PNG keeps its width in bytes 16 to 19
    // and its height in 20 to 23, so a head cut to 18 bytes has no complete size and passes.
    // Padding is refused inside the head but accepted after it. The lossless WebP gives its length
    // of 16 explicitly, because the literal contains zero bytes that would otherwise end the
    // string early.
    const Case cases[] = {
        {"png", data_url("png", png), true},
        {"empty payload", "data:image/png;base64,", false},
        {"capital subtype", data_url("PNG", png), false},
        {"svg", data_url("svg+xml", png), false},
        {"gif", data_url("gif", png), false},
        {"parameter", "data:image/png;charset=x;base64," + png_b64, false},
        {"not an image", "data:text/png;base64," + png_b64, false},
        {"png declared jpg", data_url("jpg", png), false},
        {"png declared webp", data_url("webp", png), false},
        {"jpeg as jpg", data_url("jpg", jpeg_bytes(100, 50)), true},
        {"jpeg as jpeg", data_url("jpeg", jpeg_bytes(100, 50)), true},
        {"line break", data_url("png", png) + "\n", false},
        {"url-safe alphabet", "data:image/png;base64,-_" + png_b64, false},
        {"no final padding", "data:image/png;base64," + unpadded, true},
        {"three characters", "data:image/png;base64,iVB", false},
        {"padding inside the head", "data:image/png;base64,iV==" + png_b64, false},
        {"padding after the head", data_url("png", png) + std::string(4096, 'A') + "==", true},
        {"png 8000 x 8000", data_url("png", png_bytes(8000, 8000)), true},
        {"png 8001 x 10", data_url("png", png_bytes(8001, 10)), false},
        {"png width 0", data_url("png", png_bytes(0, 10)), false},
        {"png head under 24 bytes", data_url("png", png.substr(0, 18)), true},
        {"jpeg 9000 x 100", data_url("jpeg", jpeg_bytes(9000, 100)), false},
        {"jpeg frame beyond the head", data_url("jpeg", jpeg_bytes(9000, 100, 4000)), true},
        {"webp lossy 8001 wide", data_url("webp", webp_lossy_bytes(8001, 10)), false},
        {"webp lossy", data_url("webp", webp_lossy_bytes(800, 600)), true},
        {"webp lossless", data_url("webp", std::string("RIFF\0\0\0\0WEBPVP8L", 16) + std::string(30, '\xff')), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_image_data_url(c.url), c.ok);
    }
}

}  // namespace
}  // namespace tarveno::catalogue
