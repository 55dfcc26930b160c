// BMP_Info then BMP_Read_Sized on the same stream into a bitmap of the
// reported size. Where the query fails, the reader must refuse the same
// bytes too.
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::File file = fuzz::open_memory(data, size);
    int width = 0, height = 0, bits = 0;
    int read_width = -1, read_height = -1;
    if (BMP_Info(file.get(), &width, &height, &bits) != PPM_RAW_OK) {
        fuzz::File again = fuzz::open_memory(data, size);
        fuzz::check(BMP_Read(again.get(), nullptr, &read_width, &read_height) == BMP_READ_HEADER,
                    "BMP_Read refuses a header BMP_Info refused");
        return 0;
    }
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    if (pixels < 0)
        return 0;

    auto bitmap = fuzz::allocate<BitmapPixel>(pixels);
    const int result = BMP_Read_Sized(file.get(), bitmap.get(), width, height);
    fuzz::check(result != BMP_READ_SIZE_DIFFERS, "BMP_Read_Sized reads the size BMP_Info reported");
    return 0;
}
