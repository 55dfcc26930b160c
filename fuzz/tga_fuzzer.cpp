// TGA_Info then TGA_Read_Sized on the same stream, as a program reads a TGA
// file: the bitmap is exactly the size the query reported, and the reader is
// held to it.
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::File file = fuzz::open_memory(data, size);
    int width = 0, height = 0, depth = 0;
    TGA_Info(file.get(), &width, &height, &depth);
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    if (pixels < 0)
        return 0;

    auto bitmap = fuzz::allocate<BitmapPixel>(pixels);
    const int result = TGA_Read_Sized(file.get(), bitmap.get(), width, height);
    fuzz::check(result != TGA_READ_SIZE_DIFFERS, "TGA_Read_Sized reads the size TGA_Info reported");
    return 0;
}
