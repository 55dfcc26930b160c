// PPM_Info then PPM_Read_Sized on the same stream into a 16-bit image of the
// reported size. Where the query fails, the reader must refuse the same
// bytes too.
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::File file = fuzz::open_memory(data, size);
    int width = 0, height = 0, maximum = 0;
    int read_width = -1, read_height = -1, read_maximum = -1;
    if (PPM_Info(file.get(), &width, &height, &maximum) != PPM_RAW_OK) {
        fuzz::File again = fuzz::open_memory(data, size);
        fuzz::check(PPM_Read(again.get(), nullptr, &read_width, &read_height, &read_maximum) == PPM_RAW_FAILED,
                    "PPM_Read refuses a header PPM_Info refused");
        return 0;
    }
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    if (pixels < 0)
        return 0;

    auto image = fuzz::allocate<BitmapPixel16>(pixels);
    PPM_Read_Sized(file.get(), image.get(), width, height, &read_maximum);
    fuzz::check(read_maximum == maximum, "PPM_Read_Sized reads the header PPM_Info reported");
    return 0;
}
