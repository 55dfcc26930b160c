// PNG adapter over libpng 1.6.
//
// Reads every colour type and bit depth the codec knows (interlaced or not),
// converted by the codec to 8-bit RGBA: 16-bit samples keep their high byte
// (PNG_Read) or are scaled with rounding, v * 255 / 65535 (PNG_Read_Rounded),
// palettes and low-depth greys are expanded, a tRNS chunk becomes alpha, and
// alpha is 255 where the file has none. Writes 8-bit RGBA, or 16-bit grey
// (PNG_WriteGrey16), not interlaced, with the codec's default compression
// and filtering.
//
// The codec reports errors by longjmp to the recovery point set with
// setjmp(png_jmpbuf()). Every function that calls setjmp here is small and
// holds only locals with trivial destructors, because a longjmp over a C++
// destructor is undefined behaviour; the C++ objects (the row pointers, the
// owner of the codec objects) live in the callers, which never call setjmp.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"

#include <csetjmp>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include <png.h>

namespace {

// Owns a read object and its info object.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader()
    {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png != nullptr)
            info = png_create_info_struct(png);
    }
    ~PngReader()
    {
        png_destroy_read_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr, nullptr);
    }
    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;
    bool ok() const { return png != nullptr && info != nullptr; }
};

// Owns a write object and its info object.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter()
    {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png != nullptr)
            info = png_create_info_struct(png);
    }
    ~PngWriter() { png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr); }
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;
    bool ok() const { return png != nullptr && info != nullptr; }
};

// What the header says, after the transformations to 8-bit RGBA.
struct PngHeader {
    png_uint_32 width;
    png_uint_32 height;
    int depth;           // bits a sample in the file
    png_size_t rowbytes; // bytes of one transformed row
};

// The ancillary chunks the codec knows and this adapter never uses (tRNS,
// which becomes alpha, is the one it uses). The codec reads a chunk it
// handles into a buffer of the length the chunk declares, so a text chunk
// declaring 2 GB in a file of a few hundred bytes would be allocated in
// full; chunks on this list are skipped instead, read through a small
// buffer, and the file then ends early like any other cut file.
const png_byte PNG_UNUSED_CHUNKS[] = {
    'b',  'K',  'G',  'D',  '\0', 'c',  'H',  'R',  'M',  '\0', 'e',  'X',  'I',  'f',  '\0', 'g',  'A',
    'M',  'A',  '\0', 'h',  'I',  'S',  'T',  '\0', 'i',  'C',  'C',  'P',  '\0', 'i',  'T',  'X',  't',
    '\0', 'o',  'F',  'F',  's',  '\0', 'p',  'C',  'A',  'L',  '\0', 'p',  'H',  'Y',  's',  '\0', 's',
    'B',  'I',  'T',  '\0', 's',  'C',  'A',  'L',  '\0', 's',  'P',  'L',  'T',  '\0', 's',  'R',  'G',
    'B',  '\0', 't',  'E',  'X',  't',  '\0', 't',  'I',  'M',  'E',  '\0', 'z',  'T',  'X',  't',  '\0',
};

// How the rows are wanted: not at all (the header only), or as 8-bit RGBA
// with 16-bit samples cut to their high byte or scaled with rounding.
enum PngRows { PNG_ROWS_NONE, PNG_ROWS_HIGH_BYTE, PNG_ROWS_ROUNDED, PNG_ROWS_SIXTEEN };

// Reads the header. Unless rows is PNG_ROWS_NONE, also asks the codec for
// 8-bit RGBA rows and updates the info to match. setjmp: trivial locals only.
int png_read_header(png_structp png, png_infop info, FILE *fptr, PngRows rows, PngHeader *header)
{
    if (setjmp(png_jmpbuf(png)))
        return PNG_RESULT_FAILED;
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, PNG_UNUSED_CHUNKS,
                                static_cast<int>(sizeof PNG_UNUSED_CHUNKS / 5));
    png_init_io(png, fptr);
    png_read_info(png, info);
    header->width = png_get_image_width(png, info);
    header->height = png_get_image_height(png, info);
    header->depth = png_get_bit_depth(png, info);
    if (rows != PNG_ROWS_NONE) {
        const int colour = png_get_color_type(png, info);
        if (rows == PNG_ROWS_SIXTEEN) {
            // Every sample to 16 bits, in the host's byte order.
            png_set_expand_16(png);
            if (header->depth < 8 && colour == PNG_COLOR_TYPE_GRAY)
                png_set_expand_gray_1_2_4_to_8(png);
            const unsigned one = 1;
            unsigned char first;
            std::memcpy(&first, &one, 1);
            if (first == 1)
                png_set_swap(png);
        } else if (header->depth == 16 && rows == PNG_ROWS_ROUNDED) {
            png_set_scale_16(png);
        } else if (header->depth == 16) {
            png_set_strip_16(png);
        }
        if (colour == PNG_COLOR_TYPE_PALETTE)
            png_set_palette_to_rgb(png);
        else if (colour == PNG_COLOR_TYPE_GRAY && header->depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_tRNS_to_alpha(png);
        if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_PALETTE || colour == PNG_COLOR_TYPE_GRAY) {
            png_set_filler(png, rows == PNG_ROWS_SIXTEEN ? 0xffff : 255, PNG_FILLER_AFTER);
            if (colour == PNG_COLOR_TYPE_GRAY)
                png_set_gray_to_rgb(png);
        } else if (colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
            png_set_gray_to_rgb(png);
        }
        // Interlaced files are read whole by png_read_image; asking for the
        // passes here keeps the codec from warning about it later.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        header->rowbytes = png_get_rowbytes(png, info);
    }
    return PNG_RESULT_OK;
}

// Decodes the whole image into the rows given. setjmp: trivial locals only.
int png_read_rows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return PNG_RESULT_FAILED;
    png_read_image(png, rows);
    return PNG_RESULT_OK;
}

// Writes header, rows and end. setjmp: trivial locals only.
int png_write_all(png_structp png, png_infop info, FILE *fptr, png_uint_32 width, png_uint_32 height, png_bytepp rows,
                  int depth = 8, int colour_type = PNG_COLOR_TYPE_RGB_ALPHA)
{
    if (setjmp(png_jmpbuf(png)))
        return PNG_RESULT_FAILED;
    png_init_io(png, fptr);
    png_set_IHDR(png, info, width, height, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return PNG_RESULT_OK;
}

} // namespace

int IsPNG(const char *name)
{
    static const char *const extensions[] = {".png", nullptr};
    return rastrum::detail::name_has_extension(name, extensions);
}

int PNG_Info(FILE *fptr, int *width, int *height, int *depth)
{
    PngReader reader;
    if (!reader.ok())
        return PNG_RESULT_FAILED;
    PngHeader header{};
    if (png_read_header(reader.png, reader.info, fptr, PNG_ROWS_NONE, &header) != PNG_RESULT_OK)
        return PNG_RESULT_FAILED;
    // The codec refuses sizes above 2^31 - 1 itself.
    *width = static_cast<int>(header.width);
    *height = static_cast<int>(header.height);
    *depth = header.depth;
    std::rewind(fptr);
    return PNG_RESULT_OK;
}

namespace {

// The reader of PNG_Read, PNG_Read_Rounded and their _Sized twins.
int png_read(FILE *fptr, BitmapPixel *bitmap, const rastrum::detail::Capacity &capacity, int *width, int *height,
             PngRows mode)
{
    PngReader reader;
    if (!reader.ok())
        return PNG_RESULT_FAILED;
    PngHeader header{};
    if (png_read_header(reader.png, reader.info, fptr, mode, &header) != PNG_RESULT_OK)
        return PNG_RESULT_FAILED;

    if (!rastrum::detail::fits_capacity(capacity, "PNG", header.width, header.height))
        return PNG_RESULT_SIZE_DIFFERS;
    if (!rastrum::detail::within_pixel_limit("PNG", header.width, header.height))
        return PNG_RESULT_FAILED;
    // The caller allocated width x height pixels from PNG_Info; a bitmap
    // holds fewer than 2^31 of them, and every transformed row must be
    // exactly one bitmap row of RGBA.
    const std::uint64_t w = header.width;
    const std::uint64_t h = header.height;
    if (bitmap == nullptr || w == 0 || h == 0 || w * h > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        header.rowbytes != w * sizeof(BitmapPixel))
        return PNG_RESULT_FAILED;

    // The rows of the file are decoded straight into the bitmap: file row i
    // (from the top) is bitmap row height - 1 - i, 4 bytes a pixel unchanged.
    std::vector<png_bytep> rows;
    try {
        rows.resize(static_cast<std::size_t>(h));
    } catch (const std::bad_alloc &) {
        return PNG_RESULT_FAILED;
    }
    for (std::uint64_t i = 0; i < h; i++)
        rows[static_cast<std::size_t>(i)] = reinterpret_cast<png_bytep>(bitmap + (h - 1 - i) * w);
    if (png_read_rows(reader.png, rows.data()) != PNG_RESULT_OK) {
        // The codec says only "Read Error" when the file stops short.
        if (std::feof(fptr))
            std::fprintf(stderr, "PNG file ends before its last row\n");
        return PNG_RESULT_FAILED;
    }

    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return PNG_RESULT_OK;
}

} // namespace

int PNG_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height)
{
    return png_read(fptr, bitmap, rastrum::detail::unknown_capacity(), width, height, PNG_ROWS_HIGH_BYTE);
}

int PNG_Read_Rounded(FILE *fptr, BitmapPixel *bitmap, int *width, int *height)
{
    return png_read(fptr, bitmap, rastrum::detail::unknown_capacity(), width, height, PNG_ROWS_ROUNDED);
}

int PNG_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height)
{
    int read_width = 0, read_height = 0;
    return png_read(fptr, bitmap, rastrum::detail::capacity_of(width, height), &read_width, &read_height,
                    PNG_ROWS_HIGH_BYTE);
}

int PNG_Read_Rounded_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height)
{
    int read_width = 0, read_height = 0;
    return png_read(fptr, bitmap, rastrum::detail::capacity_of(width, height), &read_width, &read_height,
                    PNG_ROWS_ROUNDED);
}

int PNG_Write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int flip)
{
    PngWriter writer;
    if (!writer.ok())
        return PNG_RESULT_FAILED;

    // The codec refuses a zero size in the header; it is given no rows then.
    // It copies each row before filtering, so the rows may point into the
    // bitmap: with flip 0 file row i (from the top) is bitmap row
    // height - 1 - i, upright; otherwise bitmap row i, upside down.
    std::vector<png_bytep> rows;
    if (width > 0 && height > 0) {
        if (bitmap == nullptr)
            return PNG_RESULT_FAILED;
        try {
            rows.resize(static_cast<std::size_t>(height));
        } catch (const std::bad_alloc &) {
            return PNG_RESULT_FAILED;
        }
        for (int i = 0; i < height; i++) {
            const int source = flip == 0 ? height - 1 - i : i;
            rows[static_cast<std::size_t>(i)] = reinterpret_cast<png_bytep>(
                const_cast<BitmapPixel *>(bitmap + static_cast<std::size_t>(source) * static_cast<std::size_t>(width)));
        }
    }
    const png_uint_32 w = width > 0 ? static_cast<png_uint_32>(width) : 0;
    const png_uint_32 h = height > 0 ? static_cast<png_uint_32>(height) : 0;
    return png_write_all(writer.png, writer.info, fptr, w, h, rows.data());
}

int PNG_WriteGrey16(FILE *fptr, const std::uint16_t *samples, int width, int height)
{
    PngWriter writer;
    if (!writer.ok())
        return PNG_RESULT_FAILED;
    // PNG samples are big-endian: the rows are copied byte by byte.
    std::vector<png_byte> bytes;
    std::vector<png_bytep> rows;
    if (width > 0 && height > 0) {
        if (samples == nullptr)
            return PNG_RESULT_FAILED;
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        try {
            bytes.resize(n * 2);
            rows.resize(static_cast<std::size_t>(height));
        } catch (const std::bad_alloc &) {
            return PNG_RESULT_FAILED;
        }
        for (std::size_t i = 0; i < n; i++) {
            bytes[2 * i] = static_cast<png_byte>(samples[i] >> 8);
            bytes[2 * i + 1] = static_cast<png_byte>(samples[i] & 0xff);
        }
        for (int r = 0; r < height; r++)
            rows[static_cast<std::size_t>(r)] = bytes.data() + static_cast<std::size_t>(r) * width * 2;
    }
    const png_uint_32 w = width > 0 ? static_cast<png_uint_32>(width) : 0;
    const png_uint_32 h = height > 0 ? static_cast<png_uint_32>(height) : 0;
    return png_write_all(writer.png, writer.info, fptr, w, h, rows.data(), 16, PNG_COLOR_TYPE_GRAY);
}

int PNG_Read_RGBA16(FILE *fptr, std::uint16_t *samples, int width, int height)
{
    PngReader reader;
    if (!reader.ok() || samples == nullptr || width < 1 || height < 1)
        return PNG_RESULT_FAILED;
    PngHeader header{};
    if (png_read_header(reader.png, reader.info, fptr, PNG_ROWS_SIXTEEN, &header) != PNG_RESULT_OK)
        return PNG_RESULT_FAILED;
    // The file must still be the size the caller allocated for, and every
    // transformed row one row of four 16-bit samples.
    const std::uint64_t w = header.width, h = header.height;
    if (w != static_cast<std::uint64_t>(width) || h != static_cast<std::uint64_t>(height) ||
        header.rowbytes != w * 8)
        return PNG_RESULT_FAILED;
    std::vector<png_bytep> rows;
    try {
        rows.resize(static_cast<std::size_t>(h));
    } catch (const std::bad_alloc &) {
        return PNG_RESULT_FAILED;
    }
    for (std::uint64_t i = 0; i < h; i++)
        rows[static_cast<std::size_t>(i)] = reinterpret_cast<png_bytep>(samples + (h - 1 - i) * w * 4);
    return png_read_rows(reader.png, rows.data());
}

int PNG_Write_RGBA16(FILE *fptr, const std::uint16_t *samples, int width, int height)
{
    PngWriter writer;
    if (!writer.ok() || samples == nullptr || width < 1 || height < 1)
        return PNG_RESULT_FAILED;
    // PNG samples are big-endian: the rows are copied byte by byte, top row
    // (bitmap row height - 1) first.
    std::vector<png_byte> bytes;
    std::vector<png_bytep> rows;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    try {
        bytes.resize(n * 2);
        rows.resize(static_cast<std::size_t>(height));
    } catch (const std::bad_alloc &) {
        return PNG_RESULT_FAILED;
    }
    for (int r = 0; r < height; r++) {
        const std::uint16_t *source = samples + static_cast<std::size_t>(height - 1 - r) * width * 4;
        png_byte *row = bytes.data() + static_cast<std::size_t>(r) * width * 8;
        for (std::size_t k = 0; k < static_cast<std::size_t>(width) * 4; k++) {
            row[2 * k] = static_cast<png_byte>(source[k] >> 8);
            row[2 * k + 1] = static_cast<png_byte>(source[k] & 0xff);
        }
        rows[static_cast<std::size_t>(r)] = row;
    }
    return png_write_all(writer.png, writer.info, fptr, static_cast<png_uint_32>(width),
                         static_cast<png_uint_32>(height), rows.data(), 16, PNG_COLOR_TYPE_RGB_ALPHA);
}
