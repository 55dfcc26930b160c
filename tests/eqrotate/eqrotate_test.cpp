/*
 * Gives the tests their images, file round trips and program runs, along with a separate model of
 * the rotation whose results can be set against real output. Pictures are held bottom row first,
 * so row 0 is the south end of a panorama. In the model, each output position becomes a longitude
 * and latitude, passes through a unit vector for the turns, and then picks an input pixel.
 * Coverage and straight colour reuse the same position test as the remap, so their sample grids
 * have to agree. The angle search applies the same elementary rotations over a shrinking grid.
 */
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

using namespace testsupport;

namespace eqtest {

// Each pixel stores its own position, so a remapped pixel tells which input pixel it came from.
// Column 300 is stored as red 44 and green 1, which named_column turns back into 44 + 256 = 300.
// The row has a single byte, so rows are distinct only up to a height of 256.
Image coordinate_panorama(int width, int height)
{
    Image image{width, height, std::vector<BitmapPixel>(static_cast<std::size_t>(width) * height)};
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++)
            image.at(c, r) = BitmapPixel{static_cast<unsigned char>(c % 256), static_cast<unsigned char>(c / 256),
                                         static_cast<unsigned char>(r), 255};
    return image;
}

int named_column(const BitmapPixel &p)
{
    return p.red + 256 * p.green;
}

int named_row(const BitmapPixel &p)
{
    return p.blue;
}

void write_tga(const std::string &path, const Image &image)
{
    // The header is 18 bytes, and those left at zero mean no identifier, no colour map and a
    // bottom-left origin. Sizes are stored low byte first.
    std::string bytes(18, '\0');
    bytes[2] = 2; // uncompressed true colour
    bytes[12] = static_cast<char>(image.width & 255);
    bytes[13] = static_cast<char>(image.width >> 8);
    bytes[14] = static_cast<char>(image.height & 255);
    bytes[15] = static_cast<char>(image.height >> 8);
    bytes[16] = 24;
    // Pixels go out as blue, green, red; alpha is dropped because the header declares 24 bits.
    for (const BitmapPixel &p : image.pixels) { // bottom row first
        bytes += static_cast<char>(p.blue);
        bytes += static_cast<char>(p.green);
        bytes += static_cast<char>(p.red);
    }
    write_file(path, bytes);
}

Image read_tga(const std::string &path)
{
    Image image;
    File f = open_file(path, "rb");
    if (!f)
        return image;
    int w = 0, h = 0, depth = 0;
    TGA_Info(f.get(), &w, &h, &depth);
    if (w < 1 || h < 1)
        return image;
    // The buffer has to be sized from the header before decoding, since TGA_Read writes straight
    // into it.
    image.pixels.resize(static_cast<std::size_t>(w) * h);
    // A failed decode returns a fresh Image, not the one whose pixels are already allocated. Width
    // and height are set only after success.
    if (TGA_Read(f.get(), image.pixels.data(), &w, &h) != 0)
        return Image{};
    image.width = w;
    image.height = h;
    return image;
}

Image from_peer(const PeerImage &peer)
{
    Image image{peer.width, peer.height, std::vector<BitmapPixel>(static_cast<std::size_t>(peer.width) * peer.height)};
    for (int y = 0; y < peer.height; y++)
        for (int x = 0; x < peer.width; x++) {
            // The peer counts rows from the top and Image from the bottom, so with height 4, y = 0
            // reads peer row 3.
            const int top = peer.height - 1 - y;
            // With fewer than three channels, channel 0 is repeated into red, green and blue.
            // Alpha is read only when there are four channels, otherwise it is opaque.
            const bool grey = peer.channels < 3;
            image.at(x, y) =
                BitmapPixel{peer.at(x, top, 0), peer.at(x, top, grey ? 0 : 1), peer.at(x, top, grey ? 0 : 2),
                            peer.channels == 4 ? peer.at(x, top, 3) : static_cast<unsigned char>(255)};
        }
    return image;
}

RunResult run_eqrotate(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv{EQROTATE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd);
}

std::string exact_text(double value)
{
    // Seventeen significant digits are enough for a double to be read back as exactly the same
    // value.
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

namespace model {

namespace {

void apply(int kind, double c, double s, double v[3])
{
    // The old components are copied first because each formula needs values that the assignments
    // overwrite. A tilt of 90 degrees takes (1, 0, 0) to (0, 0, -1), so positive tilt sends the
    // forward direction down.
    const double x = v[0], y = v[1], z = v[2];
    if (kind == 0) { // tilt
        v[0] = x * c + z * s;
        v[2] = z * c - x * s;
    } else if (kind == 1) { // roll
        v[1] = y * c - z * s;
        v[2] = y * s + z * c;
    } else { // pan
        v[0] = x * c - y * s;
        v[1] = x * s + y * c;
    }
}

void to_vector(double lon, double lat, double v[3])
{
    v[0] = std::cos(lat) * std::cos(lon);
    v[1] = std::cos(lat) * std::sin(lon);
    v[2] = std::sin(lat);
}

void from_vector(const double v[3], double &lon, double &lat)
{
    lon = std::atan2(v[1], v[0]);
    lat = std::atan2(v[2], std::sqrt(v[0] * v[0] + v[1] * v[1]));
}

// Truncation towards zero; what the processor gives for a value it cannot
// convert (out of range, not a number) is the most negative integer.
int truncated(double v)
{
    // The range is tested before the cast because converting an out-of-range double is undefined
    // in C++. Not-a-number fails both comparisons and also reaches INT_MIN. A value such as -0.5
    // is in range and becomes 0.
    if (v >= -2147483648.0 && v < 2147483648.0)
        return static_cast<int>(v);
    return INT_MIN;
}

// The input direction shown at the normalised output position (x, y).
bool look_up(Projection projection, const std::vector<Turn> &turns, double x, double y, double &lon, double &lat)
{
    double l, p;
    if (projection == HAMMER) {
        // Scaling by about the square root of 2 maps the unit disc onto the Hammer ellipse. The
        // constant is slightly above the true root, so the rim point (1, 0) itself counts as
        // outside.
        const double X = 1.4142135624 * x;
        const double Y = 1.4142135624 * y;
        if (X * X + Y * Y > 2)
            return false;
        const double z = std::sqrt(1 - X * X / 4 - Y * Y / 4);
        l = 2 * std::atan(X * z / (2 * z * z - 1));
        p = std::asin(Y * z);
    } else if (projection == MOLLWEIDE) {
        if (x * x + y * y > 1)
            return false;
        // Inside the disc, |x| is at most cos(theta), which keeps the longitude within plus or
        // minus PI.
        const double theta = std::asin(y);
        l = PI * x / std::cos(theta);
        p = std::asin((2 * theta + std::sin(2 * theta)) / PI);
    } else {
        l = PI * x;
        p = PI * y / 2;
    }
    turn(turns, l, p);
    lon = l;
    lat = p;
    return true;
}

} // namespace

void turn(const std::vector<Turn> &turns, double &lon, double &lat)
{
    double v[3];
    to_vector(lon, lat, v);
    for (const Turn &t : turns)
        apply(t.kind, std::cos(t.angle), std::sin(t.angle), v);
    from_vector(v, lon, lat);
}

// Undoes turn by applying the negated angles in reverse order; both matter, because rotations
// about different axes do not commute. The result matches the starting direction up to rounding,
// with longitude brought back into the range of atan2.
void unturn(const std::vector<Turn> &turns, double &lon, double &lat)
{
    double v[3];
    to_vector(lon, lat, v);
    for (auto t = turns.rbegin(); t != turns.rend(); ++t)
        apply(t->kind, std::cos(-t->angle), std::sin(-t->angle), v);
    from_vector(v, lon, lat);
}

Image remap(const Image &in, int width, int height, Projection projection, const std::vector<Turn> &turns, int n)
{
    Image out{width, height, std::vector<BitmapPixel>(static_cast<std::size_t>(width) * height)};
    for (int j = 0; j < height; j++) {
        for (int i = 0; i < width; i++) {
            long sum[3] = {0, 0, 0};
            for (int p = 0; p < n; p++) {
                for (int q = 0; q < n; q++) {
                    // Samples start at the pixel's lower corner, not its centre: with n = 2 they
                    // lie at offsets 0 and 0.5. Normalised positions run from -1 up to just below
                    // 1.
                    const double x = 2 * (i + static_cast<double>(p) / n) / width - 1;
                    const double y = 2 * (j + static_cast<double>(q) / n) / height - 1;
                    double lon, lat;
                    // A sample outside the projection adds nothing but still counts in the
                    // division by n * n, so edge pixels darken towards black. One sample of four
                    // inside with value 200 gives 50.
                    if (!look_up(projection, turns, x, y, lon, lat))
                        continue;
                    int c = truncated((lon + PI) * (in.width * 0.5) / PI);
                    // Columns wrap around, as longitude is circular: a longitude of exactly PI
                    // computes in.width and becomes column 0. Rows are clamped instead, because
                    // latitude ends at the poles.
                    if (c < 0)
                        c = in.width - 1;
                    if (c >= in.width)
                        c = 0;
                    int r = truncated((lat + PI / 2) * in.height / PI);
                    if (r < 0)
                        r = 0;
                    if (r >= in.height)
                        r = in.height - 1;
                    sum[0] += in.at(c, r).red;
                    sum[1] += in.at(c, r).green;
                    sum[2] += in.at(c, r).blue;
                }
            }
            out.at(i, j) =
                BitmapPixel{static_cast<unsigned char>(sum[0] / (n * n)), static_cast<unsigned char>(sum[1] / (n * n)),
                            static_cast<unsigned char>(sum[2] / (n * n)), 0};
        }
    }
    return out;
}

namespace {

// The sub-samples of pixel (i, j) inside the projection, on the grid
// (p + offset) / n.
long subsamples_inside(Projection projection, int i, int j, int width, int height, int n, double offset)
{
    long inside = 0;
    for (int p = 0; p < n; p++)
        for (int q = 0; q < n; q++) {
            const double x = 2 * (i + (p + offset) / n) / width - 1;
            const double y = 2 * (j + (q + offset) / n) / height - 1;
            double lon, lat;
            // The bool adds 0 or 1. No turns are passed, since they change the direction seen but
            // not whether the position lies inside.
            inside += look_up(projection, {}, x, y, lon, lat);
        }
    return inside;
}

} // namespace

// Alpha is the share of samples inside, rounded down: 3 of 4 gives 765 / 4 = 191. The centred
// choice shifts the grid by half a step, while the other uses the same positions as remap.
std::vector<unsigned char> coverage(int width, int height, Projection projection, int n, bool centred)
{
    std::vector<unsigned char> alpha(static_cast<std::size_t>(width) * height);
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++)
            alpha[static_cast<std::size_t>(j) * width + i] = static_cast<unsigned char>(
                subsamples_inside(projection, i, j, width, height, n, centred ? 0.5 : 0) * 255 / (n * n));
    return alpha;
}

Image remap_straight(const Image &in, int width, int height, Projection projection, const std::vector<Turn> &turns,
                     int n)
{
    Image out = remap(in, width, height, projection, turns, n);
    const long samples = static_cast<long>(n) * n;
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++) {
            BitmapPixel &px = out.at(i, j);
            // Offset 0 repeats the grid of remap, so this count is exactly the number of samples
            // that were summed there.
            const long inside = subsamples_inside(projection, i, j, width, height, n, 0);
            px.alpha = static_cast<unsigned char>(inside * 255 / samples);
            // Undoes the darkening of edge pixels by dividing by the inside samples only, rounded
            // to nearest. With one of four inside, 50 * 4 / 1 restores 200. Full pixels need no
            // change, and empty ones would divide by zero.
            if (inside > 0 && inside < samples)
                for (unsigned char *c : {&px.red, &px.green, &px.blue})
                    *c = static_cast<unsigned char>(std::min(255L, (*c * samples + inside / 2) / inside));
        }
    return out;
}

// Looks for the pan, tilt and roll that bring points 0 and 1 to one longitude, and points 2 and 3
// to another, making each pair a vertical line. Points are longitude and latitude pairs in
// degrees; the returned angles are in radians, one entry per pass.
std::vector<SearchPass> search(const double points[8])
{
    std::vector<SearchPass> passes;
    double pan = 0, roll = 0, tilt = 0, minerror = 1e32;
    // Half-widths of the four passes: 180 and 90 degrees, then a quarter of
    // the pass before.
    double panrange = 180 * DEG_TO_RAD, tiltrange = 90 * DEG_TO_RAD;
    for (int pass = 0; pass < 4; pass++) {
        if (pass > 0) {
            panrange /= 4;
            tiltrange /= 4;
        }
        const double rollrange = tiltrange;
        double v[4][3];
        for (int n = 0; n < 4; n++)
            to_vector(points[2 * n] * DEG_TO_RAD, points[2 * n + 1] * DEG_TO_RAD, v[n]);
        // Starting from the earlier best means the error never grows from pass to pass; if nothing
        // improves, the previous result is repeated.
        SearchPass best{pan, roll, tilt, minerror};
        for (int i = -90; i <= 90; i++) {
            const double m = roll + i * rollrange / 90;
            const double cm = std::cos(m), sm = std::sin(m);
            for (int j = -90; j <= 90; j++) {
                const double t = tilt + j * tiltrange / 90;
                const double ct = std::cos(t), st = std::sin(t);
                // Pan stops at 89 because in the first pass step 90 would be +180 degrees, the
                // same direction as step -90. Pan steps are 2 degrees in the first pass and 0.5 in
                // the second.
                for (int k = -90; k <= 89; k++) {
                    const double s = pan + k * panrange / 90;
                    const double cs = std::cos(s), ss = std::sin(s);
                    double lon[4];
                    for (int n = 0; n < 4; n++) {
                        double w[3] = {v[n][0], v[n][1], v[n][2]};
                        apply(2, cs, ss, w);
                        apply(0, ct, st, w);
                        apply(1, cm, sm, w);
                        lon[n] = std::atan2(w[1], w[0]);
                    }
                    const double error = std::fabs(lon[3] - lon[2]) + std::fabs(lon[1] - lon[0]);
                    // The strict comparison keeps the first of equally good candidates, so loop
                    // order decides ties.
                    if (error < best.error)
                        best = SearchPass{s, m, t, error};
                }
            }
        }
        // The centre moves only after the whole grid is done; changing it inside the loops would
        // shift the remaining candidates.
        pan = best.pan;
        roll = best.roll;
        tilt = best.tilt;
        minerror = best.error;
        passes.push_back(best);
    }
    return passes;
}

} // namespace model
} // namespace eqtest
