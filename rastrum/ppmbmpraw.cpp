// Binary PPM with 16-bit samples (read and write), uncompressed BMP (read
// only, into an 8-bit bitmap), headerless 16-bit RGB (read and write), the
// name tests of the two 16-bit formats, and small byte helpers.
//
// PPM as read: a first line (not checked), any number of "#" comment lines
// right after it, a size line "width height" and a maximum-value line; the
// samples follow the maximum value's newline. Samples are always two bytes,
// most significant first, whatever the maximum says. Header lines are read
// 253 characters at a time, so a longer line counts as two.
//
// BMP as read: the 14-byte file header and a 40-byte information header,
// the palette right after it, pixels at the pixel-data offset; depths 8
// (palette or grey), 24 and 32, compression ignored; any other depth reads
// no pixels. Rows are padded to a multiple of four bytes, except in a file
// whose pixel data is exactly the unpadded size, as older writers produced.
//
// RAW: no header; rows of red, green, blue 16-bit samples, top row first.
//
// Every 16-bit image and bitmap has row 0 at the bottom of the picture.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int IsPPM(const char *name)
{
    static const char *const extensions[] = {".ppm", nullptr};
    return rastrum::detail::name_has_extension(name, extensions);
}

int IsRAW(const char *name)
{
    static const char *const extensions[] = {".raw", ".rgb", nullptr};
    return rastrum::detail::name_has_extension(name, extensions);
}

int Read_UShort(FILE *fptr, unsigned char *buffer, int swap)
{
    if (std::fread(buffer, 1, 2, fptr) != 2)
        return PPM_RAW_FAILED;
    if (swap)
        std::swap(buffer[0], buffer[1]);
    return PPM_RAW_OK;
}

int Write_UShort(FILE *fptr, std::uint16_t value, int swap)
{
    unsigned char bytes[2];
    std::memcpy(bytes, &value, sizeof bytes);
    if (swap)
        std::swap(bytes[0], bytes[1]);
    return std::fwrite(bytes, 1, 2, fptr) == 2 ? PPM_RAW_OK : PPM_RAW_FAILED;
}

int Read_UInt(FILE *fptr, unsigned char *buffer, int swap)
{
    if (std::fread(buffer, 1, 4, fptr) != 4)
        return PPM_RAW_FAILED;
    if (swap)
        std::reverse(buffer, buffer + 4);
    return PPM_RAW_OK;
}

namespace {

// Pixel indices of a bitmap are signed 32-bit, so no image may hold more.
bool pixel_count_fits(std::int64_t width, std::int64_t height)
{
    return width <= 0 || height <= 0 || width * height <= INT32_MAX;
}

// Index of column x in row y of an image width pixels wide.
std::size_t pixel_index(int width, int y, int x)
{
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// Writing is only known to have worked once the stream's buffer is out.
bool flushed(FILE *fptr)
{
    return std::fflush(fptr) == 0 && !std::ferror(fptr);
}

// ---- PPM ----

// 254 bytes: 253 characters and the terminator.
constexpr int PPM_LINE_SIZE = 254;

struct PpmHeader {
    int width = 0;
    int height = 0;
    int maximum = 0;
};

// One decimal int as "%d" reads it: leading white space, an optional sign,
// digits. False when there is no number or it does not fit an int.
bool ppm_parse_int(const char *&text, int &value)
{
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    text = end;
    return true;
}

// Reads the header lines and leaves the stream at the first sample.
bool ppm_read_header(FILE *fptr, PpmHeader &header)
{
    char line[PPM_LINE_SIZE];
    // Line 1 holds the format code, which is not looked at.
    if (std::fgets(line, PPM_LINE_SIZE, fptr) == nullptr || std::fgets(line, PPM_LINE_SIZE, fptr) == nullptr)
        return false;
    while (line[0] == '#')
        if (std::fgets(line, PPM_LINE_SIZE, fptr) == nullptr)
            return false;
    const char *text = line;
    PpmHeader read;
    if (!ppm_parse_int(text, read.width) || !ppm_parse_int(text, read.height))
        return false;
    // The maximum value is on the very next line: no comments allowed there.
    if (std::fgets(line, PPM_LINE_SIZE, fptr) == nullptr)
        return false;
    text = line;
    if (!ppm_parse_int(text, read.maximum))
        return false;
    if (!pixel_count_fits(read.width, read.height))
        return false;
    header = read;
    return true;
}

// ---- BMP ----

constexpr std::size_t BMP_FILE_HEADER_SIZE = 14;
constexpr std::size_t BMP_INFO_HEADER_SIZE = 40;
constexpr int BMP_PALETTE_ENTRIES = 256;

struct BmpHeader {
    std::uint32_t pixel_offset = 0;
    std::int32_t width = 0;  // signed field as stored
    std::int32_t height = 0; // negative: top row first
    int bits = 0;
    std::int32_t colours_used = 0;
};

std::uint32_t bmp_le32(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// False when the information header is short.
bool bmp_read_header(FILE *fptr, BmpHeader &header)
{
    unsigned char file[BMP_FILE_HEADER_SIZE];
    unsigned char info[BMP_INFO_HEADER_SIZE];
    // Signature and file size are not checked; a short file header leaves
    // the information header short as well.
    if (std::fread(file, 1, sizeof file, fptr) != sizeof file || std::fread(info, 1, sizeof info, fptr) != sizeof info)
        return false;
    header.pixel_offset = bmp_le32(file + 10);
    header.width = static_cast<std::int32_t>(bmp_le32(info + 4));
    header.height = static_cast<std::int32_t>(bmp_le32(info + 8));
    header.bits = info[14] | info[15] << 8;
    header.colours_used = static_cast<std::int32_t>(bmp_le32(info + 32));
    return true;
}

// The magnitude of a size field has no int when the field is -2^31.
bool bmp_sizes_have_magnitudes(const BmpHeader &header)
{
    return header.width != INT32_MIN && header.height != INT32_MIN;
}

struct PaletteEntry {
    unsigned char red, green, blue, fourth;
};

// Every entry starts as a pseudo-random colour, so that indices beyond the
// file's entries show as noise rather than as one flat colour.
void bmp_fill_random_palette(PaletteEntry (&palette)[BMP_PALETTE_ENTRIES])
{
    for (PaletteEntry &entry : palette) {
        entry.red = static_cast<unsigned char>(std::rand() & 0xFF);
        entry.green = static_cast<unsigned char>(std::rand() & 0xFF);
        entry.blue = static_cast<unsigned char>(std::rand() & 0xFF);
        entry.fourth = static_cast<unsigned char>(std::rand() & 0xFF);
    }
}

// Bytes from the pixel-data offset to the end of the file, or -1 when the
// stream cannot tell its length. Leaves the stream at the pixel data.
std::int64_t bmp_seek_pixels(FILE *fptr, std::uint32_t offset, bool &seeked)
{
    std::int64_t available = -1;
    if (std::fseek(fptr, 0, SEEK_END) == 0) {
        const long end = std::ftell(fptr);
        if (end >= 0)
            available = static_cast<std::int64_t>(end) - offset;
    }
    seeked = std::fseek(fptr, static_cast<long>(offset), SEEK_SET) == 0;
    return available;
}

int bmp_read_pixels(FILE *fptr, const BmpHeader &header, BitmapPixel *bitmap, int width, int height,
                    const PaletteEntry (&palette)[BMP_PALETTE_ENTRIES], bool has_palette)
{
    const int bytes = header.bits / 8;
    bool seeked = false;
    const std::int64_t available = bmp_seek_pixels(fptr, header.pixel_offset, seeked);
    if (!seeked)
        return BMP_READ_PIXELS;
    // An image without pixels reads nothing; stepping through its rows
    // would only loop, as many as 2^31 - 1 times for a zero-width image.
    if (width <= 0 || height <= 0)
        return BMP_READ_OK;

    // Rows are padded to four bytes; a file holding exactly the unpadded
    // rows (and nothing after them) was written without padding.
    const std::int64_t row_bytes = static_cast<std::int64_t>(width) * bytes;
    const std::int64_t padded = (row_bytes + 3) / 4 * 4;
    const bool unpadded = available == row_bytes * height;
    const std::size_t padding = unpadded ? 0 : static_cast<std::size_t>(padded - row_bytes);

    unsigned char in[4];
    for (int i = 0; i < height; i++) {
        if (i > 0 && padding > 0 && std::fread(in, 1, padding, fptr) != padding)
            return BMP_READ_PIXELS;
        BitmapPixel *row = bitmap + pixel_index(width, i, 0);
        for (int j = 0; j < width; j++) {
            if (std::fread(in, 1, static_cast<std::size_t>(bytes), fptr) != static_cast<std::size_t>(bytes))
                return BMP_READ_PIXELS;
            BitmapPixel &pixel = row[j];
            if (bytes == 1) {
                if (has_palette) {
                    pixel.red = palette[in[0]].red;
                    pixel.green = palette[in[0]].green;
                    pixel.blue = palette[in[0]].blue;
                } else {
                    pixel.red = pixel.green = pixel.blue = in[0];
                }
            } else {
                pixel.red = in[2];
                pixel.green = in[1];
                pixel.blue = in[0];
            }
        }
    }
    return BMP_READ_OK;
}

// The reader of PPM_Read and PPM_Read_Sized; the header goes to the caller
// before the size is checked.
int ppm_read(FILE *fptr, BitmapPixel16 *image, const rastrum::detail::Capacity &capacity, int *width, int *height,
             int *maximum)
{
    PpmHeader header;
    if (!ppm_read_header(fptr, header))
        return PPM_RAW_FAILED;
    *width = header.width;
    *height = header.height;
    *maximum = header.maximum;
    if (!rastrum::detail::fits_capacity(capacity, "PPM", header.width, header.height))
        return PPM_RAW_FAILED;
    if (header.height <= 0 || header.width <= 0)
        return PPM_RAW_OK;

    unsigned char in[6];
    for (int i = 0; i < header.height; i++) {
        BitmapPixel16 *row = image + pixel_index(header.width, header.height - 1 - i, 0);
        for (int j = 0; j < header.width; j++) {
            if (std::fread(in, 1, sizeof in, fptr) != sizeof in)
                return PPM_RAW_FAILED;
            row[j].red = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
            row[j].green = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
            row[j].blue = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
        }
    }
    return PPM_RAW_OK;
}

// The reader of BMP_Read and BMP_Read_Sized; the size goes to the caller
// before it is checked.
int bmp_read(FILE *fptr, BitmapPixel *bitmap, const rastrum::detail::Capacity &capacity, int *width, int *height)
{
    BmpHeader header;
    if (!bmp_read_header(fptr, header) || !bmp_sizes_have_magnitudes(header))
        return BMP_READ_HEADER;
    const int w = std::abs(header.width);
    const int h = std::abs(header.height);
    *width = w;
    *height = h;
    // More colours than the palette holds, or more pixels than any bitmap.
    if (header.colours_used > BMP_PALETTE_ENTRIES || !pixel_count_fits(w, h))
        return BMP_READ_HEADER;
    if (!rastrum::detail::fits_capacity(capacity, "BMP", w, h))
        return BMP_READ_SIZE_DIFFERS;

    PaletteEntry palette[BMP_PALETTE_ENTRIES];
    bmp_fill_random_palette(palette);
    // A negative count reads no entries but still selects the palette.
    const bool has_palette = header.colours_used != 0;
    unsigned char entry[4];
    for (std::int32_t k = 0; k < header.colours_used; k++) {
        if (std::fread(entry, 1, sizeof entry, fptr) != sizeof entry)
            return BMP_READ_HEADER;
        palette[k] = PaletteEntry{entry[2], entry[1], entry[0], entry[3]};
    }

    // Other depths read nothing and leave the bitmap as it was.
    if (header.bits != 8 && header.bits != 24 && header.bits != 32)
        return BMP_READ_OK;
    const int result = bmp_read_pixels(fptr, header, bitmap, w, h, palette, has_palette);
    if (result != BMP_READ_OK)
        return result;

    // Rows were stored as the file orders them, first file row in row 0;
    // a top-down file must be turned over so that row 0 is the bottom.
    if (header.height < 0)
        Flip_Bitmap(bitmap, w, h, FLIP_UPSIDE_DOWN);
    return BMP_READ_OK;
}

// Bytes from the stream's position to its end, or -1 when the stream
// cannot tell (a pipe). The position is kept.
std::int64_t raw_remaining_length(FILE *fptr)
{
    const long here = std::ftell(fptr);
    if (here < 0 || std::fseek(fptr, 0, SEEK_END) != 0)
        return -1;
    const long end = std::ftell(fptr);
    if (std::fseek(fptr, here, SEEK_SET) != 0 || end < 0)
        return -1;
    return static_cast<std::int64_t>(end) - here;
}

// The reader of RAW_Read and RAW_Read_Sized. A RAW file has no header, so
// its length is the only size it has: held to the caller's size, the rest
// of a seekable stream must be exactly the bytes of width x height pixels.
int raw_read(FILE *fptr, BitmapPixel16 *image, int width, int height, int swap, bool held_to_size)
{
    if (held_to_size) {
        const std::int64_t wanted = width > 0 && height > 0 ? static_cast<std::int64_t>(width) * height * 6 : 0;
        const std::int64_t length = raw_remaining_length(fptr);
        if (length >= 0 && length != wanted) {
            std::fprintf(stderr, "RAW file holds %lld bytes but %d x %d pixels need %lld\n",
                         static_cast<long long>(length), width, height, static_cast<long long>(wanted));
            return PPM_RAW_FAILED;
        }
    }
    if (height <= 0 || width <= 0)
        return PPM_RAW_OK;
    unsigned char in[6];
    for (int i = 0; i < height; i++) {
        BitmapPixel16 *row = image + pixel_index(width, height - 1 - i, 0);
        for (int j = 0; j < width; j++) {
            if (std::fread(in, 1, sizeof in, fptr) != sizeof in)
                return PPM_RAW_FAILED;
            if (swap)
                for (int k = 0; k < 6; k += 2)
                    std::swap(in[k], in[k + 1]);
            std::memcpy(&row[j].red, in, 2);
            std::memcpy(&row[j].green, in + 2, 2);
            std::memcpy(&row[j].blue, in + 4, 2);
        }
    }
    return PPM_RAW_OK;
}

} // namespace

int PPM_Info(FILE *fptr, int *width, int *height, int *maximum)
{
    *width = 0;
    *height = 0;
    *maximum = 0;
    PpmHeader header;
    if (!ppm_read_header(fptr, header))
        return PPM_RAW_FAILED;
    *width = header.width;
    *height = header.height;
    *maximum = header.maximum;
    std::rewind(fptr);
    return PPM_RAW_OK;
}

int PPM_Read(FILE *fptr, BitmapPixel16 *image, int *width, int *height, int *maximum)
{
    return ppm_read(fptr, image, rastrum::detail::unknown_capacity(), width, height, maximum);
}

int PPM_Read_Sized(FILE *fptr, BitmapPixel16 *image, int width, int height, int *maximum)
{
    int read_width = 0, read_height = 0;
    return ppm_read(fptr, image, rastrum::detail::capacity_of(width, height), &read_width, &read_height, maximum);
}

int PPM_Write(FILE *fptr, const BitmapPixel16 *image, int width, int height, int maximum)
{
    if (std::fprintf(fptr, "P6\n# Saved from rastrum (Zembrik)\n%d %d\n%d\n", width, height, maximum) < 0)
        return PPM_RAW_FAILED;
    if (width > 0 && height > 0) {
        unsigned char out[6];
        for (int y = height - 1; y >= 0; y--) {
            const BitmapPixel16 *row = image + pixel_index(width, y, 0);
            for (int x = 0; x < width; x++) {
                out[0] = static_cast<unsigned char>(row[x].red >> 8);
                out[1] = static_cast<unsigned char>(row[x].red);
                out[2] = static_cast<unsigned char>(row[x].green >> 8);
                out[3] = static_cast<unsigned char>(row[x].green);
                out[4] = static_cast<unsigned char>(row[x].blue >> 8);
                out[5] = static_cast<unsigned char>(row[x].blue);
                if (std::fwrite(out, 1, sizeof out, fptr) != sizeof out)
                    return PPM_RAW_FAILED;
            }
        }
    }
    return flushed(fptr) ? PPM_RAW_OK : PPM_RAW_FAILED;
}

int BMP_Info(FILE *fptr, int *width, int *height, int *bits)
{
    *width = 0;
    *height = 0;
    BmpHeader header;
    if (!bmp_read_header(fptr, header)) {
        std::fputs("Failed to read BMP info header\n", stderr);
        return PPM_RAW_FAILED;
    }
    if (!bmp_sizes_have_magnitudes(header))
        return PPM_RAW_FAILED;
    *width = std::abs(header.width);
    *height = std::abs(header.height);
    *bits = header.bits;
    std::rewind(fptr);
    return PPM_RAW_OK;
}

int BMP_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height)
{
    return bmp_read(fptr, bitmap, rastrum::detail::unknown_capacity(), width, height);
}

int BMP_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height)
{
    int read_width = 0, read_height = 0;
    return bmp_read(fptr, bitmap, rastrum::detail::capacity_of(width, height), &read_width, &read_height);
}

int RAW_Read(FILE *fptr, BitmapPixel16 *image, int width, int height, int swap)
{
    return raw_read(fptr, image, width, height, swap, false);
}

int RAW_Read_Sized(FILE *fptr, BitmapPixel16 *image, int width, int height, int swap)
{
    return raw_read(fptr, image, width, height, swap, true);
}

int RAW_Write(FILE *fptr, const BitmapPixel16 *image, int width, int height)
{
    if (width <= 0 || height <= 0)
        return PPM_RAW_OK;
    // BitmapPixel16 is three packed 16-bit values: a row goes out as it is.
    const std::size_t count = static_cast<std::size_t>(width);
    for (int y = height - 1; y >= 0; y--)
        if (std::fwrite(image + pixel_index(width, y, 0), sizeof(BitmapPixel16), count, fptr) != count)
            return PPM_RAW_FAILED;
    return flushed(fptr) ? PPM_RAW_OK : PPM_RAW_FAILED;
}
