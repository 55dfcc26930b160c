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

// Owns a read or write object (as Write says) and its info object.
template <bool Write>
struct PngCodec {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngCodec()
    {
        png = Write ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)
                    : png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png != nullptr)
            info = png_create_info_struct(png);
    }
    ~PngCodec()
    {
        png_structpp p = png != nullptr ? &png : nullptr;
        png_infopp i = info != nullptr ? &info : nullptr;
        if (Write)
            png_destroy_write_struct(p, i);
        else
            png_destroy_read_struct(p, i, nullptr);
    }
    PngCodec(const PngCodec &) = delete;
    PngCodec &operator=(const PngCodec &) = delete;
    bool ok() const { return png != nullptr && info != nullptr; }
};
using PngReader = PngCodec<false>;
using PngWriter = PngCodec<true>;

// What the header says, after the transformations to 8-bit RGBA.
struct PngHeader {
    png_uint_32 width;
    png_uint_32 height;
    int depth;            // bits a sample in the file
    png_size_t row_bytes; // bytes of one transformed row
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

// Reads the header (failing when the reader's codec objects could not be
// made). Unless rows is PNG_ROWS_NONE, also asks the codec for 8-bit RGBA
// rows and updates the info to match. setjmp: trivial locals only.
int png_read_header(const PngReader &reader, FILE *fptr, PngRows rows, PngHeader *header)
{
    if (!reader.ok())
        return PNG_RESULT_FAILED;
    const png_structp png = reader.png;
    const png_infop info = reader.info;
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
        header->row_bytes = png_get_rowbytes(png, info);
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

// The codec's row pointers over an image held in memory, `count` rows
// `row_bytes` apart: file row i (from the top) is memory row count - 1 - i
// when the memory holds the bottom row first (the bitmap's order), else
// memory row i. False when the pointers cannot be allocated.
bool png_row_pointers(std::vector<png_bytep> &rows, const void *base, std::size_t count, std::size_t row_bytes,
                      bool bottom_first)
{
    try {
        rows.resize(count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // A writer's rows are only read by the codec; its API is not const.
    auto *bytes = static_cast<png_bytep>(const_cast<void *>(base));
    for (std::size_t i = 0; i < count; i++)
        rows[i] = bytes + (bottom_first ? count - 1 - i : i) * row_bytes;
    return true;
}

// 16-bit samples as PNG stores them, big-endian, copied byte by byte into
// bytes, `values` samples a row, file row i made from memory row
// count - 1 - i (bottom_first) or i; rows points at them. False when they
// cannot be allocated.
bool png_big_endian_rows(const std::uint16_t *samples, std::size_t values, std::size_t count, bool bottom_first,
                         std::vector<png_byte> &bytes, std::vector<png_bytep> &rows)
{
    try {
        bytes.resize(values * count * 2);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (std::size_t i = 0; i < count; i++) {
        const std::uint16_t *source = samples + (bottom_first ? count - 1 - i : i) * values;
        png_byte *row = bytes.data() + i * values * 2;
        for (std::size_t k = 0; k < values; k++) {
            row[2 * k] = static_cast<png_byte>(source[k] >> 8);
            row[2 * k + 1] = static_cast<png_byte>(source[k] & 0xff);
        }
    }
    return png_row_pointers(rows, bytes.data(), count, values * 2, false);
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
    PngHeader header{};
    if (png_read_header(reader, fptr, PNG_ROWS_NONE, &header) != PNG_RESULT_OK)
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
    PngHeader header{};
    if (png_read_header(reader, fptr, mode, &header) != PNG_RESULT_OK)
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
        header.row_bytes != w * sizeof(BitmapPixel))
        return PNG_RESULT_FAILED;

    // The rows of the file are decoded straight into the bitmap: file row i
    // (from the top) is bitmap row height - 1 - i, 4 bytes a pixel unchanged.
    std::vector<png_bytep> rows;
    if (!png_row_pointers(rows, bitmap, static_cast<std::size_t>(h), static_cast<std::size_t>(w) * sizeof(BitmapPixel),
                          true))
        return PNG_RESULT_FAILED;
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
        if (bitmap == nullptr ||
            !png_row_pointers(rows, bitmap, static_cast<std::size_t>(height),
                              static_cast<std::size_t>(width) * sizeof(BitmapPixel), flip == 0))
            return PNG_RESULT_FAILED;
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
    // The samples' first row is the file's top row.
    std::vector<png_byte> bytes;
    std::vector<png_bytep> rows;
    if (width > 0 && height > 0) {
        if (samples == nullptr || !png_big_endian_rows(samples, static_cast<std::size_t>(width),
                                                       static_cast<std::size_t>(height), false, bytes, rows))
            return PNG_RESULT_FAILED;
    }
    const png_uint_32 w = width > 0 ? static_cast<png_uint_32>(width) : 0;
    const png_uint_32 h = height > 0 ? static_cast<png_uint_32>(height) : 0;
    return png_write_all(writer.png, writer.info, fptr, w, h, rows.data(), 16, PNG_COLOR_TYPE_GRAY);
}

int PNG_Read_RGBA16(FILE *fptr, std::uint16_t *samples, int width, int height)
{
    if (samples == nullptr || width < 1 || height < 1)
        return PNG_RESULT_FAILED;
    PngReader reader;
    PngHeader header{};
    if (png_read_header(reader, fptr, PNG_ROWS_SIXTEEN, &header) != PNG_RESULT_OK)
        return PNG_RESULT_FAILED;
    // The file must still be the size the caller allocated for, and every
    // transformed row one row of four 16-bit samples.
    const std::uint64_t w = header.width, h = header.height;
    if (w != static_cast<std::uint64_t>(width) || h != static_cast<std::uint64_t>(height) ||
        header.row_bytes != w * 8)
        return PNG_RESULT_FAILED;
    std::vector<png_bytep> rows;
    if (!png_row_pointers(rows, samples, static_cast<std::size_t>(h), static_cast<std::size_t>(w) * 8, true))
        return PNG_RESULT_FAILED;
    return png_read_rows(reader.png, rows.data());
}

int PNG_Write_RGBA16(FILE *fptr, const std::uint16_t *samples, int width, int height)
{
    PngWriter writer;
    if (!writer.ok() || samples == nullptr || width < 1 || height < 1)
        return PNG_RESULT_FAILED;
    // The top row (bitmap row height - 1) first.
    std::vector<png_byte> bytes;
    std::vector<png_bytep> rows;
    if (!png_big_endian_rows(samples, static_cast<std::size_t>(width) * 4, static_cast<std::size_t>(height), true,
                             bytes, rows))
        return PNG_RESULT_FAILED;
    return png_write_all(writer.png, writer.info, fptr, static_cast<png_uint_32>(width),
                         static_cast<png_uint_32>(height), rows.data(), 16, PNG_COLOR_TYPE_RGB_ALPHA);
}
