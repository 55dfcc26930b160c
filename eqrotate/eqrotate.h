// eqrotate: turns the sphere shown by an equirectangular panorama and writes
// it again as an equirectangular, Hammer or Mollweide image.
//
// Sphere frame: x towards longitude 0 on the equator (the centre column of an
// equirectangular image), y towards longitude +90 degrees, z to the north
// pole (the top edge). Angles are degrees on the command line and radians
// everywhere inside.
//
// The rotation list maps directions of the OUTPUT to directions of the
// INPUT: entry 0 is applied first. A pan of t makes the output at longitude
// l show the input at longitude l + t.
#ifndef EQROTATE_EQROTATE_H
#define EQROTATE_EQROTATE_H

#include "rastrum/maths.h"
#include "common/program_main.h"
#include "rastrum/rastrum.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/parallel.h"

// The program's core. Its state is the options record, Params, passed to
// the functions that need it; nothing else lives beyond one call.
namespace eqrotate {

// Exit statuses of the program, and the results of the functions that
// decide them.
enum EqrotateStatus {
    EQROTATE_OK = common::program::STATUS_OK,
    EQROTATE_FAILED = common::program::STATUS_FAILED,
};

// File names hold at most this many characters.
constexpr std::size_t MAX_NAME_LENGTH = 255;

// The highest antialiasing level -a accepts. A pixel's sums of n * n
// sub-samples are 64-bit, so they cannot overflow; the limit keeps them
// below 2^31 (2896 * 2896 * 255), inside the 32-bit division Resample
// uses on them (exact up to n = 4104).
constexpr int MAX_ANTIALIAS = 2896;

// Sizes the run-length TGA header can hold.
constexpr int MAX_TGA_SIZE = 65535;

enum RotationKind {
    ROTATION_TILT = 0, // option -x
    ROTATION_ROLL = 1, // option -y
    ROTATION_PAN = 2,  // option -z
};

// One entry of the rotation list; cosine and sine are filled by SineCosine.
struct Rotation {
    int kind;
    double angle; // radians
    double cosine;
    double sine;
};

// Output projections of -p (and -ham, -mol). The plain run resamples the
// first three; the others go through the projections (projections.h).
enum ViewKind {
    VIEW_EQUIRECT = 0,
    VIEW_HAMMER = 1,
    VIEW_MOLLWEIDE = 2,
    VIEW_RECT = 3,
    VIEW_CUBE = 4,
    VIEW_FISHEYE = 5,
    VIEW_STEREO = 6,
    VIEW_CYLINDER = 7,
    VIEW_MERCATOR = 8,
};

// The options of one run.
struct Params {
    int outwidth;            // -1: taken from the input
    int outheight;           // -1: half the output width
    int antialias;           // n: n x n sub-samples a pixel
    std::string outfilename; // from -f, or derived at the end
    BitmapPixel background;
    std::vector<Rotation> rotations;
    double centrex;       // -cp: column from the left, in input pixels; -1 off
    double centrey;       // -cp: row from the top, in input pixels; -1 off
    double linepoints[8]; // -l2: longitude, latitude of four points, degrees
    int debug;
    int linesearch;
    std::string inputname; // the last argument
    int threads;           // -j: threads for the resampling and the search; 0 = all
    int pose;              // -pose, -north: a PoseMode
    int quality;           // -q: JPEG quality 1..100; 0 when not given
    int kernel = SPHERE_KERNEL_NEAREST; // -i: a SphereKernel; nearest is the documented resampling
    int antialias_given = 0;            // 1 once -a is given: the kernel's own default level is then not used
    ViewKind view = VIEW_EQUIRECT; // -p, -ham, -mol: the output projection, the last of them given
    double fov = -1;    // -fov: degrees; -1 for the projection's default
    double vfov = -1;   // -vfov: degrees; -1 for the projection's default
    int layout = 0;     // -layout: a CubeLayout of the output, 3x2 by default
    int source = 0;     // -in: a SourceKind, equirect by default
    int inlayout = 0;   // -inlayout: the CubeLayout of a cube input
    double infov = -1;  // -infov: degrees; -1 for the input projection's default
    int crop = 0;       // -crop: a partial panorama's output is cut to what it covers
};

// The antialiasing level of the interpolating kernels when -a is not given:
// one sub-sample a pixel, at its centre, which returns the input unchanged
// when nothing turns and keeps a rotation and its inverse closest to the
// picture (more sub-samples average neighbouring positions and soften it).
constexpr int KERNEL_DEFAULT_ANTIALIAS = 1;

// The antialiasing level a run uses, at least 1: the options' level for
// nearest (2 unless -a changes it); for the other kernels -a when given,
// else KERNEL_DEFAULT_ANTIALIAS.
int EffectiveAntialias(const Params &params);
// Where sub-sample p of n lies inside its pixel, as a fraction of the
// pixel: p / n (the lower-left corners of an n x n grid) for nearest, the
// documented grid; (p + 0.5) / n (the centres of the grid's cells) for the
// interpolating kernels, so that one sub-sample lies on the pixel centre.
double SubsampleFraction(int kernel, int p, int n);

// What -pose and -north ask for.
enum PoseMode {
    POSE_OFF = 0,
    POSE_LEVEL = 1, // -pose: undo the pitch and roll of the file's GPano pose
    POSE_NORTH = 2, // -north: that, and turn north to the centre
};

// Sets every option to its default.
void Init(Params &params);

// Prints the usage text, on standard error unless another stream is given
// (--help prints it on standard output).
void GiveUsage(const char *progname, int antialias, FILE *out = stderr);

// Scans argv[1] .. argv[argc - 2] as options and takes argv[argc - 1] as the
// input name (argc must be at least 2). EQROTATE_OK, or EQROTATE_FAILED after
// printing a message. Words that are neither options nor values, and values
// that are not numbers, are warned about on standard error.
int ParseOptions(Params &params, int argc, const char *const argv[]);

// Fills cosine and sine of every entry; in debug mode lists the rotations.
void SineCosine(std::vector<Rotation> &rotations, int debug);

// An inverse projection: normalised output position to longitude and
// latitude (radians); 0 (outputs untouched) outside the projection.
using InverseProjection = int (*)(double x, double y, double &lon, double &lat);

// The projection the resampling of the options makes: Hammer or Mollweide
// when the options ask for it (-ham, -mol, -p), else equirectangular.
ViewKind ChooseProjection(const Params &params);

// The inverse projection of a kind of output (equirectangular for every
// kind but Hammer and Mollweide): what CalcUV applies before the rotations.
InverseProjection InverseProjectionOf(ViewKind projection);

// Turns the vector (x, y, z) of the sphere frame by the rotation list, entry
// 0 first, with the formulas of the rotation kinds in their documented order
// of operations. SineCosine must have run on the list.
void TurnVector(const std::vector<Rotation> &rotations, double &x, double &y, double &z);

// Turns a normalised output position (x from -1 at the left edge to +1 at the
// right, y from -1 at the bottom to +1 at the top) into the longitude and
// latitude (radians) of the input that it shows. 1 when the position lies
// inside the output projection, 0 (outputs untouched) when outside.
// SineCosine must have run on the rotation list.
int CalcUV(const Params &params, double *longitude, double *latitude, double x, double y);

// What the 8-bit resampling makes of the rims of Hammer and Mollweide (the
// pixels whose sub-samples lie partly outside the ellipse) and of alpha.
enum RimStyle {
    // Nearest darkens the rims by the uncovered share (the sums are divided
    // by n^2), the interpolating kernels give straight colours; alpha is
    // mapping.alpha.
    RIMS_PLAIN,
    // Every kernel darkens them, as nearest does: the outputs without alpha
    // (JPEG, TGA). Alpha is mapping.alpha.
    RIMS_DARKENED,
    // The outputs that keep alpha (PNG, TIFF): straight colours (nearest's
    // darkened ones scaled back by the covered share, the kernels' as they
    // are) and alpha the share of the pixel's sub-samples inside the
    // projection, 255 for all of them (every pixel of an equirectangular
    // output). Counted in the resampling's own loop over the sub-samples.
    RIMS_COVERAGE,
};

// What the resampling of one run works with, fixed before it starts.
struct Mapping {
    ViewKind projection; // VIEW_EQUIRECT, VIEW_HAMMER or VIEW_MOLLWEIDE
    std::vector<Rotation> rotations; // the final list, SineCosine done
    int antialias;                   // n: n x n sub-samples a pixel, 1 .. MAX_ANTIALIAS
    unsigned char alpha;             // alpha of every output pixel: the background's
    int debug;
    int threads;                       // 0: every hardware thread
    int kernel = SPHERE_KERNEL_NEAREST;
    common::parallel::Share progress; // the part of a run's progress line; none: a line of its own
    RimStyle rims = RIMS_PLAIN;
};
Mapping BindMapping(const Params &params, std::vector<Rotation> rotations);

// Sets every output pixel: red, green and blue to the average of its
// antialias x antialias sub-samples of the input, alpha to the background's
// (the pixel a fill with the background would have left); with
// RIMS_COVERAGE the rims and alpha as RimStyle says. The output is the same
// for every thread count.
void Resample(const Mapping &mapping, const BitmapPixel *inimage, int inwidth, int inheight, BitmapPixel *outimage,
              int outwidth, int outheight);
// The same with the mapping bound from the options and their rotation list.
void Resample(const Params &params, const BitmapPixel *inimage, int inwidth, int inheight, BitmapPixel *outimage,
              int outwidth, int outheight);

// Where the pixels of an 8-bit picture lie in memory, in bytes from its
// first one: a bitmap (BitmapLayout: row 0 at the bottom, four bytes a
// pixel) or rows from the top with any positive steps, as the Python
// package's H x W x C arrays are. Red, green and blue are channel_step
// apart, alpha (when the picture has it) as far after blue.
struct PixelLayout {
    int width = 0;
    int height = 0;
    std::ptrdiff_t row_step = 0;     // bytes from one row in memory to the next
    std::ptrdiff_t column_step = 0;  // bytes from a pixel to the next in its row
    std::ptrdiff_t channel_step = 1; // bytes from a channel to the next
    bool top_down = false;           // the first row in memory is the top one, not the bottom one
    bool alpha = true;               // an output's pixels have alpha, which is written
};
PixelLayout BitmapLayout(int width, int height);

// Resample with nearest (mapping.kernel must be nearest) between pictures
// of any layout, read and written in place: each output pixel the same
// bytes as from one bitmap into another, alpha written only where
// out_layout has it. An output without pixels is left alone.
void ResampleNearest(const Mapping &mapping, const std::uint8_t *in, const PixelLayout &in_layout, std::uint8_t *out,
                     const PixelLayout &out_layout);

// Resample with an interpolating kernel (mapping.kernel is not nearest):
// each sub-sample, at the centre of its cell of the n x n grid, is the
// input interpolated by the kernel at the direction it shows; a pixel's red,
// green and blue are the sum over its sub-samples inside the projection
// divided by their number (a straight colour on the rims of Hammer and
// Mollweide), or by n * n with RIMS_DARKENED (the rims darkened as nearest
// darkens them, for the formats without alpha), rounded once and clamped to
// 0..255. Alpha is mapping.alpha, or with RIMS_COVERAGE the share of the
// sub-samples inside. The same for every thread count.
void ResampleKernel(const Mapping &mapping, const BitmapPixel *inimage, int inwidth, int inheight,
                    BitmapPixel *outimage, int outwidth, int outheight);

// Resample on 16-bit samples: four a pixel (red, green, blue, alpha; row 0
// at the bottom), the input's alpha not used. The sub-samples lie where
// Resample puts them for the same mapping and each takes what it takes
// there: with nearest the same input pixel as the 8-bit run, the sums
// divided by the sub-samples inside the projection and truncated; with a
// kernel the same positions interpolated, rounded once. Rims are straight
// colours, alpha the share of the sub-samples inside (65535 for all). The
// same for every thread count.
void Resample16(const Mapping &mapping, const std::uint16_t *insamples, int inwidth, int inheight,
                std::uint16_t *outsamples, int outwidth, int outheight);
void ResampleKernel16(const Mapping &mapping, const std::uint16_t *insamples, int inwidth, int inheight,
                      std::uint16_t *outsamples, int outwidth, int outheight);

// The coefficients of a prefiltered kernel (none for the other kernels),
// rows then column lines split among the threads (each line is filtered
// alone, so the split does not change them): the rows read from pixels, or,
// with pixels null, from the coefficients themselves, which then hold the
// values (Sphere_Prefilter_Rows).
void PrefilterSphere(const BitmapPixel *pixels, float *coefficients, int width, int height, int kernel, int threads);

// A 16-bit channel value: rounded to nearest, clamped to 0..65535 (not a
// number gives 0).
inline std::uint16_t ChannelToSample16(double value)
{
    return static_cast<std::uint16_t>(!(value > 0) ? 0 : value >= 65535 ? 65535 : std::floor(value + 0.5));
}

// The tilt and pan that bring the centre pixel (params.centrex,
// params.centrey) of an inwidth x inheight input to the centre of the
// output: the rotation list that replaces the options' one.
std::vector<Rotation> CentreOnPixel(const Params &params, int inwidth, int inheight);

// State of the line-straightening search, carried from one call of
// FindBestAngles to the next within one run. A fresh record starts the
// documented four-pass schedule.
struct SearchState {
    double pan_range = 180; // half-widths: degrees until the first call
    double roll_range = 90;
    double tilt_range = 90;
    double min_error = 1e32;                         // smallest error over all calls
    double calls = 0;                                // calls made so far
    int threads = 0;                                 // threads a pass uses; 0 = every hardware thread
    common::parallel::Progress *progress = nullptr; // advanced by one a roll
};

// One pass of the grid search: pan, roll and tilt (radians) are the centre of
// the grid on entry and the best angles found on return. The points are
// longitude and latitude in degrees; points 1, 2 lie on one line and 3, 4 on
// the other.
void FindBestAngles(SearchState &state, double *pan, double *roll, double *tilt, double lon1, double lat1, double lon2,
                    double lat2, double lon3, double lat3, double lon4, double lat4);

// Runs the four passes on params.linepoints, prints the result line on
// standard output and returns the rotation list that undoes the rotation
// found (it replaces the options' list).
std::vector<Rotation> LineSearch(const Params &params, common::parallel::Share progress = {});

// The rotation the line search finds, radians: what LineSearch prints
// (negated, in degrees) and undoes.
struct LineAngles {
    double roll;
    double tilt;
    double pan;
};
// The four passes of LineSearch on params.linepoints, without the result
// line: for callers that take the angles as values.
LineAngles SearchLines(const Params &params, common::parallel::Share progress = {});
// The rotation list that undoes angles: what LineSearch returns.
std::vector<Rotation> UndoLineAngles(const LineAngles &angles);

// Output file formats.
enum OutputFormat {
    OUTPUT_TGA = 0,
    OUTPUT_JPEG = 1,
    OUTPUT_PNG = 2,
    OUTPUT_TIFF = 3,
};

// The format that the final extension of a file name names (.jpg, .jpeg,
// .png, .tif, .tiff, .tga in any case), or -1 when it names none of them.
int FormatOfExtension(const std::string &name);

// The output file name and its OutputFormat.
struct OutputChoice {
    std::string name;
    int format;
};
OutputChoice ChooseOutput(const Params &params);

// The camera pose of the input's GPano tags, in degrees.
struct CameraPose {
    bool has_heading, has_pitch, has_roll;
    double heading, pitch, roll;
};

// Appends the rotations that level a picture taken in pose: a tilt of the
// pitch, then a roll of minus the roll, applied after every rotation already
// in the list; with POSE_NORTH and a heading, a pan of minus the heading is
// put first, so that north comes to the centre. Absent angles count as 0.
void AppendLevelling(std::vector<Rotation> &rotations, const CameraPose &pose, int mode);

// The re-orientation of a picture already in memory, as a run does it
// between reading and writing: fills the sines and cosines of rotations (the
// run's final list; the same values however often they are filled), binds
// the mapping from the options (rims as given: RIMS_COVERAGE for an output
// that keeps alpha, RIMS_DARKENED for one without) and resamples inimage
// into outimage, moving progress through its share of a run's line.
void RotateImage(const Params &params, std::vector<Rotation> rotations, const BitmapPixel *inimage, int inwidth,
                 int inheight, BitmapPixel *outimage, int outwidth, int outheight,
                 common::parallel::Share progress = {}, RimStyle rims = RIMS_PLAIN);
// The same with nearest on pictures of any layout (ResampleNearest): for
// callers whose pictures are not bitmaps, read and written in place.
void RotateImage(const Params &params, std::vector<Rotation> rotations, const std::uint8_t *in,
                 const PixelLayout &in_layout, std::uint8_t *out, const PixelLayout &out_layout,
                 common::parallel::Share progress = {}, RimStyle rims = RIMS_PLAIN);
// The same on 16-bit samples (Resample16).
void RotateImage16(const Params &params, std::vector<Rotation> rotations, const std::uint16_t *insamples,
                   int inwidth, int inheight, std::uint16_t *outsamples, int outwidth, int outheight,
                   common::parallel::Share progress = {});

// The warning for an equirectangular input of width x height that is not
// twice as wide as high (any size is read as the whole sphere), without its
// line feed; empty for one that is.
std::string StretchWarning(const std::string &name, int width, int height);

// The whole run after the options: read, rotate, resample, write.
// EQROTATE_OK, or EQROTATE_FAILED after printing a message.
int Eqrotate(const Params &params);

} // namespace eqrotate

#endif
