// TIFF_Info then TIFF_Read_Sized, which take a file name: the input is
// written to a scratch file first. The bitmap is exactly the size the query
// reported, and the reader is held to it.
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static fuzz::ScratchFile scratch;
    const char *name = scratch.hold(data, size);
    int width = 0, height = 0, depth = 0, bits = 0;
    if (TIFF_Info(name, &width, &height, &depth, &bits) != 1)
        return 0;
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    if (pixels <= 0)
        return 0;

    auto bitmap = fuzz::allocate<BitmapPixel>(pixels);
    TIFF_Read_Sized(name, bitmap.get(), width, height);
    return 0;
}
