// The projections of eqrotate beyond the equirectangular-to-equirectangular
// (Hammer, Mollweide) resampling: perspective (rect), cube maps, fisheye,
// stereographic, cylindrical and Mercator outputs; cube, fisheye, rect and
// partial equirectangular inputs.
//
// Picture positions. A position (a, b) in a picture of width x height is
// measured in pixels from its bottom-left corner, b upwards, as the bitmaps
// store rows: pixel (i, j) covers [i, i + 1] x [j, j + 1] and its centre is
// (i + 0.5, j + 0.5).
//
// Directions are vectors of the sphere frame (x to the centre of the view,
// y to its right, z up; see eqrotate.h). A view projection (rect, fisheye,
// stereo) looks along +x with +y to the right and +z up, so the rotation
// options choose what it looks at exactly as they choose the centre of an
// equirectangular output.
//
// Each projection is a pair (xxx_to_dir and dir_to_xxx in projections.cpp,
// reached through ToDirectionOf and FromDirectionOf): a position into a
// direction and a direction into a position.
#ifndef EQROTATE_PROJECTIONS_H
#define EQROTATE_PROJECTIONS_H

#include "common/metadata.h"
#include "common/owned.h"
#include "eqrotate/eqrotate.h"
#include "rastrum/rastrum.h"

#include <cstdint>
#include <string>
#include <vector>

namespace eqrotate {

// Input projections of -in.
enum SourceKind {
    SOURCE_EQUIRECT = 0,
    SOURCE_CUBE = 1,
    SOURCE_FISHEYE = 2,
    SOURCE_RECT = 3,
};
// Cube map layouts of -layout and -inlayout.
enum CubeLayout {
    LAYOUT_3X2 = 0,
    LAYOUT_6X1 = 1,
    LAYOUT_1X6 = 2,
    LAYOUT_CROSS = 3,
    LAYOUT_FACES = 4,
};
// The faces of a cube map, in the order the 3x2, 6x1 and 1x6 layouts place
// them (right, left, up, down, front, back: the order ffmpeg's v360 filter
// uses by default).
enum CubeFace {
    FACE_RIGHT = 0,
    FACE_LEFT = 1,
    FACE_UP = 2,
    FACE_DOWN = 3,
    FACE_FRONT = 4,
    FACE_BACK = 5,
};

// The names -p, -in and -layout take; -1 for any other text.
int ViewFromName(const std::string &name);
int SourceFromName(const std::string &name);
int LayoutFromName(const std::string &name);
// The suffix of a face's own file in the faces layout: "_front", "_right",
// "_back", "_left", "_up", "_down".
const char *FaceSuffix(int face);

struct Direction {
    double x, y, z;
};

// The geometry of one picture of a projection: its kind, size and angles
// (radians), with the scales derived from them by MakeGeometry.
struct Geometry {
    int kind = VIEW_EQUIRECT; // a ViewKind
    int width = 0;
    int height = 0;
    double fov = 0;  // horizontal field of view: rect, fisheye, stereo
    double vfov = 0; // vertical field of view: cylinder, mercator
    int layout = LAYOUT_3X2;
    int face = 0;         // cube: the face edge in pixels
    double focal = 0;     // pixels a unit of the projection's own plane
    double vertical = 0;  // cylinder: tan(vfov / 2); mercator: its largest y
};
Geometry MakeGeometry(int kind, int width, int height, double fov, double vfov, int layout);

// The cube: a face and its own coordinates u (-1 at its left edge, +1 at
// its right) and v (-1 at its top, +1 at its bottom). Beyond +-1 the face's
// plane continues.
Direction CubeFaceToDir(int face, double u, double v);
int DirToCubeFace(const Direction &d, double &u, double &v);
// Where a layout puts a face: column and row of its square, counted from
// the left and from the top; false for faces (each its own picture). The
// layout's size in faces.
bool FaceSlot(int layout, int face, int &column, int &row);
void LayoutSize(int layout, int &columns, int &rows);

// The pair of a kind, positions as at the top of this file: ToDirection
// turns a position of the picture into a direction (false outside the
// picture of the projection), FromDirection a direction into a position
// (false when the picture does not show it; null for Hammer and Mollweide,
// which are outputs only).
using ToDirection = bool (*)(const Geometry &, double, double, Direction &);
using FromDirection = bool (*)(const Geometry &, const Direction &, double &, double &);
ToDirection ToDirectionOf(int kind);
FromDirection FromDirectionOf(int kind);

// A GPano cropped area in the picture's own pixels: the picture is the
// part of a whole panorama of full_width x full_height whose top-left
// corner is (left, top).
struct PartialPanorama {
    bool partial = false;
    double full_width = 0, full_height = 0;
    double left = 0, top = 0;
};

// The output of a run through the projections.
struct ProjectedImage {
    common::OwnedBitmap pixels;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> coverage; // a pixel's covered share, 0..255
    std::vector<std::uint16_t> samples;  // a 16-bit output: red, green, blue, alpha a pixel, row 0 at the bottom
};

// What the projections of a run need besides the options.
struct ProjectionJob {
    const BitmapPixel *input = nullptr;
    const std::uint16_t *input16 = nullptr; // a 16-bit input's samples (RGBA), for a 16-bit output; else null
    int in_width = 0;
    int in_height = 0;
    std::vector<common::OwnedBitmap> faces; // -in cube -inlayout faces: the other five, in CubeFace order
    PartialPanorama part;
    std::vector<Rotation> rotations; // the final list, SineCosine done
    Geometry output;
    bool keep_alpha = false; // PNG and TIFF: straight colour and coverage alpha; else colour darkened to black
    common::parallel::Share progress; // the rendering's part of the run's line; none: a line of its own
};

// True when the run goes through the projections: an output of -p beyond
// equirect, hammer and mollweide, an input of -in other than equirect, or a
// partial panorama. (A whole 16-bit panorama to equirect, hammer or
// mollweide goes the plain run's way, in 16 bits.)
bool UsesProjections(const Params &params, const PartialPanorama &part);

// The 16-bit samples (RGBA, row 0 at the bottom) of a 16-bit PNG or TIFF
// input when the output keeps 16 bits (PNG, TIFF) and the input's
// projection is read from one file; empty otherwise, or after a warning
// when the 16-bit reader cannot read the file (the 8-bit picture is used).
std::vector<std::uint16_t> ReadSixteenBits(const Params &params, int informat, int outformat, int inwidth,
                                           int inheight);

// The output's kind and size for the options and the input (width, height
// of -w and -h or the defaults of each projection). False after a message
// when the options do not fit (a field of view out of range, a cube input
// whose size is not the layout's).
bool ChooseGeometry(const Params &params, const ProjectionJob &job, Geometry &geometry);

// Renders the output: each pixel the average of its n x n sub-samples
// (n = EffectiveAntialias) at the centres of the grid's cells, each sampled
// by the kernel of -i from the input at the direction it shows. Coverage
// is the share of sub-samples inside the output projection and covered by
// the input. The same at every thread count. False after a message (no
// memory, an input that does not fit its projection).
bool RenderProjection(const Params &params, const ProjectionJob &job, ProjectedImage &image);

// The run's rotation list after levelling, -cp and -l2, SineCosine done,
// and what the output's pose tags need to know of it.
struct FinalRotations {
    std::vector<Rotation> rotations;
    bool turned = false;        // the list is not empty
    bool levelled_only = false; // -pose or -north alone turned the picture
    common::metadata::Pose pose;
};
FinalRotations ChooseRotations(const Params &params, common::metadata::Record *metadata, int inwidth, int inheight,
                               common::parallel::Share search_progress = {});
// The pose tags of an equirectangular output: kept when nothing turned, 0
// pitch and 0 roll after levelling alone (heading 0 when north was turned to
// the centre), removed after any other rotation.
void DescribePose(const Params &params, common::metadata::Record &record, const FinalRotations &final);

// The input's GPano cropped area when it is an equirectangular picture
// smaller than its whole panorama (in the picture's own pixels); not
// partial otherwise, after a warning when the tags do not fit together.
PartialPanorama ReadPartialPanorama(const Params &params, int informat, const common::metadata::Record *metadata,
                                    int inwidth, int inheight);

// Writes one output picture, 8-bit or the 16-bit samples when there are
// any (alpha kept in TIFF when asked), and then its metadata (every format
// but TGA) into a temporary file, and only then renames it over the output
// name. EQROTATE_OK or EQROTATE_FAILED after a message. Shared with the
// plain run.
int WriteOutputFile(const Params &params, const OutputChoice &out, const BitmapPixel *image,
                    const std::vector<std::uint16_t> &samples, int width, int height, bool alpha,
                    const common::metadata::Record *record);
// One picture of a run's output: 8-bit pixels, or 16-bit RGBA samples
// (row 0 at the bottom) when samples is not null.
struct OutputPicture {
    OutputChoice out;
    const BitmapPixel *image;
    const std::uint16_t *samples;
    int width;
    int height;
};
// Writes several pictures as WriteOutputFile writes one: every one is
// written whole into its temporary file and put on the disk before the
// first is renamed over its name, so that a failure while writing or
// syncing any of them leaves every file already there as it was (only a
// rename failing after others can leave some renamed). The line of progress moves
// through its share as each picture is written.
int WriteOutputFiles(const Params &params, const std::vector<OutputPicture> &pictures, bool alpha,
                     const common::metadata::Record *record, common::parallel::Share progress = {});
// Reads an image as the run reads its input; null after a message.
common::OwnedBitmap ReadImageFile(const std::string &name, int &format, int &width, int &height);

// The steps of a run through the projections on pictures in memory, which
// RunProjections takes between reading its input and writing its files, and
// which the Python module takes on arrays. job holds the input (in_width,
// in_height, input and input16, part; for -in cube -inlayout faces the other
// five faces in job.faces, or none, and they are read from the files named
// after params.inputname).
//
// PrepareProjection checks the input against its projection (a cube map's
// layout, -infov), warns of a whole equirectangular input that is not twice
// as wide as high (naming params.inputname) and chooses the output's
// geometry into job.output. False after a message.
bool PrepareProjection(const Params &params, ProjectionJob &job);
// The part of a rendered image that a run keeps: columns [x0, x1) and rows
// [y0, y1) from the bottom. The whole image, or with -crop the smallest box
// holding every covered pixel (the whole, after a warning, when none is);
// the six faces of the faces layout are always whole.
struct ImagePart {
    int x0, y0, x1, y1;
};
ImagePart KeptPart(const Params &params, const ProjectionJob &job, const ProjectedImage &image);

// The run through the projections, after the input is read: the rotation
// list, the rendering, the metadata and the output files, moving progress
// through its share of the run's line (from reading the input to the last
// file written). EQROTATE_OK or EQROTATE_FAILED after a message.
int RunProjections(const Params &params, const OutputChoice &out, const BitmapPixel *input, int inwidth, int inheight,
                   common::metadata::Record *metadata, const PartialPanorama &part,
                   const std::vector<std::uint16_t> &input16, common::parallel::Share progress = {});

} // namespace eqrotate

#endif
