// eqtexture: cuts flat textures out of an equirectangular photograph.
//
// The photograph was taken from the origin of a right-handed frame with z
// up: its centre column looks along +y, a quarter turn to the right (+x) is
// three quarters across, its top row looks along +z. A data file describes
// planar polygons of the scene in that frame; for each one the program
// renders the polygon's plane, seen straight on, as a texture (PNG with
// coverage alpha, or JPEG) with a text file of the vertices' pixel positions.
// Verbose mode adds a copy of the photograph with every sampled pixel marked
// and a debug scene in OBJ/MTL form.
//
// The program's state is one record, State (the options, the polygons and
// the images), passed to the functions that need it, and the debug scene's
// writer keeps its counters in a record of its own, ObjScene; the functions
// are declared here so that tests can call them one by one.
#ifndef EQTEXTURE_EQTEXTURE_H
#define EQTEXTURE_EQTEXTURE_H

#include "rastrum/maths.h"
#include "common/metadata.h"
#include "common/owned.h"
#include "common/program_main.h"
#include "rastrum/rastrum.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace common::parallel {
class Progress;
}

namespace eqtexture {

// ------------------------------------------------------------------------
// Parameters, polygons and the run
// ----------------------------------------------------------------------

// What the program's functions return when they succeed or fail: one
// convention for all of them, 1 for success as the data-file reader has
// always returned. (The run itself returns an exit status, 0 or -1, and
// ProcessPoly says which of three things happened.)
enum Result {
    RESULT_FAILED = 0,
    RESULT_OK = 1,
};

enum OutputFormat {
    OUTPUT_PNG,
    OUTPUT_JPEG,
};

struct Params {
    int verbose;               // 0 or 1: -d
    int antialias;             // AA, sub-samples along each side of a pixel: -a
    int maxdimension;          // pixels, the side of the largest texture: -w
    double magnification;      // pixels per scene unit; below 0: derived from -w
    std::string sphericalname; // -s, at most MAX_IMAGE_NAME characters
    OutputFormat format;       // -f
    int threads;               // -j: threads for the textures, 1 .. 256
    int kernel = SPHERE_KERNEL_NEAREST; // -i: a SphereKernel; nearest is the documented sampling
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

using common::OwnedBitmap;

// Everything one run holds, from the option scan to the last output file.
struct State {
    Params params;
    std::vector<Polygon> polys; // the polygons read completely, frame built
    OwnedBitmap spherical;      // sph_w x sph_h, row 0 at the bottom
    OwnedBitmap debug_image;    // verbose mode: spherical with marks
    int sph_w = 0;
    int sph_h = 0;
    // The ICC colour profile of the spherical image, which every texture
    // carries; null when the image has none.
    common::metadata::Metadata colour_profile;
    // The prefiltered coefficients of the spherical image for the kernel
    // coefficient_kernel (-1: none made yet), made by the first texture
    // that needs them and kept for the others.
    std::vector<float> coefficients;
    int coefficient_kernel = -1;
};

// Sets params to the defaults and empties the polygons and images: the
// state of a fresh run.
void Init(State &state);
// The usage text, on standard error unless another stream is given (--help
// prints it on standard output).
void PrintUsage(const char *program, FILE *out = stderr);
// Scans argv[1] .. argv[argc - 2] for options. RESULT_FAILED when an image
// name is too long (after a message), else RESULT_OK.
int ParseOptions(State &state, int argc, char **argv);
// Applies the limits to the options; complains about a missing image name.
void CheckParams(State &state);
// The whole run after the option scan: data file, image, textures, verbose
// outputs. Returns the exit status, 0 or -1.
int Run(State &state, const char *datafile);

// ------------------------------------------------------------------------
// Data file
// ----------------------------------------------------------------------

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
    // The line (from 1) the last token read lies on.
    int line();

private:
    void skip_space();
    // The token after position end: start and end are set to its bounds
    // (both to the end of the text when none is left).
    bool token_at(std::size_t &start, std::size_t &end, std::string &out) const;
    std::string text_;
    std::size_t pos_ = 0;
    std::size_t counted_ = 0; // line feeds before counted_ are in lines_
    int lines_ = 0;
};

// RESULT_OK when the whole file was read (also without any polygon),
// RESULT_FAILED (after a message) when it cannot be opened or a polygon
// record is broken; polys then holds only the records before it.
int ReadData(State &state, const char *path);
// The same on the text of a data file already in memory (ReadData reads
// the file whole and passes it here).
int ReadDataText(State &state, std::string text);
void SkipToEndOfLine(DataStream &stream);
// (p1 - p0) x (p2 - p0), not normalised.
Vector3 CalcNormal(Vector3 p0, Vector3 p1, Vector3 p2);
// 1 when the two directions are parallel or opposite.
int VectorParallel(Vector3 p1, Vector3 p2);
// Turns the summed normal into the unit frame normal, right, up.
void BuildFrame(const State &state, Polygon &polygon);

// ------------------------------------------------------------------------
// Frames and texture sizing
// ----------------------------------------------------------------------

// Frame coordinates (p.right, p.normal, p.up).
Vector3 Transform1(Vector3 p, const Polygon &polygon);
void MinMaxXYZ(Vector3 *min, Vector3 *max, Vector3 p);
// The greatest width or height extent of all polygons, 0 when none.
double FindMaxDimension(const State &state);
// 1 when (p.x, p.z) lies in a triangle of the polygon (edges included).
int PointInside(Vector3 p, const Polygon &polygon);
// -1, 0 or +1: the side of the line from a to b on which p lies (x, y used).
int WhichSide(Vector3 p, Vector3 a, Vector3 b);
// The pixel (u, v) of the spherical image that direction d points to; the
// image wraps at longitude +-pi, and straight up is in its top row.
void Transform2(const State &state, Vector3 d, int *u, int *v);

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

// Sizes the texture of one polygon. RESULT_OK with the layout filled;
// RESULT_FAILED when the polygon gets no texture (after its warning).
int SizeTexture(const State &state, double largest, const Polygon &polygon, TextureLayout *layout);

// The vertices' positions in texture pixels, in data-file order, from the
// left and from the bottom edge: the lines of the polygon's vertex file.
std::vector<std::array<int, 2>> VertexPixels(const TextureLayout &layout);

// ------------------------------------------------------------------------
// Texture extraction
// ----------------------------------------------------------------------

enum ProcessResult {
    PROCESS_FAILED = -1,    // a file or bitmap failed (reported)
    PROCESS_NO_TEXTURE = 0, // zero size or too large (warned)
    PROCESS_WRITTEN = 1,
};

// Reads the spherical image (JPEG, PNG, TIFF or TGA, by its first bytes)
// into spherical, sph_w, sph_h, and its colour profile. RESULT_FAILED when
// it cannot be opened, allocated or read.
int ReadImage(State &state, const char *name);
// Progress units of one texture on the progress line.
constexpr std::int64_t POLYGON_PROGRESS_UNITS = 1000000;

// Fills texture (layout.width x layout.height) from the spherical image:
// alpha is the covered fraction; colours are the mean of the samples inside
// the polygon for PNG (straight alpha) and premultiplied for JPEG. With an
// interpolating kernel (params.kernel) the sub-samples lie at the centres of
// the cells of the AA x AA grid, each is the image interpolated at its
// direction, and colours are rounded and clamped rather than truncated. Runs on
// params.threads threads and advances the progress line (if any) by
// POLYGON_PROGRESS_UNITS; the texture is the same for every thread count.
void RenderTexture(State &state, const Polygon &polygon, const TextureLayout &layout, BitmapPixel *texture,
                   common::parallel::Progress *progress = nullptr);
// The polygon's name without its final extension: the base of its files.
std::string OutputName(const std::string &name);

// The files of a run, each name spelled here once. Every polygon with a
// texture writes two, named from its cut name; verbose mode adds the marked
// image and the debug scene.
constexpr const char *DEBUG_IMAGE_FILE = "debugimage.jpg";
constexpr const char *DEBUG_OBJ_FILE = "debug.obj";
constexpr const char *DEBUG_MTL_FILE = "debug.mtl";
struct PolygonFiles {
    std::string texture;  // the cut name with ".png", or ".jpg" for -f jpg
    std::string vertices; // the cut name with ".txt"
};
PolygonFiles PolygonFileNames(const Params &params, const Polygon &polygon);
// Every file the run may write, in the order it writes them: the names the
// check against overwriting an input looks at.
std::vector<std::string> OutputNames(const State &state);
// The polygon's texture, sized and rendered, without its files (the first
// part of ProcessPoly): PROCESS_WRITTEN with layout and texture filled,
// PROCESS_NO_TEXTURE (warned) or PROCESS_FAILED (after a message) when the
// texture's bitmap cannot be made.
int MakeTexture(State &state, double largest, const Polygon &polygon, TextureLayout *layout, OwnedBitmap *texture,
                common::parallel::Progress *progress = nullptr);
int ProcessPoly(State &state, double largest, const Polygon &polygon, common::parallel::Progress *progress = nullptr);

// ------------------------------------------------------------------------
// Debug OBJ scene
// ----------------------------------------------------------------------

// Red, green, blue in 0 .. 1, and a fourth component carried but never
// written or compared.
struct Colour {
    double red;
    double green;
    double blue;
    double fourth;
};

// The debug scene being written: its two streams, the vertex counters of
// ObjVertex and ObjuvVertex (the number of vertices each has written) and
// the material list of AddColour. A fresh record starts a new file, whose
// vertices count from 1 and whose materials from c0.
struct ObjScene {
    FILE *obj = nullptr;
    FILE *mtl = nullptr;
    int nv = 0;
    int nv_uv = 0; // ObjuvVertex counts its vertices apart from ObjVertex
    std::vector<Colour> clist;
};

// Writes "debug.obj" and "debug.mtl" from the polygons. RESULT_OK, or
// RESULT_FAILED when a file cannot be created or written (after a message).
int SaveObj(const State &state);
void ObjAxes(ObjScene &scene, double length, double radius, Vector3 origin);
void ObjArrow(ObjScene &scene, int n, double radius, Vector3 p1, Vector3 p2, Colour colour);
void ObjCone(ObjScene &scene, int n, int caps, double r1, double r2, Vector3 p1, Vector3 p2, Colour colour);
void ObjSphere(ObjScene &scene, int n, double r, Vector3 centre, Colour colour);
void ObjFace(ObjScene &scene, const Vector3 *points, const Vector3 *normals, int count, Colour colour);
// The new vertex number; without an OBJ stream, resets the counter and
// gives 0.
int ObjVertex(ObjScene &scene, Vector3 p, Vector3 n);
// The material index of the colour; without an MTL stream, empties the list.
int AddColour(ObjScene &scene, Colour colour);
void ObjFace2(ObjScene &scene, const Vector3 *points, int count, Vector3 normal, Colour colour);
void ObjFace3(ObjScene &scene, Vector3 p1, Vector3 p2, Vector3 p3, Colour colour);
void ObjFaceN(ObjScene &scene, const Vector3 *points, const Vector3 *normals, int count, Colour colour);
void ObjBox(ObjScene &scene, Vector3 corner1, Vector3 corner2, Colour colour);
void ObjPoint(ObjScene &scene, double size, Vector3 p, Colour colour);
void ObjLine(ObjScene &scene, Vector3 p1, Vector3 p2, Colour colour);
void ObjGroup(FILE *obj, const char *name);
// Counted by its own vertex counter; without an OBJ stream, resets it.
int ObjuvVertex(ObjScene &scene, float u, float v, Vector3 p, Vector3 n);
// No material line: the MTL stream is not used.
void ObjuvTri(ObjScene &scene, const Vector3 *points, const Vector3 *normals, const float *u, const float *v);

// Messages of every file the program writes.
constexpr common::OutputMessages OUTPUT_MESSAGES = {"Error creating file", false, "Error writing file"};

} // namespace eqtexture

#endif
