// Reading a panorama of any format the library knows, chosen by the file's
// first bytes rather than its name: JPEG (FF D8 FF), PNG (its eight-byte
// signature), TIFF ("II*\0", "MM\0*", and the BigTIFF forms with 43), and
// TGA, which has no signature, for everything else.
//
// Every format arrives as 8-bit RGB with alpha: greyscale as red = green =
// blue, CMYK and YCCK JPEG converted to RGB, 16-bit samples rounded to
// v * 255 / 65535 (PNG, and TIFF through libtiff's RGBA reader, which rounds
// the same way).
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"

#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE *file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct BitmapDestroyer {
    void operator()(BitmapPixel *bitmap) const { Destroy_Bitmap(bitmap); }
};
using Bitmap = std::unique_ptr<BitmapPixel, BitmapDestroyer>;

// The size from the format's query, before anything is allocated. 0 when the
// header cannot be read or gives no pixels.
int panorama_size(FILE *fptr, const char *name, int format, int *width, int *height)
{
    int depth = 0, bits = 0;
    *width = 0;
    *height = 0;
    switch (format) {
    case PANORAMA_JPEG:
        JPEG_Info(fptr, width, height, &depth);
        break;
    case PANORAMA_PNG:
        if (PNG_Info(fptr, width, height, &depth) != PNG_RESULT_OK)
            return 0;
        break;
    case PANORAMA_TIFF:
        if (TIFF_Info(name, width, height, &depth, &bits) != 1)
            return 0;
        break;
    default:
        TGA_Info(fptr, width, height, &depth);
        break;
    }
    return *width >= 1 && *height >= 1;
}

// Fills the bitmap of width x height; 1 when the reader succeeded. Each
// reader is held to that size, so a file that changed after the size query
// is refused instead of written past the bitmap.
int panorama_pixels(FILE *fptr, const char *name, int format, BitmapPixel *bitmap, int width, int height)
{
    switch (format) {
    case PANORAMA_JPEG:
        return JPEG_Read_RGB_Sized(fptr, bitmap, width, height) == JPEG_READ_OK;
    case PANORAMA_PNG:
        return PNG_Read_Rounded_Sized(fptr, bitmap, width, height) == PNG_RESULT_OK;
    case PANORAMA_TIFF:
        return TIFF_Read_Sized(name, bitmap, width, height) == 1;
    default:
        return TGA_Read_Sized(fptr, bitmap, width, height) == TGA_READ_OK;
    }
}

} // namespace

int Panorama_Format(FILE *fptr)
{
    unsigned char head[8] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, fptr);
    std::rewind(fptr);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
        return PANORAMA_JPEG;
    if (n == 8 && std::memcmp(head, png, 8) == 0)
        return PANORAMA_PNG;
    if (n >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                   (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43))))
        return PANORAMA_TIFF;
    return PANORAMA_TGA;
}

int Panorama_Read(const char *name, BitmapPixel **bitmap, int *width, int *height, int *format)
{
    *bitmap = nullptr;
    *width = 0;
    *height = 0;
    *format = PANORAMA_TGA;
    File in(std::fopen(name, "rb"));
    if (!in)
        return PANORAMA_READ_CANNOT_OPEN;
    *format = Panorama_Format(in.get());
    int w = 0, h = 0;
    if (!panorama_size(in.get(), name, *format, &w, &h))
        return PANORAMA_READ_FAILED;
    *width = w;
    *height = h;
    // Nothing is allocated for a size above the pixel limit: such a bitmap
    // is not made, as one of 2^31 pixels or more is not (Create_Bitmap),
    // and the limit is named when it is what refused the size.
    static const char *const FORMAT_NAMES[] = {"TGA", "JPEG", "PNG", "TIFF"};
    const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    if (pixels < (std::uint64_t{1} << 31) &&
        !rastrum::detail::within_pixel_limit(FORMAT_NAMES[*format], static_cast<std::uint64_t>(w),
                                             static_cast<std::uint64_t>(h)))
        return PANORAMA_READ_NO_MEMORY;
    Bitmap image(Create_Bitmap(w, h));
    if (!image)
        return PANORAMA_READ_NO_MEMORY;
    if (!panorama_pixels(in.get(), name, *format, image.get(), w, h))
        return PANORAMA_READ_FAILED;
    *bitmap = image.release();
    return PANORAMA_READ_OK;
}
