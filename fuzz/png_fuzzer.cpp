// PNG_Info then PNG_Read on the same stream into a bitmap of the reported
// size, as a program reads a PNG file.
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::File file = fuzz::open_memory(data, size);
    int width = 0, height = 0, depth = 0;
    if (PNG_Info(file.get(), &width, &height, &depth) != PNG_RESULT_OK)
        return 0;
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    if (pixels <= 0)
        return 0;

    auto bitmap = fuzz::allocate<BitmapPixel>(pixels);
    int read_width = -1, read_height = -1;
    if (PNG_Read(file.get(), bitmap.get(), &read_width, &read_height) == PNG_RESULT_OK)
        fuzz::check(read_width == width && read_height == height, "PNG_Read reads the size PNG_Info reported");
    return 0;
}
