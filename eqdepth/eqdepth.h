// eqdepth: renders a scene of simple primitives, read from a model file, into
// an equirectangular colour image (JPEG) and a 16-bit depth map (TIFF) as
// seen from one camera position, or probes one direction.
//
// Scene frame: right-handed, z up, camera at the origin once the camera
// offset is subtracted. Longitude 0 looks along +y, longitude +90 degrees
// along +x, latitude +90 degrees straight up. Angles are radians inside.
//
// The run's state is one record, State: the parameter record, the output
// name, the scene, the colour bitmap and the depth buffer, passed to the
// functions that need it. Tests make their own and reset it with
// InitParams and ClearScene.
#ifndef EQDEPTH_EQDEPTH_H
#define EQDEPTH_EQDEPTH_H

#include "rastrum/maths.h"
#include "common/owned.h"
#include "common/program_main.h"
#include "rastrum/rastrum.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace common::parallel {
class Progress;
}

namespace eqdepth {

// Exit statuses of the program, and the results of the functions that
// decide them.
enum DepthStatus {
    DEPTH_OK = common::program::STATUS_OK,
    DEPTH_FAILED = common::program::STATUS_FAILED,
};

// Marks a missing hit or a bound not yet set.
constexpr double NO_HIT = 1e32;

// The run parameters: their defaults (as InitParams sets them), then the
// option scan's values.
struct DepthParams {
    int width = 2048;          // image width, a multiple of 4
    Vector3 camera{0, 0, 0};   // camera position, subtracted from every vertex
    int antialias = 1;         // sub-samples per pixel along each axis
    double pan = 0;            // turn of the scene about z, radians
    double greypower = 1;      // exponent of the grey mapping
    double depthmin = NO_HIT;  // nearer end of the depth range (1e32 until found)
    double depthmax = -NO_HIT; // further end of the depth range (-1e32 until found)
    int debug = 0;             // messages and dumps
    int height = 1024;         // width / 2
    int presetrange = 0;       // 1 when the range was given with -r
    int threads = 0;           // render threads; 0: all the machine has
    int quality = 0;           // -q: JPEG quality 1..100 of the colour image; 0 when not given
    int metric = 0;            // 1 with -m: also write the depth buffer as float EXR
    double metricscale = 0;    // PNG units per scene unit (metre) of -m's unit; 0: no PNG
    double tilt = 0;           // -tilt: the camera turned up about its right axis, radians
    double roll = 0;           // -roll: the camera turned about its forward axis, radians
    int normals = 0;           // 1 with -normals: also write "<base>_normal.exr"
    int ids = 0;               // 1 with -ids: also write "<base>_id.png" (or .exr) and "<base>_id.txt"
    int smooth = 0;            // 1 with -smooth: normals interpolated from the files' vertex normals
};

// ------------------------------------------------------------------------
// Scene triangles and the ray test
// ----------------------------------------------------------------------

// Primitive kind codes, stored in every triangle.
enum PrimitiveKind {
    KIND_PLANE = 0,
    KIND_CUBOID = 1,
    KIND_PYRAMID = 2,
    KIND_DISK = 3,
    KIND_CYLINDER = 4,
    KIND_SPHERE = 5,
    KIND_CONE = 6,
    KIND_TRIANGLE = 7,
    KIND_QUAD = 8,
    KIND_MESH = 9,
};

// One scene triangle in camera coordinates, with the data derived from its
// vertices by CalculateParams. A plain record: the scene is sorted with
// qsort.
struct SceneTriangle {
    int kind;
    Vector3 p0, p1, p2;
    Vector3 colour; // red, green, blue, nominally 0..1
    Vector3 centroid;
    Vector3 mid01, mid12, mid20;
    Vector3 edge1;           // p1 - p0
    Vector3 edge2;           // p2 - p0
    double plane[4];         // a x + b y + c z + d = 0, (a, b, c) unit or zero
    int xside, yside, zside; // +1 all vertices above 0, -1 all below, else 0
    int source;              // index of the triangle in the order it was read (side tables)
    double latmin, latmax;   // latitude band seen from the origin, radians
};
// source sits in the padding after zside: the record the hot loop reads
// keeps its size.
static_assert(sizeof(SceneTriangle) == 312, "SceneTriangle keeps its size");

// A triangle as read, before the camera placement: its vertices in the
// scene frame (after the line's own transforms), colour and kind.
struct WorldTriangle {
    Vector3 p0, p1, p2;
    Vector3 colour;
    int kind;
};

// Where the camera stands and how it is turned: -o, -z, -tilt, -roll.
struct Placement {
    Vector3 camera;
    double pan, tilt, roll; // radians
};

// ------------------------------------------------------------------------
// Surfaces: what the shading pass reads beside the triangles
// ----------------------------------------------------------------------

enum TextureWrap { WRAP_REPEAT = 0, WRAP_CLAMP = 1, WRAP_MIRROR = 2 };

// A texture image; row 0 is the bottom row (texture coordinate v = 0).
struct SurfaceTexture {
    int width = 0;
    int height = 0;
    std::vector<BitmapPixel> pixels;
};

// One primitive line, or one piece of a mesh line: which line it came from
// and what colours its hits take.
struct SurfaceGroup {
    int id = 0;                  // the model line's id, from 1
    bool surface_colour = false; // colours from the hit (vertex colours, texture) rather than the flat colour
    bool vertex_colours = false; // the triangles' attributes hold vertex colours
    bool normals = false;        // ... vertex normals (scene frame, unit)
    int texture = -1;            // index in Surfaces::textures; uv attributes present
    int wrap_u = WRAP_REPEAT, wrap_v = WRAP_REPEAT;
    Vector3 factor{1, 1, 1}; // multiplies vertex colours and texture samples
};

// Per-vertex data of a mesh triangle, for the corners p0, p1, p2.
struct TriangleAttributes {
    float colour[3][3];
    float uv[3][2];
    float normal[3][3];
};

// Per triangle (in the order read): its group and its attributes (-1 none).
struct TriangleSurface {
    int group;
    int attributes;
};

struct Surfaces {
    std::vector<SurfaceGroup> groups;
    std::vector<TriangleSurface> triangles;
    std::vector<TriangleAttributes> attributes;
    std::vector<SurfaceTexture> textures;
    // Per id - 1: the model line's number and what it holds, as "%s_id.txt" lists it.
    std::vector<std::string> lines;
    // Per texture, the real path of its file (for the check that no output
    // replaces one), or for an embedded one a key that is not a path.
    std::vector<std::string> files;
};

// Messages of the files the program writes itself (the debug dumps and the
// metric PNG).
constexpr common::OutputMessages DUMP_MESSAGES = {"Failed to create", true, "Failed to write"};
// Messages of the 16-bit depth map.
constexpr common::OutputMessages DEPTH_MAP_MESSAGES = {"Failed to write depth map", true, "Failed to write depth map"};

// The single-precision no-hit value of the depth buffer.
constexpr float NO_HIT_DEPTH = 1e32f;

// Everything one run holds, from the option scan to the last output file.
struct State {
    DepthParams params;
    // Output base name; every output is this name plus an extension.
    std::string outname;
    // The scene, grown only at the end by the builders, by whole
    // primitives whose triangles are filled before the builder returns.
    // GrowScene keeps its size within the signed 32-bit range.
    std::vector<SceneTriangle> geometry;
    // The colour image and the depth buffer, params.width x params.height,
    // row 0 at latitude -90 degrees.
    common::OwnedBitmap image8;
    std::vector<float> depthmap;
    // With defer_placement the model reader leaves the triangles in the
    // scene frame, without derived data; PlaceScene places them.
    bool defer_placement = false;
    // The scene as read, for PlaceScene; empty unless KeepWorld ran.
    std::vector<WorldTriangle> world;
    // Groups, attributes and textures of the triangles, by source.
    Surfaces surfaces;
    // The shading pass's outputs: per pixel its normal (x, y, z) and id.
    std::vector<float> normalmap;
    std::vector<std::uint32_t> idmap;
    // -views FILE; empty when not given.
    std::string views;
    // Whether -o, -z, -tilt, -roll or -f was given (with -views they are
    // not used).
    bool placement_options = false;

    // The number of triangles in the scene.
    int triangle_count() const { return static_cast<int>(geometry.size()); }
};

// Empties the scene (start of a run).
void ClearScene(State &state);
// Appends count triangles (zeroed) after those of the scene; false
// (nothing changed) when the scene cannot grow: the count would pass the
// signed 32-bit range or memory runs out.
bool GrowScene(State &state, int count);

// Writes kind and every derived field of geometry[index] from its vertices.
void CalculateParams(State &state, int index, int kind);
// 1 and *hit = the hit point when the ray from the origin along direction
// hits geometry[index] at a distance above 0; 0 and *hit untouched otherwise.
int Intersection(const State &state, int index, Vector3 *hit, Vector3 direction);
// qsort comparison: ascending latmin.
int ComparePoint(const void *a, const void *b);
// Sorts the scene by latmin.
void SortScene(State &state);

// ------------------------------------------------------------------------
// Model file and primitives
// ----------------------------------------------------------------------

// Builders: each appends its primitive's triangles, built from the
// lower-cased line (which TransformByString cuts apart in place). They
// return false only when the scene cannot grow; a triangle or quad line
// without its numbers prints its message, adds nothing and returns true.
bool CreateCuboid(State &state, char *line);
bool CreatePlane(State &state, char *line);
bool CreatePyramid(State &state, char *line);
bool CreateDisk(State &state, char *line);
bool CreateCylinder(State &state, char *line);
bool CreateSphere(State &state, char *line);
bool CreateCone(State &state, char *line);
bool CreateTriangle(State &state, char *line);
bool CreateQuad(State &state, char *line);

// Applies the line's transform options, then the camera offset and pan, to
// triangles first .. first + count - 1.
void TransformByString(State &state, int first, int count, char *line);
// The placement of params: camera, pan, tilt and roll.
Placement PlacementOf(const DepthParams &params);
// Sets params' camera, pan, tilt and roll to the placement's.
void SetPlacement(DepthParams &params, const Placement &placement);
// Applies the placement to triangles first .. first + count - 1: subtract
// the camera, turn by the pan about z, then (when not 0) by the tilt about
// x and the roll about y.
void PlaceTriangles(State &state, int first, int count, const Placement &placement);
// Copies the scene as read (defer_placement) into world. false when memory
// runs out.
bool KeepWorld(State &state);
// Rebuilds geometry from world in the order read, placed, with its derived
// data (shared over params.threads threads), and sorts it: the same scene
// as reading the model with that placement.
void PlaceScene(State &state, const Placement &placement);
// Three components in [0.1, 0.9]; the generator is seeded from the time on
// the first call in the process. The seed's flag stays process-wide, as the
// C library's generator it guards is.
void RandomColour(Vector3 *colour);

// How the model file opened: read it, or after the message why not.
enum ModelOpening {
    MODEL_OPENED,
    MODEL_NOT_OPENED, // missing, a folder, not readable: "Failed to open geometry file ..."
    MODEL_NOT_TEXT,   // it holds binary data
};
// Opens the model file name for ReadModel into model (left empty when it
// is refused).
ModelOpening OpenModel(const char *name, common::OwnedFile *model);
// Reads a whole model file into the scene; relative mesh file names are
// taken in folder (the model file's folder; empty: the current one), and
// the names of the mesh files read are added to meshes when given.
// DEPTH_FAILED (after a message) when the scene cannot grow or a mesh line
// fails.
int ReadModel(State &state, FILE *fptr, const std::string &folder = std::string(),
              std::vector<std::string> *meshes = nullptr);

// Gives the triangles read since the last call (those without a surface)
// one group of id; false when memory runs out.
bool AssignLineGroup(State &state, int id);

// The words of line: the runs of characters between those of separators.
std::vector<std::string> SplitWords(const std::string &line, const char *separators);
// The folder part of a file name, with its final '/'; empty for a bare name.
std::string FolderOf(const std::string &path);

// Builds a "mesh FILENAME [options]" line from the line as read (its file
// name keeps its case; the options are read lower-cased, as on every line):
// every triangle of the file with the file's node transforms applied, then
// the line's -up axis, its transform options, the camera offset and the pan.
// DEPTH_FAILED after a message naming the file when the line has no file
// name or a bad -up, or the file cannot be read, holds no triangles or has
// a vertex that is not a finite number, or the scene cannot grow. The file's
// name (with the folder) is added to meshes when given.
int CreateMesh(State &state, const char *original, const std::string &folder,
               std::vector<std::string> *meshes = nullptr);

// ------------------------------------------------------------------------
// Ray casting
// ----------------------------------------------------------------------

// A failure message of the render's steps, formatted as printf does:
// printed on standard error, or appended to *message when message is given.
void ReportFailure(std::string *message, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Creates image8 (opaque black) and depthmap (no-hit everywhere).
// DEPTH_FAILED after a message when they cannot be allocated: printed on
// standard error, or with message given appended to it instead.
int SetupRender(State &state, std::string *message = nullptr);
// Renders the sorted scene into image8 and depthmap with params.threads
// threads; with rows given (a Progress of params.height rows), each band of
// rows rendered advances it. DEPTH_FAILED after a message (printed, or
// appended to message when given) when its work tables cannot be
// allocated.
int RenderScene(State &state, std::vector<int> *winners = nullptr, common::parallel::Progress *rows = nullptr,
                std::string *message = nullptr);
// The render itself, on its inputs alone: count triangles (the program
// passes them sorted by latmin), a width x height image at antialias level antialias (below 1 reads as 1),
// into colour and depth, both width x height and already cleared (opaque
// black, no-hit depth). threads below 1 means all the machine has, and
// at most 256 are used; the result is the same for every thread count.
// DEPTH_FAILED (no message) when memory runs out; the buffers may then be
// partly written. When stats is given it receives the cost of the set-up,
// for benchmarks. Each ray takes the nearest hit of RayHit over every
// triangle (squared distances below 1e32; of equal ones the lower index),
// whatever the order.
struct RenderStats {
    double setup_seconds;           // wall-clock time before the first ray
    unsigned long long setup_bytes; // memory of the per-triangle tables and the tiles' lists
    unsigned long long image_bytes; // memory of the tables sized by the image: tile offsets, sines, cosines
};
int RenderTriangles(const SceneTriangle *tris, int count, int width, int height, int antialias, int threads,
                    BitmapPixel *colour, float *depth, RenderStats *stats = nullptr, int *winners = nullptr,
                    common::parallel::Progress *rows = nullptr);

// With winners given, the render also stores for every sub-sample the index
// of the triangle it hit (-1 for none): pixel q's a x a sub-samples at
// winners[q a a ...], k (longitude) outer and l (latitude) inner, the order
// of the pixel sums. With rows given, each finished band of rows advances
// it by its number of rows (height in all); it changes nothing else.

// The shading pass after the render, from each sub-sample's winner: the
// colours of triangles whose group takes its colours from the surface
// (the pixel sums formed in the render's order), and with params.normals
// and params.ids the normal map and the id map of each pixel's centre
// sample (sub-sample a/2, a/2). DEPTH_FAILED after a message when memory
// runs out (printed, or appended to message when given).
int ShadeScene(State &state, const std::vector<int> &winners, std::string *message = nullptr);
// Whether any group takes its colours from the surface.
bool HasSurfaceColours(const State &state);

// ------------------------------------------------------------------------
// Outputs
// ----------------------------------------------------------------------

// Every file a view may write: its output base name followed by the
// kind's suffix, in the order a view writes them.
enum OutputKind {
    OUTPUT_STL,        // ".stl": the scene as ASCII STL (-d)
    OUTPUT_INFO,       // ".info": each triangle's derived data (-d)
    OUTPUT_COLOUR,     // ".jpg": the colour image
    OUTPUT_DEPTH_MAP,  // ".tif": the 16-bit grey depth map
    OUTPUT_METRIC_EXR, // "_depth.exr": the depth as float (-m)
    OUTPUT_METRIC_PNG, // "_depth.png": the depth in -m's unit as 16-bit grey
    OUTPUT_NORMALS,    // "_normal.exr" (-normals)
    OUTPUT_ID_PNG,     // "_id.png": the ids, up to 65535 of them (-ids)
    OUTPUT_ID_EXR,     // "_id.exr": the ids, when there are more (-ids)
    OUTPUT_ID_TABLE,   // "_id.txt": what each id stands for (-ids)
};
// The longest name of any output file, base name and suffix.
constexpr std::size_t MAX_OUTPUT_NAME = 255;
// The name of the kind's file of the view named base.
std::string OutputName(const std::string &base, OutputKind kind);
// Whether a view rendered with params writes files of kind: the debug dumps
// with params.debug, the colour image and depth map always (the images are
// not written by a probe, which the caller decides), the others by their
// options. Of OUTPUT_ID_PNG and OUTPUT_ID_EXR one is written, by the count
// of ids; both are listed.
bool WritesOutput(const DepthParams &params, OutputKind kind);
// The run's list: every kind WritesOutput gives for params, in the order
// written. Built once a run for the checks made before anything is read.
std::vector<OutputKind> RunOutputs(const DepthParams &params);
// Whether kind is one of the images, which a probe does not write.
bool IsImageOutput(OutputKind kind);
// The longest base name for the run's list: with the longest suffix it
// holds, and with ".info" at least (as it has always been), every name fits
// in MAX_OUTPUT_NAME bytes.
std::size_t LongestBaseName(const std::vector<OutputKind> &outputs);

// The depth map's grey image from depthmap, row 0 at the bottom: the depth
// range found (unless preset) and widened as the map needs it, stored in
// params.depthmin and depthmax, then every hit mapped to 65535 (nearest)
// .. 0 (furthest) by the grey exponent, 0 where nothing was hit.
// DEPTH_FAILED after a message when memory runs out (printed, or put in
// message when given).
int DepthGreyImage(State &state, std::vector<BitmapPixel16> &image, std::string *message = nullptr);
// One exiftool process kept running for a run of many depth maps
// ("exiftool -config CONFIG -stay_open True -@ -"): each map is one command
// on its standard input, answered on its standard output by the command's
// status and "{readyN}", so that perl starts once, not once a file. The
// tags it writes are those of a separate "exiftool" for the same file,
// byte for byte. Started from the thread that lives for the run (the child
// ends with that thread, so it never outlives the run); tag() is then
// called by one thread at a time. Ends the process when it goes.
class ExifToolSession {
public:
    enum Outcome {
        EXIFTOOL_TAGGED,  // the command's status was 0
        EXIFTOOL_REFUSED, // exiftool answered with another status
        EXIFTOOL_NOT_RUN, // no process: exiftool could not be started, or the name cannot be passed
        EXIFTOOL_ENDED,   // the process ended before it answered: the file's state is unknown
    };
    ExifToolSession() = default;
    ~ExifToolSession();
    ExifToolSession(const ExifToolSession &) = delete;
    ExifToolSession &operator=(const ExifToolSession &) = delete;

    // Starts exiftool with the configuration file config unless it is
    // running; false when it cannot be started (exiftool not found).
    bool start(const std::string &config);
    // Whether a process is running (it has not ended).
    bool running() const { return pid_ > 0; }
    // Runs one command: the options, then the file (made absolute, so that
    // no name reads as an option). *why says how the process ended when
    // the outcome is EXIFTOOL_ENDED.
    Outcome tag(const std::vector<std::string> &options, const std::string &file, std::string *why);

private:
    void stop();
    long pid_ = -1; // pid_t
    int to_ = -1;   // its standard input
    int from_ = -1; // its standard output
    unsigned serial_ = 0;
};

// The depth map of a view made ahead of its writing: its grey image (the
// range found left in params, as DepthGreyImage leaves it), and the bytes
// TIFF_Write16 writes for it when a file in memory could be had.
struct EncodedDepthMap {
    bool made = false;
    std::string error; // DepthGreyImage's message when it failed
    std::vector<BitmapPixel16> grey;
    bool encoded = false;
    std::string tiff;
};
// Makes the depth map SaveDepthImage writes, without writing a file or
// printing anything: a caller makes it on another thread while it writes
// the colour image, then passes it to SaveDepthImage. Not in debug mode,
// where DepthGreyImage prints the range.
void EncodeDepthImage(State &state, EncodedDepthMap *map);
// Writes "<base>.tif" from depthmap (its DepthGreyImage, or encoded when
// given and made) and tags it with exiftool. DEPTH_FAILED
// (after a message naming the file) when the map cannot be written; a
// failed tagging is only a warning. With a session the tags are written by
// its process rather than by an exiftool of their own; should that process
// end before it answers, the file is not written (DEPTH_FAILED after a
// message).
int SaveDepthImage(State &state, const char *base, ExifToolSession *session = nullptr,
                   const EncodedDepthMap *encoded = nullptr);
// Scene dumps "<base>.stl" (ASCII STL) and "<base>.info"; DEPTH_FAILED after
// a message naming the file when it cannot be written.
int SaveSTL(const State &state, const char *base);
int SaveInfo(const State &state, const char *base);
// A file's bytes made ahead of its writing, or why they could not be made.
struct EncodedFile {
    bool made = false; // false: not made (the writer makes it itself)
    std::string bytes;
    std::string error; // not empty when making it failed
};
// The EXR files of one view made in memory: the depth with params.metric,
// the normals with params.normals.
struct ViewExrFiles {
    EncodedFile depth, normals;
};
// Makes the EXR files SaveMetricDepth and SaveNormalsAndIds write, byte for
// byte, without writing anything or printing: a caller makes them on
// another thread while it writes the view's other files, then passes them
// to those two. Reads only params.width, height, metric, normals, depthmap
// and normalmap.
void EncodeExrFiles(const State &state, ViewExrFiles *files);
// With params.metric: the depth buffer as it is, upright, as "<base>_depth.exr"
// (one FLOAT channel "Z", scene units, +infinity where nothing was hit), and
// with params.metricscale > 0 also "<base>_depth.png" (16-bit grey, depth x
// metricscale rounded, 0 where nothing was hit, at most 65535). DEPTH_FAILED
// after a message naming the file when one cannot be written. With encoded
// given, its depth file is written when made.
int SaveMetricDepth(const State &state, const char *base, const ViewExrFiles *encoded = nullptr);
// With params.normals "<base>_normal.exr" (R, G, B floats, upright); with
// params.ids "<base>_id.png" (16-bit grey; "<base>_id.exr", one UINT
// channel "ID", when there are more than 65535 ids) and "<base>_id.txt".
// DEPTH_FAILED after a message naming the file when one cannot be written.
// With encoded given, its normals file is written when made.
int SaveNormalsAndIds(const State &state, const char *base, const ViewExrFiles *encoded = nullptr);
// The threads OpenEXR compresses the EXR files with, counted as -j counts
// them (0: all the machine has; 1: on the calling thread). OpenEXR's pool
// is process-wide, and so is this setting; the files' bytes are the same
// for every count.
void SetOutputThreads(int threads);
// The value the EXR file holds for one depth buffer element.
float MetricDepthValue(float depth);
// The value the PNG file holds for one depth buffer element.
std::uint16_t MetricDepthSample(float depth, double scale);

// The exiftool configuration that belongs to this program:
// <directory of the executable>/../share/rastrum/ExifTool_config, absolute.
// Empty when the executable's path cannot be found.
std::string ExifToolConfigPath();
// Starts exiftool with args (argv[0] excluded), output to the null device,
// and waits; true when it ran and exited with status 0.
bool RunExifTool(const std::vector<std::string> &args);

// ------------------------------------------------------------------------
// Command line and driver
// ----------------------------------------------------------------------

// Sets params to its defaults and empties outname.
void InitParams(State &state);
void GiveUsage(const State &state, const char *progname, FILE *out = stderr);
// Wall-clock time of day in seconds.
double GetRunTime();
// The output base name of a run without -f (or with an empty one): the
// model file's name without its last extension, in the model's folder
// ("dir/room.model" gives "dir/room", so "dir/room.jpg" and so on).
std::string DefaultOutputName(const std::string &modelname);

// The probe direction of -p, radians.
struct ProbeRequest {
    int active = 0;
    double longitude = 0;
    double latitude = 0;
};

// One viewpoint of -views: the output base name and the placement.
struct View {
    std::string name;
    Placement placement;
    int line = 0; // its line in the views file
};
// Reads the views file: every good line appended to views, every bad one
// reported with its number and counted in bad. Names longer than longest
// bytes are bad lines. DEPTH_FAILED after a message when the file cannot be
// opened or read.
int ReadViews(const char *name, std::size_t longest, std::vector<View> *views, int *bad);

// Scans the options into params, outname and probe. DEPTH_FAILED after a
// message when an option's values run past the last argument or a value is
// refused. Words that are neither options nor values, and values that are
// not numbers, are warned about on standard error.
int ParseOptions(State &state, int argc, char **argv, ProbeRequest *probe);
// Reports the nearest triangle along the direction on standard error.
void ProbeScene(const State &state, double longitude, double latitude);
// The run after the option scan: the model file modelname read once, then
// the probe or each view rendered and written. Returns the exit status (0
// or -1).
int RunDepth(State &state, const ProbeRequest &probe, const char *modelname);

} // namespace eqdepth

#endif // EQDEPTH_EQDEPTH_H
