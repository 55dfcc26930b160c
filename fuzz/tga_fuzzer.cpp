// TGA_Info then TGA_Read on the same stream, as a program reads a TGA file:
// the bitmap is exactly the size the query reported.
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
    int read_width = -1, read_height = -1;
    const int result = TGA_Read(file.get(), bitmap.get(), &read_width, &read_height);
    if (result == TGA_READ_OK)
        fuzz::check(read_width == width && read_height == height, "TGA_Read reads the size TGA_Info reported");
    return 0;
}
