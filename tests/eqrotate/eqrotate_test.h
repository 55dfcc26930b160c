// Helpers shared by the eqrotate tests: images and TGA fixtures, running the
// program, and an independent model of the mapping and of the line search
// written from the formulas (it calls nothing of eqrotate_core).
#ifndef EQROTATE_TEST_H
#define EQROTATE_TEST_H

#include "rastrum/maths.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace eqtest {

// A bitmap with its size; row 0 is the bottom of the picture.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<BitmapPixel> pixels;
    const BitmapPixel &at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    BitmapPixel &at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A panorama whose pixels name their own place: column c and row r (from the
// bottom) give red = c mod 256, green = c / 256, blue = r. Needs r < 256.
Image coordinate_panorama(int width, int height);
// The column and row that a pixel of coordinate_panorama names.
int named_column(const BitmapPixel &p);
int named_row(const BitmapPixel &p);

// Writes an uncompressed 24-bit TGA with a bottom-left origin, byte by byte.
void write_tga(const std::string &path, const Image &image);
// Reads a TGA with the library's reader; an empty image when it fails.
Image read_tga(const std::string &path);
// An image as a peer decoded it (rows from the top), turned bottom-up.
Image from_peer(const testsupport::PeerImage &peer);

// Runs the eqrotate program with the arguments that follow its name.
testsupport::RunResult run_eqrotate(const std::vector<std::string> &args, const std::string &cwd = "");

// Text of a double that reads back as the same double.
std::string exact_text(double value);

namespace model {

enum Projection { EQUIRECTANGULAR, HAMMER, MOLLWEIDE };

// One rotation of the list: kind 0 tilt, 1 roll, 2 pan; angle in radians.
struct Turn {
    int kind;
    double angle;
};

// Turns a direction (radians) by the list, entry 0 first.
void turn(const std::vector<Turn> &turns, double &lon, double &lat);
// Undoes turn(): the inverse rotations in reverse order.
void unturn(const std::vector<Turn> &turns, double &lon, double &lat);

// The output image of the documented resampling: every output pixel the
// truncated average of its n x n sub-samples; alpha as the fill left it (0).
Image remap(const Image &in, int width, int height, Projection projection, const std::vector<Turn> &turns, int n);

// The alpha of an output that keeps it: a pixel's sub-samples inside the
// projection (on the grid p / n, or (p + 0.5) / n when centred) times 255
// over n^2, a byte a pixel, row 0 at the bottom.
std::vector<unsigned char> coverage(int width, int height, Projection projection, int n, bool centred);
// The documented colours with that alpha: remap's rims (darkened by the
// uncovered share) scaled back to straight colours, rounded, at most 255.
Image remap_straight(const Image &in, int width, int height, Projection projection, const std::vector<Turn> &turns,
                     int n);

// The four passes of the line search on eight numbers (degrees); the best
// pan, roll and tilt (radians) and the smallest error after each pass.
struct SearchPass {
    double pan, roll, tilt, error;
};
std::vector<SearchPass> search(const double points[8]);

} // namespace model
} // namespace eqtest

#endif
