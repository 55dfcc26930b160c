// The library's own image layouts, written byte by byte with no codec:
// TGA (24/32-bit, plain or run-length), binary PPM, a fixed 48-byte-header
// RGB layout, raw grey, raw RGB, an uncompressed big-endian TIFF whose
// directory is written by hand, EPS in colour or grey, and 24-bit BMP.
//
// The format code's magnitude picks the layout; its sign picks the row
// order: above 0 writes bitmap row 0 (the bottom of the picture) first, 0 or
// below writes row height - 1 first. TGA and BMP store the bottom row first,
// PPM, TIFF and EPS the top row first.
//
// Write_Bitmap reports nothing. It writes nothing at all when the size cannot
// be held by the layout's header (a negative size, a 16-bit field overflowing,
// a 32-bit file offset overflowing), so that no silently corrupt file appears.
#include "rastrum/rastrum.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Collects bytes and hands them to the stream in large pieces: the pixel
// loops put one byte at a time. Every byte a writer produces goes through
// one sink, headers and trailers included, so the order of the bytes in the
// file is the order in which they were put; the sink hands over what it
// holds when it goes away.
class ByteSink {
public:
    explicit ByteSink(FILE *file) : file_(file) {}
    ~ByteSink() { flush(); }
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;

    void put(unsigned char byte)
    {
        if (used_ == sizeof buffer_)
            flush();
        buffer_[used_++] = byte;
    }
    void put_text(const char *text)
    {
        for (; *text != '\0'; ++text)
            put(static_cast<unsigned char>(*text));
    }

private:
    void flush()
    {
        if (used_ > 0)
            std::fwrite(buffer_, 1, used_, file_);
        used_ = 0;
    }

    FILE *file_;
    std::size_t used_ = 0;
    unsigned char buffer_[16384];
};

bool is_tga(int m)
{
    return m == WRITE_BITMAP_TGA24 || m == WRITE_BITMAP_TGA32 || m == WRITE_BITMAP_TGA24_RLE ||
           m == WRITE_BITMAP_TGA32_RLE;
}

bool has_alpha(int m)
{
    return m == WRITE_BITMAP_TGA32 || m == WRITE_BITMAP_TGA32_RLE;
}

// Bytes in one padded BMP row: three a pixel, rounded up to a multiple of 4.
std::uint64_t bmp_row_bytes(int width)
{
    return (static_cast<std::uint64_t>(width) * 3 + 3) / 4 * 4;
}

// Whether layout m can describe a width x height picture. The 16-bit size
// fields of the TGA, 48-byte and TIFF headers stop at 65535; the TIFF offsets
// and the BMP sizes are unsigned 32-bit numbers counting the whole file.
bool header_holds(int m, int width, int height)
{
    if (width < 0 || height < 0)
        return false;
    const std::uint64_t w = static_cast<std::uint64_t>(width);
    const std::uint64_t h = static_cast<std::uint64_t>(height);
    const bool fits16 = w <= 65535 && h <= 65535;
    if (is_tga(m) || m == WRITE_BITMAP_HEADER48_RGB)
        return fits16;
    if (m == WRITE_BITMAP_TIFF)
        return fits16 && w * h * 3 + 206 <= UINT32_MAX;
    if (m == WRITE_BITMAP_BMP)
        return bmp_row_bytes(width) * h + 54 <= UINT32_MAX;
    return true;
}

void put_le16(ByteSink &out, std::uint32_t value)
{
    out.put(static_cast<unsigned char>(value & 0xFF));
    out.put(static_cast<unsigned char>((value >> 8) & 0xFF));
}

void put_le32(ByteSink &out, std::uint32_t value)
{
    put_le16(out, value & 0xFFFF);
    put_le16(out, value >> 16);
}

void put_be16(ByteSink &out, std::uint32_t value)
{
    out.put(static_cast<unsigned char>((value >> 8) & 0xFF));
    out.put(static_cast<unsigned char>(value & 0xFF));
}

void put_be32(ByteSink &out, std::uint32_t value)
{
    put_be16(out, value >> 16);
    put_be16(out, value & 0xFFFF);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One byte for each pair of hexadecimal digits. Each pair is read as one
// hexadecimal number; reading stops inside a pair at its first non-digit, as
// a "%2x" conversion would, and an odd last digit is read alone.
void put_hex_string(ByteSink &out, const char *hex)
{
    const std::size_t length = std::strlen(hex);
    for (std::size_t i = 0; i < length; i += 2) {
        int value = 0;
        for (std::size_t k = i; k < i + 2 && k < length; k++) {
            const int digit = hex_value(hex[k]);
            if (digit < 0)
                break;
            value = value * 16 + digit;
        }
        out.put(static_cast<unsigned char>(value));
    }
}

// Header text is put piece by piece, literal text and decimal numbers, so no
// format string is ever built from anything but a literal.
void put_part(ByteSink &out, const char *text)
{
    out.put_text(text);
}

void put_part(ByteSink &out, int value)
{
    char digits[16];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    for (const char *c = digits; c != end.ptr; ++c)
        out.put(static_cast<unsigned char>(*c));
}

template <typename... Parts>
void put_parts(ByteSink &out, Parts... parts)
{
    (put_part(out, parts), ...);
}

void write_tga_header(ByteSink &out, int m, int width, int height)
{
    const bool rle = m == WRITE_BITMAP_TGA24_RLE || m == WRITE_BITMAP_TGA32_RLE;
    out.put(0);            // no image identification
    out.put(0);            // no colour map
    out.put(rle ? 10 : 2); // true colour, run-length or plain
    for (int i = 0; i < 9; i++)
        out.put(0); // colour-map specification, x and y origin
    put_le16(out, static_cast<std::uint32_t>(width));
    put_le16(out, static_cast<std::uint32_t>(height));
    out.put(has_alpha(m) ? 32 : 24);
    out.put(has_alpha(m) ? 8 : 0); // eight alpha bits; bottom-left origin
}

void write_header48(ByteSink &out, int width, int height)
{
    put_be16(out, 474);
    out.put(0);
    out.put(1);
    put_be16(out, 3);
    put_be16(out, static_cast<std::uint32_t>(width));
    put_be16(out, static_cast<std::uint32_t>(height));
    put_hex_string(out, "000300000000000000ff00000000");
    out.put_text("WriteBitmap, pdb"); // 16 bytes, no terminator
    put_hex_string(out, "0000000000000000");
}

// The lines as PostScript reads them ("%%" in the file is two percent signs).
void write_eps_prologue(ByteSink &out, bool colour, int width, int height)
{
    out.put_text("%!PS-Adobe-3.0 EPSF-3.0\n");
    out.put_text("%%Creator: Created from rastrum by Zembrik\n");
    put_parts(out, "%%BoundingBox: 0 0 ", width, " ", height, "\n");
    out.put_text("%%LanguageLevel: 2\n");
    out.put_text("%%Pages: 1\n");
    out.put_text("%%DocumentData: Clean7Bit\n");
    put_parts(out, width, " ", height, " scale\n");
    put_parts(out, width, " ", height, " 8 [", width, " 0 0 -", height, " 0 ", height, "]\n");
    if (colour) {
        put_parts(out, "{currentfile 3 ", width, " mul string readhexstring pop} bind\n");
        out.put_text("false 3 colorimage\n");
    } else {
        put_parts(out, "{currentfile ", width, " string readhexstring pop} bind\n");
        out.put_text("false 1 colorimage\n");
    }
}

void write_bmp_header(ByteSink &out, int width, int height)
{
    const std::uint32_t image = static_cast<std::uint32_t>(bmp_row_bytes(width) * static_cast<std::uint64_t>(height));
    out.put('B');
    out.put('M');
    put_le32(out, image + 54); // file size
    put_le32(out, 0);
    put_le32(out, 54); // offset of the pixel data
    put_le32(out, 40); // size of the information header
    put_le32(out, static_cast<std::uint32_t>(width));
    put_le32(out, static_cast<std::uint32_t>(height)); // positive: bottom row first
    put_le16(out, 1);                                  // planes
    put_le16(out, 24);                                 // bits a pixel
    put_le32(out, 0);                                  // no compression
    put_le32(out, image);
    put_le32(out, 1); // horizontal resolution
    put_le32(out, 1); // vertical resolution
    put_le32(out, 0); // colours used
    put_le32(out, 0); // important colours
}

// Bytes of pixel data in the TIFF layout: three a pixel.
std::uint32_t tiff_pixel_bytes(int width, int height)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3);
}

// "MM", 42, then the offset of the directory, which follows the pixel data.
void write_tiff_header(ByteSink &out, int width, int height)
{
    put_hex_string(out, "4d4d002a");
    put_be32(out, tiff_pixel_bytes(width, height) + 8);
}

// A directory entry of type SHORT and count 1: the value sits in the first
// two bytes of the four-byte value field.
void write_tiff_short(ByteSink &out, const char *tag_type_count, int value)
{
    put_hex_string(out, tag_type_count);
    put_be32(out, static_cast<std::uint32_t>(value & 0xFFFF) << 16);
}

// A directory entry whose value field holds a 32-bit number or offset.
void write_tiff_long(ByteSink &out, const char *tag_type_count, std::uint32_t value)
{
    put_hex_string(out, tag_type_count);
    put_be32(out, value);
}

// Directory and value arrays after the N bytes of pixel data at offset 8.
void write_tiff_trailer(ByteSink &out, int width, int height)
{
    const std::uint32_t n = tiff_pixel_bytes(width, height);
    put_hex_string(out, "000e");                       // 14 entries
    write_tiff_short(out, "0100000300000001", width);  // ImageWidth
    write_tiff_short(out, "0101000300000001", height); // ImageLength
    write_tiff_long(out, "0102000300000003", n + 182); // BitsPerSample
    put_hex_string(out, "010300030000000100010000");   // Compression: none
    put_hex_string(out, "010600030000000100020000");   // Photometric: RGB
    put_hex_string(out, "011100040000000100000008");   // StripOffsets
    put_hex_string(out, "011200030000000100010000");   // Orientation: top-left
    put_hex_string(out, "011500030000000100030000");   // SamplesPerPixel
    write_tiff_short(out, "0116000300000001", height); // RowsPerStrip
    write_tiff_long(out, "0117000400000001", n);       // StripByteCounts
    write_tiff_long(out, "0118000300000003", n + 188); // MinSampleValue
    write_tiff_long(out, "0119000300000003", n + 194); // MaxSampleValue
    put_hex_string(out, "011c00030000000100010000");   // PlanarConfiguration: chunky
    write_tiff_long(out, "0153000300000003", n + 200); // SampleFormat
    put_be32(out, 0);                                  // no next directory
    put_hex_string(out, "000800080008");               // BitsPerSample
    put_hex_string(out, "000000000000");               // MinSampleValue
    put_hex_string(out, "00ff00ff00ff");               // MaxSampleValue
    put_hex_string(out, "000100010001");               // SampleFormat: unsigned
}

void put_pixel_bytes(ByteSink &out, const BitmapPixel &p, int bytes)
{
    out.put(p.blue);
    out.put(p.green);
    out.put(p.red);
    if (bytes == 4)
        out.put(p.alpha);
}

// The packet builder: see WriteTGACompressedRow. Pixels are equal only when
// all four bytes are, also when three are written.
void tga_encode_row(ByteSink &out, const BitmapPixel *row, int width, int bytes)
{
    int start = 0;
    while (start < width) {
        const int left = width - start; // pixels not yet in a packet
        BitmapPixel current = row[start];
        int count = 1;
        bool run = true;
        int emit = 0; // pixels in the packet, once decided
        while (emit == 0) {
            if (count >= left) {
                emit = left;
                break;
            }
            const BitmapPixel next = row[start + count];
            if (Same_BitmapPixel(next, current)) {
                if (!run) {
                    emit = count - 1; // the repeated pixel opens the next packet
                    break;
                }
                count += 1;
            } else {
                if (run && count >= 2) {
                    emit = count; // next opens the next packet
                    break;
                }
                run = false;
                current = next;
                count += 1;
            }
            if (count == 128 || count >= left)
                emit = count < left ? count : left;
        }
        if (run) {
            out.put(static_cast<unsigned char>(128 + emit - 1));
            put_pixel_bytes(out, row[start], bytes);
        } else {
            out.put(static_cast<unsigned char>(emit - 1));
            for (int i = 0; i < emit; i++)
                put_pixel_bytes(out, row[start + i], bytes);
        }
        start += emit;
    }
}

int grey_of(const BitmapPixel &p)
{
    return (p.red + p.green + p.blue) / 3;
}

const char HEX_DIGITS[] = "0123456789abcdef";

void put_hex(ByteSink &out, int value)
{
    out.put(static_cast<unsigned char>(HEX_DIGITS[(value >> 4) & 15]));
    out.put(static_cast<unsigned char>(HEX_DIGITS[value & 15]));
}

} // namespace

void Write_Bitmap(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int format)
{
    // INT_MIN has no positive twin; its magnitude is far above 13 anyway.
    const int m = format == INT_MIN ? 0 : (format < 0 ? -format : format);
    if (m < WRITE_BITMAP_TGA24 || m > WRITE_BITMAP_TGA32_RLE || m == WRITE_BITMAP_NOTHING)
        return;
    if (!header_holds(m, width, height))
        return;

    ByteSink out(fptr);
    if (is_tga(m))
        write_tga_header(out, m, width, height);
    else if (m == WRITE_BITMAP_PPM)
        put_parts(out, "P6\n# rastrum (Zembrik)\n", width, " ", height, "\n255\n");
    else if (m == WRITE_BITMAP_HEADER48_RGB)
        write_header48(out, width, height);
    else if (m == WRITE_BITMAP_TIFF)
        write_tiff_header(out, width, height);
    else if (m == WRITE_BITMAP_EPS_COLOUR || m == WRITE_BITMAP_EPS_GREY)
        write_eps_prologue(out, m == WRITE_BITMAP_EPS_COLOUR, width, height);
    else if (m == WRITE_BITMAP_BMP)
        write_bmp_header(out, width, height);

    const int bmp_padding = static_cast<int>(bmp_row_bytes(width) - static_cast<std::uint64_t>(width) * 3);
    int eps_counter = 0; // hexadecimal digits on the current line, across rows
    for (int i = 0; i < height; i++) {
        const int y = format > 0 ? i : height - 1 - i;
        const BitmapPixel *row = bitmap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        if (m == WRITE_BITMAP_TGA24_RLE || m == WRITE_BITMAP_TGA32_RLE) {
            tga_encode_row(out, row, width, has_alpha(m) ? 4 : 3);
            continue;
        }
        for (int x = 0; x < width; x++) {
            const BitmapPixel &p = row[x];
            switch (m) {
            case WRITE_BITMAP_TGA24:
            case WRITE_BITMAP_BMP:
                put_pixel_bytes(out, p, 3);
                break;
            case WRITE_BITMAP_TGA32:
                put_pixel_bytes(out, p, 4);
                break;
            case WRITE_BITMAP_RAW_GREY:
                out.put(static_cast<unsigned char>(grey_of(p)));
                break;
            case WRITE_BITMAP_EPS_COLOUR:
            case WRITE_BITMAP_EPS_GREY:
                if (m == WRITE_BITMAP_EPS_COLOUR) {
                    put_hex(out, p.red);
                    put_hex(out, p.green);
                    put_hex(out, p.blue);
                    eps_counter += 6;
                } else {
                    put_hex(out, grey_of(p));
                    eps_counter += 2;
                }
                if (eps_counter > 71 || eps_counter >= width) {
                    out.put('\n');
                    eps_counter = 0;
                }
                break;
            default: // PPM, 48-byte header, TIFF, raw RGB
                out.put(p.red);
                out.put(p.green);
                out.put(p.blue);
                break;
            }
        }
        if (m == WRITE_BITMAP_BMP)
            for (int k = 0; k < bmp_padding; k++)
                out.put(0);
    }

    if (m == WRITE_BITMAP_EPS_COLOUR || m == WRITE_BITMAP_EPS_GREY)
        out.put_text("\n%%EOF\n");
    if (m == WRITE_BITMAP_TIFF)
        write_tiff_trailer(out, width, height);
}

void WriteTGACompressedRow(FILE *fptr, const BitmapPixel *row, int width, int bytes)
{
    ByteSink out(fptr);
    tga_encode_row(out, row, width, bytes);
}

void BM_WriteHexString(FILE *fptr, const char *hex)
{
    if (hex == nullptr)
        return;
    ByteSink out(fptr);
    put_hex_string(out, hex);
}

void BM_WriteLongInt(FILE *fptr, unsigned char *buffer, std::int32_t value)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(value);
    buffer[0] = static_cast<unsigned char>(bits >> 24);
    buffer[1] = static_cast<unsigned char>(bits >> 16);
    buffer[2] = static_cast<unsigned char>(bits >> 8);
    buffer[3] = static_cast<unsigned char>(bits);
    ByteSink out(fptr);
    for (int i = 0; i < 4; i++)
        out.put(buffer[i]);
}
