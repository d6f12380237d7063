/*
 * Feeds one input to the image verifier through a scratch file and accepts two outcomes: an
 * ImageError, or a result with plausible dimensions.
 */
#include <exception>

#include "fuzz_input_file.h"
#include "fuzz_targets.h"
#include "image_verify.h"

namespace fuzz_targets {

int image_structure(const std::uint8_t *data, std::size_t size) {
    const QString path = writeScratch(QStringLiteral("input.img"), data, size);
    try {
        const image_verify::ImageInfo info = image_verify::verifyFile(path);
        // A passing image has a size within the pixel limit.
        const qint64 w = info.width < 1 ? 1 : info.width;
        const qint64 h = info.height < 1 ? 1 : info.height;
        // Dividing the limit avoids a product that could overflow. With a limit of 100 and h = 7,
        // w may reach 14.
        if (info.width < 0 || info.height < 0 || w > image_verify::MAX_IMAGE_PIXELS / h) {
            fail("a passing image breaks the size bounds");
        }
    } catch (const image_verify::ImageError &) {
        // Damaged or unrecognised: allowed.
    } catch (const std::exception &e) {
        fail("unexpected failure kind:", e.what());
    }
    return 0;
}

}  // namespace fuzz_targets
