// The readers held to the caller's bitmap (the _Sized twins), one table over
// every format: a file that grows or shrinks between the size query and the
// read is refused before a single byte of the bitmap is written (guard bytes
// after the pixels show that nothing lands past it either), with a message
// saying what differs; an unchanged file reads exactly as the plain reader
// reads it.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Every byte the reader must leave alone starts as this value.
constexpr unsigned char untouched = 0xA5;
constexpr std::size_t guard_pixels = 8;

std::vector<BitmapPixel16> pattern16(int w, int h)
{
    std::vector<BitmapPixel16> image(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < image.size(); i++)
        image[i] = BitmapPixel16{static_cast<std::uint16_t>(i * 0x0101 + 0x1200),
                                 static_cast<std::uint16_t>(i * 0x0301 + 0x3400),
                                 static_cast<std::uint16_t>(0xFE00 - i * 0x1001)};
    return image;
}

void write_stream(const std::string &path, const std::function<void(FILE *)> &write)
{
    File f = open_file(path, "wb");
    ASSERT_TRUE(f);
    write(f.get());
}

using Writer = void (*)(const std::string &path, int w, int h);
// The size as the format's query reports it (RAW has none: its caller knows).
using Query = void (*)(const std::string &path, int *w, int *h);
// Reads into pixels; sized gives the twin held to w x h, else the plain reader.
using Reader = int (*)(const std::string &path, void *pixels, int w, int h, bool sized);

struct Format {
    const char *name;
    const char *file;
    std::size_t pixel_bytes;
    Writer write;
    Query query;
    Reader read;
    int ok;      // the result of a read that worked
    int refused; // the result of a file of another size
    // RAW knows its size only as a length, so a file of another shape with
    // the same number of pixels cannot be told apart.
    bool knows_shape;
};

void write_bitmap_code(const std::string &path, int w, int h, int code)
{
    const Bitmap image = make_pattern(w, h, 3);
    write_stream(path, [&](FILE *f) { Write_Bitmap(f, image.get(), w, h, code); });
}

template <typename Read>
int read_stream(const std::string &path, Read read)
{
    File f = open_file(path, "rb");
    return f ? read(f.get()) : -100;
}

void write_jpeg(const std::string &p, int w, int h)
{
    const Bitmap image = make_pattern(w, h, 3);
    write_stream(p, [&](FILE *f) { JPEG_Write(f, image.get(), w, h, 100); });
}

void query_jpeg(const std::string &p, int *w, int *h)
{
    int depth = 0;
    read_stream(p, [&](FILE *f) { return JPEG_Info(f, w, h, &depth); });
}

void write_png(const std::string &p, int w, int h)
{
    const Bitmap image = make_pattern(w, h, 3);
    write_stream(p, [&](FILE *f) { PNG_Write(f, image.get(), w, h, 0); });
}

void query_png(const std::string &p, int *w, int *h)
{
    int depth = 0;
    read_stream(p, [&](FILE *f) { return PNG_Info(f, w, h, &depth); });
}

// A reader of the 8-bit stream formats: the _Sized twin or the plain reader.
template <int (*Sized)(FILE *, BitmapPixel *, int, int), int (*Plain)(FILE *, BitmapPixel *, int *, int *)>
int read_bitmap(const std::string &p, void *px, int w, int h, bool sized)
{
    auto *bm = static_cast<BitmapPixel *>(px);
    return read_stream(p, [&](FILE *f) { return sized ? Sized(f, bm, w, h) : Plain(f, bm, &w, &h); });
}

const Format formats[] = {
    {"TGA", "a.tga", sizeof(BitmapPixel),
     [](const std::string &p, int w, int h) { write_bitmap_code(p, w, h, WRITE_BITMAP_TGA24); },
     [](const std::string &p, int *w, int *h) {
         int depth = 0;
         read_stream(p, [&](FILE *f) { return TGA_Info(f, w, h, &depth), 0; });
     },
     read_bitmap<TGA_Read_Sized, TGA_Read>, TGA_READ_OK, TGA_READ_SIZE_DIFFERS, true},
    {"BMP", "a.bmp", sizeof(BitmapPixel),
     [](const std::string &p, int w, int h) { write_bitmap_code(p, w, h, WRITE_BITMAP_BMP); },
     [](const std::string &p, int *w, int *h) {
         int bits = 0;
         read_stream(p, [&](FILE *f) { return BMP_Info(f, w, h, &bits); });
     },
     read_bitmap<BMP_Read_Sized, BMP_Read>, BMP_READ_OK, BMP_READ_SIZE_DIFFERS, true},
    {"PPM", "a.ppm", sizeof(BitmapPixel16),
     [](const std::string &p, int w, int h) {
         const auto image = pattern16(w, h);
         write_stream(p, [&](FILE *f) { PPM_Write(f, image.data(), w, h, 65535); });
     },
     [](const std::string &p, int *w, int *h) {
         int maximum = 0;
         read_stream(p, [&](FILE *f) { return PPM_Info(f, w, h, &maximum); });
     },
     [](const std::string &p, void *px, int w, int h, bool sized) {
         auto *image = static_cast<BitmapPixel16 *>(px);
         int maximum = 0;
         return read_stream(p, [&](FILE *f) {
             return sized ? PPM_Read_Sized(f, image, w, h, &maximum) : PPM_Read(f, image, &w, &h, &maximum);
         });
     },
     PPM_RAW_OK, PPM_RAW_FAILED, true},
    {"RAW", "a.raw", sizeof(BitmapPixel16),
     [](const std::string &p, int w, int h) {
         const auto image = pattern16(w, h);
         write_stream(p, [&](FILE *f) { RAW_Write(f, image.data(), w, h); });
     },
     [](const std::string &, int *w, int *h) {
         *w = 4;
         *h = 3;
     },
     [](const std::string &p, void *px, int w, int h, bool sized) {
         auto *image = static_cast<BitmapPixel16 *>(px);
         return read_stream(
             p, [&](FILE *f) { return sized ? RAW_Read_Sized(f, image, w, h, 0) : RAW_Read(f, image, w, h, 0); });
     },
     PPM_RAW_OK, PPM_RAW_FAILED, false},
    {"JPEG", "a.jpg", sizeof(BitmapPixel), write_jpeg, query_jpeg, read_bitmap<JPEG_Read_Sized, JPEG_Read>,
     JPEG_READ_OK, JPEG_READ_SIZE_DIFFERS, true},
    {"JPEG", "b.jpg", sizeof(BitmapPixel), write_jpeg, query_jpeg, read_bitmap<JPEG_Read_RGB_Sized, JPEG_Read_RGB>,
     JPEG_READ_OK, JPEG_READ_SIZE_DIFFERS, true},
    {"PNG", "a.png", sizeof(BitmapPixel), write_png, query_png, read_bitmap<PNG_Read_Sized, PNG_Read>, PNG_RESULT_OK,
     PNG_RESULT_SIZE_DIFFERS, true},
    {"PNG", "b.png", sizeof(BitmapPixel), write_png, query_png, read_bitmap<PNG_Read_Rounded_Sized, PNG_Read_Rounded>,
     PNG_RESULT_OK, PNG_RESULT_SIZE_DIFFERS, true},
    {"TIFF", "a.tif", sizeof(BitmapPixel),
     [](const std::string &p, int w, int h) {
         const Bitmap image = make_pattern(w, h, 3);
         TIFF_Write(p.c_str(), image.get(), w, h);
     },
     [](const std::string &p, int *w, int *h) {
         int depth = 0, bits = 0;
         TIFF_Info(p.c_str(), w, h, &depth, &bits);
     },
     [](const std::string &p, void *px, int w, int h, bool sized) {
         auto *bm = static_cast<BitmapPixel *>(px);
         return sized ? TIFF_Read_Sized(p.c_str(), bm, w, h) : TIFF_Read(p.c_str(), bm);
     },
     1, 0, true},
};

// Room for w x h pixels and the guard after them, every byte untouched.
std::vector<unsigned char> buffer_for(const Format &format, int w, int h)
{
    return std::vector<unsigned char>((static_cast<std::size_t>(w) * h + guard_pixels) * format.pixel_bytes, untouched);
}

std::size_t touched_bytes(const std::vector<unsigned char> &buffer, std::size_t from)
{
    std::size_t n = 0;
    for (std::size_t i = from; i < buffer.size(); i++)
        n += buffer[i] != untouched;
    return n;
}

TEST(SizedReaders, AFileThatChangedSizeAfterTheQueryIsRefusedAndNothingIsWritten)
{
    struct Change {
        int width, height;
    };
    // Grown and shrunk in each direction, and reshaped to the same number of
    // pixels (6 x 2 holds as many as 4 x 3).
    const Change changes[] = {{5, 3}, {4, 4}, {3, 3}, {4, 2}, {40, 30}, {1, 1}, {6, 2}};
    TempDir dir;
    for (const Format &format : formats) {
        for (const Change &change : changes) {
            if (!format.knows_shape && change.width * change.height == 12)
                continue;
            SCOPED_TRACE(std::string(format.name) + " " + format.file + " becoming " + std::to_string(change.width) +
                         " x " + std::to_string(change.height));
            const std::string path = dir.file(format.file);
            format.write(path, 4, 3);
            int w = 0, h = 0;
            format.query(path, &w, &h);
            ASSERT_EQ(w, 4);
            ASSERT_EQ(h, 3);
            std::vector<unsigned char> buffer = buffer_for(format, w, h);

            format.write(path, change.width, change.height);
            testing::internal::CaptureStderr();
            const int result = format.read(path, buffer.data(), w, h, true);
            const std::string message = testing::internal::GetCapturedStderr();

            EXPECT_EQ(result, format.refused);
            EXPECT_EQ(touched_bytes(buffer, 0), 0u) << "the refused read wrote into the bitmap or past it";
            const std::string expected =
                format.knows_shape ? std::string(format.name) + " file is " + std::to_string(change.width) + " x " +
                                         std::to_string(change.height) + " pixels but the bitmap given is 4 x 3\n"
                                   : "RAW file holds " + std::to_string(change.width * change.height * 6) +
                                         " bytes but 4 x 3 pixels need 72\n";
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        }
    }
}

TEST(SizedReaders, AnUnchangedFileReadsAsThePlainReaderReadsIt)
{
    TempDir dir;
    for (const Format &format : formats) {
        SCOPED_TRACE(std::string(format.name) + " " + format.file);
        const std::string path = dir.file(format.file);
        format.write(path, 4, 3);
        int w = 0, h = 0;
        format.query(path, &w, &h);
        std::vector<unsigned char> sized = buffer_for(format, w, h);
        std::vector<unsigned char> plain = buffer_for(format, w, h);
        EXPECT_EQ(format.read(path, sized.data(), w, h, true), format.ok);
        EXPECT_EQ(format.read(path, plain.data(), w, h, false), format.ok);
        EXPECT_EQ(sized, plain);
        const std::size_t pixel_end = static_cast<std::size_t>(w) * h * format.pixel_bytes;
        EXPECT_EQ(touched_bytes(sized, pixel_end), 0u) << "the guard after the bitmap was written";
        EXPECT_GT(touched_bytes(sized, 0), 0u) << "no pixel was read";
    }
}

TEST(SizedReaders, RawRefusesAFileLongerOrShorterThanItsSizeAndReadsFromTheStreamsPosition)
{
    // RAW's size is its length, counted from where the stream stands: a
    // header of the caller's own may come first.
    TempDir dir;
    const std::string path = dir.file("a.raw");
    const auto image = pattern16(2, 2);
    struct Case {
        std::string before, after;
        int result;
    };
    const Case cases[] = {
        {"", "", PPM_RAW_OK}, {"head", "", PPM_RAW_OK}, {"", "x", PPM_RAW_FAILED}, {"head", "tail", PPM_RAW_FAILED}};
    for (const Case &c : cases) {
        SCOPED_TRACE("before '" + c.before + "', after '" + c.after + "'");
        write_stream(path, [&](FILE *f) {
            std::fputs(c.before.c_str(), f);
            RAW_Write(f, image.data(), 2, 2);
            std::fputs(c.after.c_str(), f);
        });
        std::vector<BitmapPixel16> read(4, BitmapPixel16{1, 2, 3});
        File f = open_file(path, "rb");
        ASSERT_EQ(std::fseek(f.get(), static_cast<long>(c.before.size()), SEEK_SET), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RAW_Read_Sized(f.get(), read.data(), 2, 2, 0), c.result);
        testing::internal::GetCapturedStderr();
        const bool same = std::memcmp(read.data(), image.data(), 4 * sizeof(BitmapPixel16)) == 0;
        EXPECT_EQ(same, c.result == PPM_RAW_OK);
    }
}

} // namespace
