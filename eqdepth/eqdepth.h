/*
 * eqdepth: renders a scene of simple primitives, read from a model file, into
 * an equirectangular colour image (JPEG) and a 16-bit depth map (TIFF) as
 * seen from one camera position, or probes one direction.
 *
 * Scene frame: right-handed, z up, camera at the origin once the camera
 * offset is subtracted. Longitude 0 looks along +y, longitude +90 degrees
 * along +x, latitude +90 degrees straight up. Angles are radians inside.
 *
 * The run's state is one record, State: the parameter record, the output
 * name, the scene, the colour bitmap and the depth buffer, passed to the
 * functions that need it. Tests make their own and reset it with
 * InitParams and ClearScene.
 */
#ifndef EQDEPTH_EQDEPTH_H
#define EQDEPTH_EQDEPTH_H

#include "common/maths.h"
#include "common/owned.h"
#include "common/program_main.h"
#include "rastrum/rastrum.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace eqdepth {

/* Exit statuses of the program, and the results of the functions that
 * decide them. */
enum DepthStatus {
    DEPTH_OK = rastrum::program::STATUS_OK,
    DEPTH_FAILED = rastrum::program::STATUS_FAILED,
};

/* The run parameters, set by InitParams and the option scan. */
struct DepthParams {
    int width;          /* image width, a multiple of 4 */
    Vector3 camera;     /* camera position, subtracted from every vertex */
    int antialias;      /* sub-samples per pixel along each axis */
    double pan;         /* turn of the scene about z, radians */
    double greypower;   /* exponent of the grey mapping */
    double depthmin;    /* nearer end of the depth range (1e32 until found) */
    double depthmax;    /* further end of the depth range (-1e32 until found) */
    int debug;          /* messages and dumps */
    int height;         /* width / 2 */
    int presetrange;    /* 1 when the range was given with -r */
    int antialias2;     /* antialias squared, the divisor of a pixel's sums */
    int threads;        /* render threads; 0: all the machine has */
    int quality;        /* -q: JPEG quality 1..100 of the colour image; 0 when not given */
    int metric;         /* 1 with -m: also write the depth buffer as float EXR */
    double metricscale; /* PNG units per scene unit (metre) of -m's unit; 0: no PNG */
};

/* Longest output base name: with ".info", the longest extension, every
 * output name fits in 255 bytes. */
constexpr std::size_t MAX_OUTPUT_BASE_NAME = 250;
/* With -m, whose "_depth.exr" is longer by 5 bytes. */
constexpr std::size_t MAX_METRIC_OUTPUT_BASE_NAME = 245;

/* Marks a missing hit or a bound not yet set. */
constexpr double NO_HIT = 1e32;

/* ------------------------------------------------------------------------
 * Scene triangles and the ray test
 * ---------------------------------------------------------------------- */

/* Primitive kind codes, stored in every triangle. */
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

/* One scene triangle in camera coordinates, with the data derived from its
 * vertices by CalculateParams. A plain record: the scene is sorted with
 * qsort. */
struct SceneTriangle {
    int kind;
    Vector3 p0, p1, p2;
    Vector3 colour; /* red, green, blue, nominally 0..1 */
    Vector3 centroid;
    Vector3 mid01, mid12, mid20;
    Vector3 edge1;           /* p1 - p0 */
    Vector3 edge2;           /* p2 - p0 */
    double plane[4];         /* a x + b y + c z + d = 0, (a, b, c) unit or zero */
    int xside, yside, zside; /* +1 all vertices above 0, -1 all below, else 0 */
    double latmin, latmax;   /* latitude band seen from the origin, radians */
};

/* Messages of the files the program writes itself (the debug dumps and the
 * metric PNG). */
constexpr rastrum::OutputMessages DUMP_MESSAGES = {"Failed to create", true, "Failed to write"};

/* The single-precision no-hit value of the depth buffer. */
constexpr float NO_HIT_DEPTH = 1e32f;

/* Everything one run holds, from the option scan to the last output file. */
struct State {
    DepthParams params;
    /* Output base name; every output is this name plus an extension. */
    std::string outname;
    /* The scene: ngeometry triangles, grown only at the end by the builders.
     * geometry.size() is always ngeometry: the scene grows by whole
     * primitives, whose triangles are filled before the builder returns. */
    std::vector<SceneTriangle> geometry;
    int ngeometry = 0;
    /* The colour image and the depth buffer, params.width x params.height,
     * row 0 at latitude -90 degrees. */
    rastrum::OwnedBitmap image8;
    std::vector<float> depthmap;
};

/* Empties the scene (start of a run). */
void ClearScene(State &state);
/* Appends count triangles (zeroed) after the first ngeometry and counts
 * them; false (nothing changed) when the scene cannot grow: the count would
 * pass the signed 32-bit range or memory runs out. */
bool GrowScene(State &state, int count);

/* Writes kind and every derived field of geometry[index] from its vertices. */
void CalculateParams(State &state, int index, int kind);
/* 1 and *hit = the hit point when the ray from the origin along direction
 * hits geometry[index] at a distance above 0; 0 and *hit untouched otherwise. */
int Intersection(const State &state, int index, Vector3 *hit, Vector3 direction);
/* qsort comparison: ascending latmin. */
int ComparePoint(const void *a, const void *b);
/* Sorts the scene by latmin. */
void SortScene(State &state);

/* ------------------------------------------------------------------------
 * Model file and primitives
 * ---------------------------------------------------------------------- */

/* Builders: each appends its primitive's triangles, built from the
 * lower-cased line (which TransformByString cuts apart in place). They
 * return false only when the scene cannot grow; a triangle or quad line
 * without its numbers prints its message, adds nothing and returns true. */
bool CreateCuboid(State &state, char *line);
bool CreatePlane(State &state, char *line);
bool CreatePyramid(State &state, char *line);
bool CreateDisk(State &state, char *line);
bool CreateCylinder(State &state, char *line);
bool CreateSphere(State &state, char *line);
bool CreateCone(State &state, char *line);
bool CreateTriangle(State &state, char *line);
bool CreateQuad(State &state, char *line);

/* Applies the line's transform options, then the camera offset and pan, to
 * triangles first .. first + count - 1. */
void TransformByString(State &state, int first, int count, char *line);
/* Three components in [0.1, 0.9]; the generator is seeded from the time on
 * the first call in the process. The seed's flag stays process-wide, as the
 * C library's generator it guards is. */
void RandomColour(Vector3 *colour);

/* Reads a whole model file into the scene; relative mesh file names are
 * taken in folder (the model file's folder; empty: the current one), and
 * the names of the mesh files read are added to meshes when given.
 * DEPTH_FAILED (after a message) when the scene cannot grow or a mesh line
 * fails. */
int ReadModel(State &state, FILE *fptr, const std::string &folder = std::string(),
              std::vector<std::string> *meshes = nullptr);

/* The folder part of a file name, with its final '/'; empty for a bare name. */
std::string FolderOf(const std::string &path);

/* Builds a "mesh FILENAME [options]" line from the line as read (its file
 * name keeps its case; the options are read lower-cased, as on every line):
 * every triangle of the file with the file's node transforms applied, then
 * the line's -up axis, its transform options, the camera offset and the pan.
 * DEPTH_FAILED after a message naming the file when the line has no file
 * name or a bad -up, or the file cannot be read, holds no triangles or has
 * a vertex that is not a finite number, or the scene cannot grow. The file's
 * name (with the folder) is added to meshes when given. */
int CreateMesh(State &state, const char *original, const std::string &folder,
               std::vector<std::string> *meshes = nullptr);

/* ------------------------------------------------------------------------
 * Ray casting
 * ---------------------------------------------------------------------- */

/* Creates image8 (opaque black) and depthmap (no-hit everywhere).
 * DEPTH_FAILED after a message when they cannot be allocated. */
int SetupRender(State &state);
/* Renders the sorted scene into image8 and depthmap with params.threads
 * threads. DEPTH_FAILED after a message when its work tables cannot be
 * allocated. */
int RenderScene(State &state);
/* The render itself, on its inputs alone: count triangles sorted by latmin,
 * a width x height image at antialias level antialias (below 1 reads as 1),
 * into colour and depth, both width x height and already cleared (opaque
 * black, no-hit depth). threads below 1 means all the machine has, and
 * at most 256 are used; the result is the same for every thread count.
 * DEPTH_FAILED (no message) when memory runs out; the buffers may then be
 * partly written. When stats is given it receives the cost of the set-up,
 * for benchmarks. */
struct RenderStats {
    double setup_seconds;           /* wall-clock time before the first ray */
    unsigned long long setup_bytes; /* memory of the per-triangle tables and the tiles' lists */
    unsigned long long image_bytes; /* memory of the tables sized by the image: tile offsets, sines, cosines */
};
int RenderTriangles(const SceneTriangle *tris, int count, int width, int height, int antialias, int threads,
                    BitmapPixel *colour, float *depth, RenderStats *stats = nullptr);

/* ------------------------------------------------------------------------
 * Outputs
 * ---------------------------------------------------------------------- */

/* The depth map's grey image from depthmap, row 0 at the bottom: the depth
 * range found (unless preset) and widened as the map needs it, stored in
 * params.depthmin and depthmax, then every hit mapped to 65535 (nearest)
 * .. 0 (furthest) by the grey exponent, 0 where nothing was hit.
 * DEPTH_FAILED after a message when memory runs out. */
int DepthGreyImage(State &state, std::vector<BitmapPixel16> &image);
/* Writes "<base>.tif" from depthmap (its DepthGreyImage) and tags it with exiftool. DEPTH_FAILED
 * (after a message naming the file) when the map cannot be written; a
 * failed tagging is only a warning. */
int SaveDepthImage(State &state, const char *base);
/* Scene dumps "<base>.stl" (ASCII STL) and "<base>.info"; DEPTH_FAILED after
 * a message naming the file when it cannot be written. */
int SaveSTL(const State &state, const char *base);
int SaveInfo(const State &state, const char *base);
/* With params.metric: the depth buffer as it is, upright, as "<base>_depth.exr"
 * (one FLOAT channel "Z", scene units, +infinity where nothing was hit), and
 * with params.metricscale > 0 also "<base>_depth.png" (16-bit grey, depth x
 * metricscale rounded, 0 where nothing was hit, at most 65535). DEPTH_FAILED
 * after a message naming the file when one cannot be written. */
int SaveMetricDepth(const State &state, const char *base);
/* The value the EXR file holds for one depth buffer element. */
float MetricDepthValue(float depth);
/* The value the PNG file holds for one depth buffer element. */
std::uint16_t MetricDepthSample(float depth, double scale);

/* The exiftool configuration that belongs to this program:
 * <directory of the executable>/../share/rastrum/ExifTool_config, absolute.
 * Empty when the executable's path cannot be found. */
std::string ExifToolConfigPath();
/* Starts exiftool with args (argv[0] excluded), output to the null device,
 * and waits; true when it ran and exited with status 0. */
bool RunExifTool(const std::vector<std::string> &args);

/* ------------------------------------------------------------------------
 * Command line and driver
 * ---------------------------------------------------------------------- */

/* Sets params to its defaults and empties outname. */
void InitParams(State &state);
void GiveUsage(const State &state, const char *progname, FILE *out = stderr);
/* Wall-clock time of day in seconds. */
double GetRunTime();

/* The probe direction of -p, radians. */
struct ProbeRequest {
    int active = 0;
    double longitude = 0;
    double latitude = 0;
};

/* Scans the options into params, outname and probe. DEPTH_FAILED after a
 * message when an option's values run past the last argument or a value is
 * refused. Words that are neither options nor values, and values that are
 * not numbers, are warned about on standard error. */
int ParseOptions(State &state, int argc, char **argv, ProbeRequest *probe);
/* Reports the nearest triangle along the direction on standard error. */
void ProbeScene(const State &state, double longitude, double latitude);
/* The whole program on a state of its own; returns the exit status (0 or
 * -1). */
int RunDepth(int argc, char **argv);

} // namespace eqdepth

#endif /* EQDEPTH_EQDEPTH_H */
