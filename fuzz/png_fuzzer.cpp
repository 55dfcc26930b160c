// PNG_Info then PNG_Read_Sized on the same stream into a bitmap of the reported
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
    fuzz::check(PNG_Read_Sized(file.get(), bitmap.get(), width, height) != PNG_RESULT_SIZE_DIFFERS,
                "PNG_Read_Sized reads the size PNG_Info reported");
    return 0;
}
