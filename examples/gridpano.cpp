// rastrum-gridpano: draws an equirectangular panorama of its own, a
// longitude/latitude grid with labelled meridians, and writes it as JPEG or
// run-length TGA (chosen by the name). A picture whose every direction is
// plain to see: handy for trying out eqrotate.
//
//   rastrum-gridpano [-w width] output.jpg|output.tga
//
// The height is half the width. Meridians every 15 degrees, labelled every
// 30; parallels every 15 degrees, labelled along the central meridian. The
// four quarters of longitude have their own colours (front green, right
// orange, back blue, left red) and the northern half is lighter than the
// southern, so that any turn of the sphere shows.
#include "rastrum/rastrum.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct BitmapDestroyer {
    void operator()(BitmapPixel *b) const { Destroy_Bitmap(b); }
};
using Bitmap = std::unique_ptr<BitmapPixel, BitmapDestroyer>;

// A 5 x 7 font of the digits and the minus sign; each row is 5 bits, the
// highest bit on the left, the first row at the top.
constexpr int GLYPH_W = 5;
constexpr int GLYPH_H = 7;
const unsigned char DIGITS[10][GLYPH_H] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, // 9
};
const unsigned char MINUS[GLYPH_H] = {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00};

struct Canvas {
    BitmapPixel *pixels;
    int width;
    int height;
};

// Fills the rectangle [x0, x1) x [y0, y1), clipped by Draw_Pixel.
void fill_rect(const Canvas &c, int x0, int y0, int x1, int y1, BitmapPixel colour)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            Draw_Pixel(c.pixels, c.width, c.height, x, y, colour);
}

// Writes text (digits and '-') with its centre at (cx, cy), each font dot a
// square of scale pixels, on a white box so that it reads on any colour.
void draw_label(const Canvas &c, const std::string &text, int cx, int cy, int scale)
{
    const int advance = (GLYPH_W + 1) * scale;
    const int text_w = static_cast<int>(text.size()) * advance - scale;
    const int text_h = GLYPH_H * scale;
    const int left = cx - text_w / 2, top = cy + text_h / 2; // row numbers grow upwards
    fill_rect(c, left - scale, top - text_h - scale + 1, left + text_w + scale, top + scale + 1,
              BitmapPixel{255, 255, 255, 255});
    for (std::size_t k = 0; k < text.size(); k++) {
        const unsigned char *glyph = text[k] == '-' ? MINUS : DIGITS[text[k] - '0'];
        const int x0 = left + static_cast<int>(k) * advance;
        for (int row = 0; row < GLYPH_H; row++)
            for (int col = 0; col < GLYPH_W; col++)
                if (glyph[row] & (0x10 >> col))
                    fill_rect(c, x0 + col * scale, top - (row + 1) * scale + 1, x0 + (col + 1) * scale,
                              top - row * scale + 1, BitmapPixel{0, 0, 0, 255});
    }
}

// Column of longitude lon and row of latitude lat (degrees).
int column_of(const Canvas &c, double lon)
{
    return static_cast<int>(std::lround((lon + 180) / 360 * c.width));
}
int row_of(const Canvas &c, double lat)
{
    return static_cast<int>(std::lround((lat + 90) / 180 * c.height));
}

void draw_panorama(const Canvas &c)
{
    // Background: one colour for each quarter of longitude, lighter to the
    // north, darker to the south.
    const BitmapPixel quarters[4] = {
        {70, 110, 200, 255}, // back, longitudes -180 to -135 and 135 to 180
        {200, 70, 70, 255},  // left, -135 to -45
        {60, 170, 90, 255},  // front, -45 to 45
        {240, 150, 60, 255}, // right, 45 to 135
    };
    for (int y = 0; y < c.height; y++) {
        const double lat = (y + 0.5) / c.height * 180 - 90;
        const double shade = 0.75 + 0.25 * lat / 90; // 0.5 at the south pole, 1 at the north
        for (int x = 0; x < c.width; x++) {
            const double lon = (x + 0.5) / c.width * 360 - 180;
            const int quarter = static_cast<int>(std::floor((lon + 225) / 90)) % 4;
            const BitmapPixel q = quarters[quarter];
            c.pixels[static_cast<std::size_t>(y) * c.width + x] =
                BitmapPixel{static_cast<unsigned char>(q.red * shade), static_cast<unsigned char>(q.green * shade),
                            static_cast<unsigned char>(q.blue * shade), 255};
        }
    }

    const int thin = c.width >= 1024 ? c.width / 1024 : 1;
    const BitmapPixel line{20, 20, 20, 255};
    for (int lon = -180; lon < 180; lon += 15) {
        const int x = column_of(c, lon);
        const int w = lon % 90 == 0 ? 3 * thin : thin;
        fill_rect(c, x - w / 2, 0, x - w / 2 + w, c.height, line);
    }
    for (int lat = -75; lat <= 75; lat += 15) {
        const int y = row_of(c, lat);
        const int w = lat == 0 ? 3 * thin : thin;
        fill_rect(c, 0, y - w / 2, c.width, y - w / 2 + w, line);
    }

    // Labels: the longitude of every second meridian just above and below
    // the equator, the latitude of every parallel beside the centre line.
    const int scale = c.width >= 512 ? c.width / 512 : 1;
    const int offset = 8 * scale;
    for (int lon = -180; lon < 180; lon += 30) {
        const int x = column_of(c, lon) + (lon == -180 ? 4 * (GLYPH_W + 1) * scale / 2 : 0);
        draw_label(c, std::to_string(lon), x, row_of(c, 0) + offset + 2 * scale, scale);
        draw_label(c, std::to_string(lon), x, row_of(c, 0) - offset - 2 * scale, scale);
    }
    for (int lat = -75; lat <= 75; lat += 15)
        if (lat != 0)
            draw_label(c, std::to_string(lat), column_of(c, 0) + 4 * (GLYPH_W + 1) * scale / 2 + 2 * scale,
                       row_of(c, lat), scale);
}

int usage(const char *name)
{
    std::fprintf(stderr, "Usage: %s [-w width] output.jpg|output.tga\n", name);
    std::fprintf(stderr, "   -w n   width in pixels (at least 8), the height is half of it; default 2048\n");
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char *argv[])
{
    int width = 2048;
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "-w") == 0) {
        width = std::atoi(argv[arg + 1]);
        arg += 2;
    }
    if (arg + 1 != argc || width < 8)
        return usage(argc > 0 ? argv[0] : "rastrum-gridpano");
    const char *name = argv[arg];
    const int height = width / 2;
    const int jpeg = IsJPEG(name);
    if (!jpeg && width > 65535) {
        std::fprintf(stderr, "A TGA file holds at most 65535 columns\n");
        return EXIT_FAILURE;
    }

    Bitmap image(Create_Bitmap(width, height));
    if (!image) {
        std::fprintf(stderr, "No memory for a %d x %d panorama\n", width, height);
        return EXIT_FAILURE;
    }
    draw_panorama(Canvas{image.get(), width, height});

    FILE *f = std::fopen(name, "wb");
    if (!f) {
        std::fprintf(stderr, "Cannot create \"%s\"\n", name);
        return EXIT_FAILURE;
    }
    if (jpeg)
        JPEG_Write(f, image.get(), width, height, 95);
    else
        Write_Bitmap(f, image.get(), width, height, WRITE_BITMAP_TGA24_RLE);
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "Failed to write \"%s\"\n", name);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
