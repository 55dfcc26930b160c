// RAW_Read_Sized, whose size and swap flag come from the caller, not the
// file; the file's length must match that size exactly.
// Input: width and height as signed 16-bit little-endian numbers (so that
// zero and negative sizes occur), one byte handed over as the swap flag,
// then the file's bytes.
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

#include <cstring>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t prefix = 5;
    if (size < prefix)
        return 0;
    const int width = static_cast<std::int16_t>(data[0] | data[1] << 8);
    const int height = static_cast<std::int16_t>(data[2] | data[3] << 8);
    const int swap = data[4];
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    if (pixels < 0)
        return 0;

    const std::uint8_t *bytes = data + prefix;
    const std::size_t length = size - prefix;
    fuzz::File file = fuzz::open_memory(bytes, length);
    auto image = fuzz::allocate<BitmapPixel16>(pixels);
    const int result = RAW_Read_Sized(file.get(), image.get(), width, height, swap);

    // Six bytes a pixel, no header: the outcome follows from the length.
    const bool exact = length == static_cast<std::size_t>(pixels) * 6;
    fuzz::check((result == PPM_RAW_OK) == exact, "RAW_Read_Sized succeeds exactly when the file holds every pixel");
    if (result == PPM_RAW_OK && pixels > 0) {
        // The first pixel of the file is the left end of the top row.
        std::uint8_t first[6];
        std::memcpy(first, bytes, sizeof first);
        if (swap)
            for (int k = 0; k < 6; k += 2)
                std::swap(first[k], first[k + 1]);
        const BitmapPixel16 &top_left = image[static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(width)];
        fuzz::check(std::memcmp(&top_left, first, sizeof first) == 0, "RAW_Read stores the first pixel top left");
    }
    return 0;
}
