// TGA reader.
//
// Reads image types 2 and 3 (uncompressed true colour and grey), 10 and 11
// (their run-length forms) and 1 (uncompressed colour-mapped, one index byte
// a pixel), with 8, 16, 24 or 32 bits a pixel. Values are converted by
// TGA_MergeBytes, so grey and true colour differ only in their depth. Only
// the top-left origin bit of the image descriptor is looked at; the
// colour-map first index and the right-to-left bit are not.
//
// Every refusal returns its TgaReadResult at once; pixels already stored stay
// in the bitmap. TGA_Read_Sized refuses a file whose size is not the
// bitmap's before it stores anything. Nothing is ever stored past width x height pixels and nothing
// is read outside the colour map: a run-length packet that reaches past the
// last pixel, an empty colour map and an entry size without a conversion are
// refused with their own codes.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

int IsTGA(const char *name)
{
    static const char *const extensions[] = {".tga", nullptr};
    return rastrum::detail::name_has_extension(name, extensions);
}

void TGA_MergeBytes(BitmapPixel *pixel, const unsigned char *bytes, int n)
{
    switch (n) {
    case 1:
        *pixel = BitmapPixel{bytes[0], bytes[0], bytes[0], 255};
        break;
    case 2: {
        // Five bits a channel (x rrrrr ggggg bbbbb), each moved to the top of
        // its byte; the top bit gives alpha 128, not 255.
        const unsigned v = bytes[0] + 256u * bytes[1];
        pixel->red = static_cast<unsigned char>(((v >> 10) & 31) << 3);
        pixel->green = static_cast<unsigned char>(((v >> 5) & 31) << 3);
        pixel->blue = static_cast<unsigned char>((v & 31) << 3);
        pixel->alpha = (v & 0x8000) ? 128 : 0;
        break;
    }
    case 3:
        *pixel = BitmapPixel{bytes[2], bytes[1], bytes[0], 255};
        break;
    case 4:
        *pixel = BitmapPixel{bytes[2], bytes[1], bytes[0], bytes[3]};
        break;
    default:
        break;
    }
}

namespace {

// The 18-byte header, field by field.
struct TgaHeader {
    int id_length = 0;
    int map_type = 0;
    int image_type = 0;
    int map_first = 0;
    int map_length = 0; // signed 16-bit, as the file's map length is taken
    int map_entry_bits = 0;
    int width = 0;  // unsigned 16-bit
    int height = 0; // unsigned 16-bit
    int depth = 0;  // the pixel-depth byte
    int descriptor = 0;
};

bool read_u8(FILE *fptr, int &value)
{
    unsigned char b;
    if (std::fread(&b, 1, 1, fptr) != 1)
        return false;
    value = b;
    return true;
}

// One two-byte little-endian item, read whole.
bool read_u16(FILE *fptr, int &value)
{
    unsigned char b[2];
    if (std::fread(b, 1, 2, fptr) != 2)
        return false;
    value = b[0] + 256 * b[1];
    return true;
}

int as_signed16(int value)
{
    return value >= 32768 ? value - 65536 : value;
}

// Reads the header in file order. Only the origin fields decide the outcome:
// the fields before them cannot be missing unless the origins are missing
// too. A field after them that the file cuts off stays 0, so the depth check
// refuses a header cut before the depth; one cut only before the descriptor
// reads as a bottom-left image, whose pixels are then missing.
bool tga_read_header(FILE *fptr, TgaHeader &h)
{
    int x_origin = 0, y_origin = 0;
    read_u8(fptr, h.id_length);
    read_u8(fptr, h.map_type);
    read_u8(fptr, h.image_type);
    read_u16(fptr, h.map_first);
    if (read_u16(fptr, h.map_length))
        h.map_length = as_signed16(h.map_length);
    read_u8(fptr, h.map_entry_bits);
    if (!read_u16(fptr, x_origin) || !read_u16(fptr, y_origin))
        return false;
    read_u16(fptr, h.width);
    read_u16(fptr, h.height);
    read_u8(fptr, h.depth);
    read_u8(fptr, h.descriptor);
    return true;
}

// Reads up to count values of bytes each and converts them into out; returns
// how many were complete.
std::size_t tga_read_values(FILE *fptr, BitmapPixel *out, std::size_t count, int bytes)
{
    unsigned char buffer[4096 * 4];
    const std::size_t per_chunk = sizeof buffer / static_cast<std::size_t>(bytes);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min(per_chunk, count - done);
        const std::size_t got = std::fread(buffer, 1, want * bytes, fptr) / bytes;
        for (std::size_t i = 0; i < got; i++)
            TGA_MergeBytes(&out[done + i], buffer + i * bytes, bytes);
        done += got;
        if (got < want)
            break;
    }
    return done;
}

// The colour map of a type-1 image: length entries converted like pixels.
int tga_read_map(FILE *fptr, const TgaHeader &h, std::vector<BitmapPixel> &map)
{
    if (h.map_length <= 0)
        return TGA_READ_EMPTY_MAP;
    if (h.map_entry_bits < 8 || h.map_entry_bits > 39)
        return TGA_READ_BAD_MAP_ENTRY;
    const int bytes = h.map_entry_bits >= 32 ? 4 : h.map_entry_bits / 8;
    try {
        map.assign(static_cast<std::size_t>(h.map_length), BitmapPixel{0, 0, 0, 0});
    } catch (const std::bad_alloc &) {
        return TGA_READ_NO_MEMORY;
    }
    if (std::fseek(fptr, 18L + h.id_length, SEEK_SET) != 0)
        return TGA_READ_SHORT_MAP;
    if (tga_read_values(fptr, map.data(), map.size(), bytes) != map.size())
        return TGA_READ_SHORT_MAP;
    return TGA_READ_OK;
}

int tga_read_indexed(FILE *fptr, const std::vector<BitmapPixel> &map, BitmapPixel *bitmap, std::size_t total)
{
    unsigned char buffer[16384];
    const std::size_t last = map.size() - 1;
    std::size_t n = 0;
    while (n < total) {
        const std::size_t want = std::min(sizeof buffer, total - n);
        const std::size_t got = std::fread(buffer, 1, want, fptr);
        for (std::size_t i = 0; i < got; i++)
            bitmap[n + i] = map[std::min<std::size_t>(buffer[i], last)];
        n += got;
        if (got < want)
            return TGA_READ_SHORT_PIXELS;
    }
    return TGA_READ_OK;
}

int tga_read_plain(FILE *fptr, int bytes, BitmapPixel *bitmap, std::size_t total)
{
    return tga_read_values(fptr, bitmap, total, bytes) == total ? TGA_READ_OK : TGA_READ_SHORT_PIXELS;
}

// Packets may cross rows; nothing resets at a row's end.
int tga_read_rle(FILE *fptr, int bytes, BitmapPixel *bitmap, std::size_t total)
{
    std::size_t n = 0;
    while (n < total) {
        unsigned char packet[5];
        if (std::fread(packet, 1, 1 + static_cast<std::size_t>(bytes), fptr) != 1 + static_cast<std::size_t>(bytes))
            return TGA_READ_SHORT_PIXELS;
        TGA_MergeBytes(&bitmap[n], packet + 1, bytes);
        const std::size_t wanted = packet[0] & 127u;
        // Whatever would land past the last pixel is never stored.
        const std::size_t count = std::min(wanted, total - n - 1);
        if (packet[0] & 128u) {
            std::fill(bitmap + n + 1, bitmap + n + 1 + count, bitmap[n]);
        } else if (tga_read_values(fptr, bitmap + n + 1, count, bytes) != count) {
            return TGA_READ_SHORT_PACKET;
        }
        if (count < wanted)
            return TGA_READ_PACKET_OVERRUN;
        n += count + 1;
    }
    return TGA_READ_OK;
}

// The reader of TGA_Read and TGA_Read_Sized. The size is stored before any
// check, so that the caller sees it also when the file is refused.
int tga_read(FILE *fptr, BitmapPixel *bitmap, const rastrum::detail::Capacity &capacity, int *width, int *height)
{
    TgaHeader h;
    if (!tga_read_header(fptr, h))
        return TGA_READ_SHORT_HEADER;
    *width = h.width;
    *height = h.height;

    const int type = h.image_type;
    if (type != 1 && type != 2 && type != 3 && type != 10 && type != 11)
        return TGA_READ_BAD_IMAGE_TYPE;
    if (h.depth != 8 && h.depth != 16 && h.depth != 24 && h.depth != 32)
        return TGA_READ_BAD_DEPTH;
    if (h.map_type > 1)
        return TGA_READ_BAD_MAP_TYPE;
    if (!rastrum::detail::fits_capacity(capacity, "TGA", h.width, h.height))
        return TGA_READ_SIZE_DIFFERS;

    // A type-1 image reads its map whatever the map-type field says; other
    // types only skip a map that is present.
    std::vector<BitmapPixel> map;
    if (type == 1) {
        const int result = tga_read_map(fptr, h, map);
        if (result != TGA_READ_OK)
            return result;
    }

    // The pixel data follows the identification and the map. The map's size
    // is counted in bits and rounded down once over the whole map. A start
    // before the file's beginning cannot be reached.
    const long start = 18L + h.id_length + static_cast<long>(h.map_type) * h.map_length * h.map_entry_bits / 8;
    if (start < 0 || std::fseek(fptr, start, SEEK_SET) != 0)
        return TGA_READ_SHORT_PIXELS;

    const std::size_t total = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.height);
    const int bytes = h.depth / 8;
    int result = TGA_READ_OK;
    if (type == 1)
        result = tga_read_indexed(fptr, map, bitmap, total);
    else if (type == 2 || type == 3)
        result = tga_read_plain(fptr, bytes, bitmap, total);
    else
        result = tga_read_rle(fptr, bytes, bitmap, total);
    if (result != TGA_READ_OK)
        return result;

    // Pixel data fills the bitmap from row 0, the bottom of the picture: right
    // for a bottom-left origin; a top-left origin turns the rows over.
    if ((h.descriptor & 32) != 0)
        Flip_Bitmap(bitmap, h.width, h.height, FLIP_UPSIDE_DOWN);
    return TGA_READ_OK;
}

} // namespace

void TGA_Info(FILE *fptr, int *width, int *height, int *depth)
{
    *width = 0;
    *height = 0;
    *depth = 0;
    int skip = 0, w = 0, h = 0, d = 0;
    for (int i = 0; i < 3; i++)
        if (!read_u8(fptr, skip))
            return;
    for (int i = 0; i < 2; i++)
        if (!read_u16(fptr, skip))
            return;
    if (!read_u8(fptr, skip))
        return;
    for (int i = 0; i < 2; i++)
        if (!read_u16(fptr, skip))
            return;
    if (!read_u16(fptr, w) || !read_u16(fptr, h) || !read_u8(fptr, d))
        return;
    *width = w;
    *height = h;
    *depth = static_cast<signed char>(static_cast<unsigned char>(d)); // the byte as a signed 8-bit value
    std::rewind(fptr);
}

int TGA_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height)
{
    return tga_read(fptr, bitmap, rastrum::detail::unknown_capacity(), width, height);
}

int TGA_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height)
{
    int read_width = 0, read_height = 0;
    return tga_read(fptr, bitmap, rastrum::detail::capacity_of(width, height), &read_width, &read_height);
}
