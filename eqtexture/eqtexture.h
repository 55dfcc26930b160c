/*
 * eqtexture: cuts flat textures out of an equirectangular photograph.
 *
 * The photograph was taken from the origin of a right-handed frame with z
 * up: its centre column looks along +y, a quarter turn to the right (+x) is
 * three quarters across, its top row looks along +z. A data file describes
 * planar polygons of the scene in that frame; for each one the program
 * renders the polygon's plane, seen straight on, as a texture (PNG with
 * coverage alpha, or JPEG) with a text file of the vertices' pixel positions.
 * Verbose mode adds a copy of the photograph with every sampled pixel marked
 * and a debug scene in OBJ/MTL form.
 *
 * The program runs once, on one thread, over the process-wide state below;
 * the functions are declared here so that tests can call them one by one.
 */
#ifndef EQTEXTURE_EQTEXTURE_H
#define EQTEXTURE_EQTEXTURE_H

#include "common/maths.h"
#include "common/owned.h"
#include "rastrum/rastrum.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

/* ------------------------------------------------------------------------
 * Parameters, polygons and the run
 * ---------------------------------------------------------------------- */

enum OutputFormat {
    OUTPUT_PNG,
    OUTPUT_JPEG,
};

struct Params {
    int verbose;          // 0 or 1: -d
    int antialias;        // AA, sub-samples along each side of a pixel: -a
    int maxdimension;     // pixels, the side of the largest texture: -w
    double magnification; // pixels per scene unit; below 0: derived from -w
    std::string sphericalname; // -s, at most MAX_IMAGE_NAME characters
    OutputFormat format;  // -f
    int threads;          // -j: threads for the textures, 1 .. 256
};

// Texts read from the data file and the command line fit the program's
// fixed buffers: longer ones are refused with a message, never cut.
constexpr std::size_t MAX_TOKEN_LENGTH = 127;
constexpr std::size_t MAX_IMAGE_NAME = 255;

// Largest texture made: no side above 65500 pixels (the most a JPEG file
// can hold) and at most 2^28 pixels (1 GiB as a bitmap, four times the
// largest texture -w allows). A polygon past either gets a warning and no
// files, and the run goes on.
constexpr long long MAX_TEXTURE_SIDE = 65500;
constexpr long long MAX_TEXTURE_PIXELS = 1LL << 28;

using Triangle = std::array<int, 3>; // vertex indices, counted from 0

struct Polygon {
    std::string name; // the record's keyword token, at most MAX_TOKEN_LENGTH
    std::vector<Vector3> vertices;
    std::vector<Triangle> triangles;
    Vector3 normal{0, 0, 0}; // sum of the triangles' cross products, then unit
    Vector3 up{0, 0, 1};
    Vector3 right{1, 0, 0};
    Vector3 centre{0, 0, 0};
    Vector3 min{1e32, 1e32, 1e32};
    Vector3 max{-1e32, -1e32, -1e32};
};

using rastrum::OwnedBitmap;

namespace rastrum::parallel {
class Progress;
}

extern Params params;
extern std::vector<Polygon> polys; // grows by one record per polygon keyword
extern int npolys;                 // records read completely, frame built
extern OwnedBitmap spherical;      // sph_w x sph_h, row 0 at the bottom
extern OwnedBitmap debugimage;     // verbose mode: spherical with marks
extern int sph_w;
extern int sph_h;

// Sets params to the defaults and empties the polygons and images: the
// state of a fresh run.
void Init();
// The usage text, on standard error unless another stream is given (--help
// prints it on standard output).
void PrintUsage(const char *program, FILE *out = stderr);
// Scans argv[1] .. argv[argc - 2] for options. 0 when an image name is too
// long (after a message), else 1.
int ParseOptions(int argc, char **argv);
// Applies the limits to the options; complains about a missing image name.
void CheckParams();
// The whole run after the option scan: data file, image, textures, verbose
// outputs. Returns the exit status, 0 or -1.
int Run(const char *datafile);

/* ------------------------------------------------------------------------
 * Data file
 * ---------------------------------------------------------------------- */

// The data file held in memory, read as scanf would read it: white-space
// separated tokens, and numbers whose text ends where the number does.
class DataStream {
public:
    explicit DataStream(std::string text) : text_(std::move(text)) {}
    // The next token (up to white space, or the end); false at the end.
    bool token(std::string &out);
    // The token that token() would read next, without reading it.
    bool peek_token(std::string &out) const;
    // A decimal integer (as by strtoll, clamped to its range). On failure
    // only white space has been consumed.
    bool integer(long long &value);
    // A number as strtod reads it. On failure only white space is consumed.
    bool number(double &value);
    // Discards up to and including the next line feed or carriage return.
    void skip_line();
    // Bytes not read yet.
    std::size_t remaining() const { return text_.size() - pos_; }

private:
    void skip_space();
    // The token after position end: start and end are set to its bounds
    // (both to the end of the text when none is left).
    bool token_at(std::size_t &start, std::size_t &end, std::string &out) const;
    std::string text_;
    std::size_t pos_ = 0;
};

// 1 when the whole file was read (also without any polygon), 0 on failure
// (after a message).
int ReadData(const char *path);
void SkipToEndOfLine(DataStream &stream);
// (p1 - p0) x (p2 - p0), not normalised.
Vector3 CalcNormal(Vector3 p0, Vector3 p1, Vector3 p2);
// 1 when the two directions are parallel or opposite.
int VectorParallel(Vector3 p1, Vector3 p2);
// Turns the summed normal into the unit frame normal, right, up.
void BuildFrame(Polygon &polygon);

/* ------------------------------------------------------------------------
 * Frames and texture sizing
 * ---------------------------------------------------------------------- */

// Frame coordinates (p.right, p.normal, p.up).
Vector3 Transform1(Vector3 p, const Polygon &polygon);
void MinMaxXYZ(Vector3 *min, Vector3 *max, Vector3 p);
// The greatest width or height extent of all polygons, 0 when none.
double FindMaxDimension();
// 1 when (p.x, p.z) lies in a triangle of the polygon (edges included).
int PointInside(Vector3 p, const Polygon &polygon);
// -1, 0 or +1: the side of the line from a to b on which p lies (x, y used).
int WhichSide(Vector3 p, Vector3 a, Vector3 b);
// The pixel (u, v) of the spherical image that direction d points to; the
// image wraps at longitude +-pi, and straight up is in its top row.
void Transform2(Vector3 d, int *u, int *v);

// One polygon's texture geometry: the frame coordinates of its vertices,
// their bounds (min.y is the plane depth), the final scale and the size.
struct TextureLayout {
    std::vector<Vector3> frame;
    Vector3 min{1e32, 1e32, 1e32};
    Vector3 max{-1e32, -1e32, -1e32};
    double scale = 0;
    int width = 0;
    int height = 0;
};

// Sizes the texture of one polygon. 1 with the layout filled; 0 when the
// polygon gets no texture (after its warning).
int SizeTexture(double largest, const Polygon &polygon, TextureLayout *layout);

/* ------------------------------------------------------------------------
 * Texture extraction
 * ---------------------------------------------------------------------- */

enum ProcessResult {
    PROCESS_FAILED = -1,    // a file or bitmap failed (reported)
    PROCESS_NO_TEXTURE = 0, // zero size or too large (warned)
    PROCESS_WRITTEN = 1,
};

// Reads the spherical image (JPEG, PNG, TIFF or TGA, by its first bytes)
// into spherical, sph_w, sph_h. 0 when it cannot
// be opened, allocated or read.
int ReadImage(const char *name);
// Progress units of one texture on the progress line.
constexpr std::int64_t POLYGON_PROGRESS_UNITS = 1000000;

// Fills texture (layout.width x layout.height) from the spherical image:
// alpha is the covered fraction; colours are the mean of the samples inside
// the polygon for PNG (straight alpha) and premultiplied for JPEG. Runs on
// params.threads threads and advances the progress line (if any) by
// POLYGON_PROGRESS_UNITS; the texture is the same for every thread count.
void RenderTexture(const Polygon &polygon, const TextureLayout &layout, BitmapPixel *texture,
                   rastrum::parallel::Progress *progress = nullptr);
// The polygon's name without its final extension: the base of its files.
std::string OutputName(const std::string &name);
int ProcessPoly(double largest, const Polygon &polygon, rastrum::parallel::Progress *progress = nullptr);

/* ------------------------------------------------------------------------
 * Debug OBJ scene
 * ---------------------------------------------------------------------- */

// Red, green, blue in 0 .. 1, and a fourth component carried but never
// written or compared.
struct Colour {
    double red;
    double green;
    double blue;
    double fourth;
};

// Writes "debug.obj" and "debug.mtl". 1 on success, 0 when a file cannot be
// created or written (after a message).
int SaveObj();
void ObjAxes(FILE *obj, FILE *mtl, double length, double radius, Vector3 origin);
void ObjArrow(FILE *obj, FILE *mtl, int n, double radius, Vector3 p1, Vector3 p2, Colour colour);
void ObjCone(FILE *obj, FILE *mtl, int n, int caps, double r1, double r2, Vector3 p1, Vector3 p2, Colour colour);
void ObjSphere(FILE *obj, FILE *mtl, int n, double r, Vector3 centre, Colour colour);
void ObjFace(FILE *obj, FILE *mtl, const Vector3 *points, const Vector3 *normals, int count, Colour colour);
// The new vertex number; without a stream, resets the counter and gives 0.
int ObjVertex(FILE *obj, Vector3 p, Vector3 n);
// The material index of the colour; without a stream, empties the list.
int AddColour(FILE *mtl, Colour colour);
void ObjFace2(FILE *obj, FILE *mtl, const Vector3 *points, int count, Vector3 normal, Colour colour);
void ObjFace3(FILE *obj, FILE *mtl, Vector3 p1, Vector3 p2, Vector3 p3, Colour colour);
void ObjFaceN(FILE *obj, FILE *mtl, const Vector3 *points, const Vector3 *normals, int count, Colour colour);
void ObjBox(FILE *obj, FILE *mtl, Vector3 corner1, Vector3 corner2, Colour colour);
void ObjPoint(FILE *obj, FILE *mtl, double size, Vector3 p, Colour colour);
void ObjLine(FILE *obj, FILE *mtl, Vector3 p1, Vector3 p2, Colour colour);
void ObjGroup(FILE *obj, const char *name);
// Counted by its own vertex counter; without a stream, resets it.
int ObjuvVertex(FILE *obj, float u, float v, Vector3 p, Vector3 n);
void ObjuvTri(FILE *obj, FILE *mtl, const Vector3 *points, const Vector3 *normals, const float *u, const float *v);

#endif
