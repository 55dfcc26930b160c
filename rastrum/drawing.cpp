// Drawing into a bitmap (lines, a line that paints only over darker or
// brighter pixels, markers) and small pixel transforms (scaling a colour,
// flipping a bitmap, one YUV sample to a pixel).
//
// Every point is clipped on its own: it is written only when it lies inside
// the bitmap, so a shape may run partly or wholly off it. Positions computed
// in floating point become pixel coordinates by truncation towards zero, so
// -0.5 lands on column or row 0. A written point takes all four bytes of the
// colour; nothing is blended. Nothing here allocates.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"
#include "rastrum/maths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using rastrum::detail::clamp_to_byte;

BitmapPixel &pixel_at(BitmapPixel *bitmap, int width, std::int64_t x, std::int64_t y)
{
    return bitmap[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
}

// The pixel at (trunc(x), trunc(y)) when inside, else null. Tested in double
// so that far positions are never converted to an int.
BitmapPixel *truncated_point(BitmapPixel *bitmap, int width, int height, double x, double y)
{
    const double column = std::trunc(x);
    const double row = std::trunc(y);
    if (!(column >= 0.0 && row >= 0.0 && column < width && row < height))
        return nullptr;
    return &pixel_at(bitmap, width, static_cast<std::int64_t>(column), static_cast<std::int64_t>(row));
}

void plot(BitmapPixel *bitmap, int width, int height, double x, double y, BitmapPixel colour)
{
    if (BitmapPixel *pixel = truncated_point(bitmap, width, height, x, y))
        *pixel = colour;
}

int brightness(BitmapPixel p)
{
    return p.red * p.red + p.green * p.green + p.blue * p.blue;
}

} // namespace

void Draw_Line(BitmapPixel *bitmap, int width, int height, int x1, int y1, int x2, int y2, BitmapPixel colour)
{
    const double dx = static_cast<double>(x2) - x1;
    const double dy = static_cast<double>(y2) - y1;
    const double length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 0.0)) {
        Draw_Pixel(bitmap, width, height, x1, y1, colour);
        return;
    }
    // Samples half a pixel apart, from the first end point on.
    for (std::int64_t s = 0; s <= 2.0 * length; s++)
        plot(bitmap, width, height, static_cast<double>(s) * 0.5 * dx / length + x1,
             static_cast<double>(s) * 0.5 * dy / length + y1, colour);
}

void Draw_ModLine(BitmapPixel *bitmap, int width, int height, int x1, int y1, int x2, int y2, BitmapPixel colour,
                  int mode)
{
    const double dx = static_cast<double>(x2) - x1;
    const double dy = static_cast<double>(y2) - y1;
    const double n = std::max(std::fabs(dx), std::fabs(dy));
    if (n == 0.0) {
        Draw_Pixel(bitmap, width, height, x1, y1, colour);
        return;
    }
    const int own = brightness(colour);
    const double step = 1.0 / n;
    // t grows by repeated addition, so its rounding decides which pixels a
    // line meets near its end (0.1 added ten times stays below 1).
    for (double t = 0.0; t <= 1.0; t += step) {
        BitmapPixel *pixel = truncated_point(bitmap, width, height, t * dx + x1, t * dy + y1);
        if (pixel == nullptr)
            continue;
        if ((mode == MODLINE_OVER_DARKER && brightness(*pixel) > own) ||
            (mode == MODLINE_OVER_BRIGHTER && brightness(*pixel) < own))
            continue;
        *pixel = colour;
    }
}

int Draw_Marker(BitmapPixel *bitmap, int width, int height, int x, int y, BitmapPixel colour, int type, int size)
{
    if (type == MARKER_SQUARE || type == MARKER_DISC) {
        // Only the part of the square inside the bitmap is visited; the
        // points outside would be clipped anyway.
        const std::int64_t left = std::max<std::int64_t>(static_cast<std::int64_t>(x) - size, 0);
        const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(x) + size, width - 1);
        const std::int64_t bottom = std::max<std::int64_t>(static_cast<std::int64_t>(y) - size, 0);
        const std::int64_t top = std::min<std::int64_t>(static_cast<std::int64_t>(y) + size, height - 1);
        for (std::int64_t px = left; px <= right; px++)
            for (std::int64_t py = bottom; py <= top; py++) {
                const double i = static_cast<double>(px - x);
                const double j = static_cast<double>(py - y);
                if (type == MARKER_DISC && !(std::sqrt(i * i + j * j) <= size))
                    continue;
                pixel_at(bitmap, width, px, py) = colour;
            }
    } else if (type == MARKER_CIRCLE) {
        for (int a = 0; a <= 360; a++)
            plot(bitmap, width, height, x + size * std::cos(a * PI / 180.0), y + size * std::sin(a * PI / 180.0),
                 colour);
    }
    return 1;
}

BitmapPixel Scale_Pixel(BitmapPixel pixel, double factor)
{
    return BitmapPixel{clamp_to_byte(pixel.red * factor), clamp_to_byte(pixel.green * factor),
                       clamp_to_byte(pixel.blue * factor), clamp_to_byte(pixel.alpha * factor)};
}

void Flip_Bitmap(BitmapPixel *bitmap, int width, int height, int mode)
{
    if (mode == FLIP_UPSIDE_DOWN) {
        if (height < 2 || width < 1)
            return;
        for (int i = 0; i < height / 2; i++)
            std::swap_ranges(&pixel_at(bitmap, width, 0, i), &pixel_at(bitmap, width, 0, i) + width,
                             &pixel_at(bitmap, width, 0, height - 1 - i));
    } else if (mode == FLIP_LEFT_RIGHT) {
        if (width < 2)
            return;
        for (int y = 0; y < height; y++)
            std::reverse(&pixel_at(bitmap, width, 0, y), &pixel_at(bitmap, width, 0, y) + width);
    }
}

BitmapPixel YUV_to_Bitmap(int y, int u, int v)
{
    const double uc = static_cast<double>(u) - 128.0;
    const double vc = static_cast<double>(v) - 128.0;
    return BitmapPixel{clamp_to_byte(y + 1.370705 * vc), clamp_to_byte((y - 0.698001 * vc) - 0.337633 * uc),
                       clamp_to_byte(y + 1.732446 * uc), 0};
}
