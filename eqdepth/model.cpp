// The model file: one primitive per line, a keyword then transform options.
// Each primitive is built at unit size around the origin, placed by its
// options, moved into camera coordinates (offset, then pan), and appended to
// the scene with its derived data.
#include "eqdepth/eqdepth.h"
#include "common/input_check.h"
#include "common/parallel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace eqdepth {

namespace {

// One read of the model file takes at most this many characters, line end
// included; a longer line is read as several lines.
constexpr int LINE_BUFFER = 2040;

// Point s x 22.5 degrees round the unit circle at height h.
Vector3 ring(int s, double h)
{
    const double a = s * PI / 8;
    return Vector3{std::cos(a), std::sin(a), h};
}

// Cuts the next word off *rest at a single space, like strsep: two spaces
// in a row give an empty word; null when nothing is left.
char *next_word(char **rest)
{
    char *word = *rest;
    if (word == nullptr)
        return nullptr;
    char *space = std::strchr(word, ' ');
    if (space != nullptr) {
        *space = '\0';
        *rest = space + 1;
    } else {
        *rest = nullptr;
    }
    return word;
}

// Coordinate axis (0 x, 1 y, 2 z) of a point.
double &component(Vector3 &p, int axis)
{
    return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
}

// The vertex at position k (0, 1, 2) of a triangle.
Vector3 &vertex(SceneTriangle &t, int k)
{
    return k == 0 ? t.p0 : (k == 1 ? t.p1 : t.p2);
}

// Applies f to every vertex of triangles first .. first + count - 1.
template <typename F>
void for_each_vertex(State &state, int first, int count, F f)
{
    for (int i = first; i < first + count; i++)
        for (int k = 0; k < 3; k++)
            f(vertex(state.geometry[static_cast<std::size_t>(i)], k));
}

// The steps every builder shares once its vertices are written.
// (With the placement deferred, the kind is all that is known yet.)
void finish_primitive(State &state, int first, int count, int kind, char *line)
{
    TransformByString(state, first, count, line);
    for (int i = first; i < first + count; i++) {
        if (state.defer_placement)
            state.geometry[static_cast<std::size_t>(i)].kind = kind;
        else
            CalculateParams(state, i, kind);
    }
}

// Grows the scene by count triangles, each with its own random colour;
// returns the index of the first, or -1 when the scene cannot grow.
int start_primitive(State &state, int count)
{
    const int first = state.triangle_count();
    if (!GrowScene(state, count))
        return -1;
    for (int i = first; i < first + count; i++)
        RandomColour(&state.geometry[static_cast<std::size_t>(i)].colour);
    return first;
}

void set_triangle(State &state, int index, Vector3 a, Vector3 b, Vector3 c)
{
    SceneTriangle &t = state.geometry[static_cast<std::size_t>(index)];
    t.p0 = a;
    t.p1 = b;
    t.p2 = c;
}

// Builds a primitive from a table of count triangles: corner(i, k) gives
// vertex k of triangle i.
template <typename Corner>
bool build(State &state, char *line, int count, int kind, Corner corner)
{
    const int first = start_primitive(state, count);
    if (first < 0)
        return false;
    for (int i = 0; i < count; i++)
        set_triangle(state, first + i, corner(i, 0), corner(i, 1), corner(i, 2));
    finish_primitive(state, first, count, kind, line);
    return true;
}

// The keyword of a line: its first run of characters other than white
// space, taken whole whatever its length.
std::string first_word(const char *line)
{
    const char *p = line;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        p++;
    const char *end = p;
    while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))
        end++;
    return std::string(p, end);
}

// The first value of a line's transform options that is not a finite
// number as atof reads it (NaN, an infinity, 1e400), cut from the line as
// TransformByString cuts it; empty when every value is finite.
std::string non_finite_option(const char *line)
{
    std::vector<char> copy(line, line + std::strlen(line) + 1);
    char *rest = copy.data();
    next_word(&rest);
    while (char *word = next_word(&rest)) {
        int values = 0;
        if (word[0] == '-' && (word[1] == 's' || word[1] == 't' || word[1] == 'r') && word[2] >= 'x' &&
            word[2] <= 'z' && word[3] == '\0')
            values = 1;
        else if (std::strcmp(word, "-c") == 0)
            values = 3;
        for (int k = 0; k < values; k++) {
            const char *value = next_word(&rest);
            if (value == nullptr)
                break;
            if (!std::isfinite(std::atof(value))) {
                std::string text(value);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                return text;
            }
        }
    }
    return "";
}

// True when the vertices of a triangle or quad line all read as finite
// numbers (or do not read at all: the builder reports that itself).
bool finite_vertices(const std::string &keyword, const char *line)
{
    double v[12];
    if (keyword.find("triangle") != std::string::npos &&
        std::sscanf(line, "%*s %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7], &v[8]) == 9)
        for (int k = 0; k < 9; k++)
            if (!std::isfinite(v[k]))
                return false;
    if (keyword.find("quad") != std::string::npos &&
        std::sscanf(line, "%*s %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) == 12)
        for (int k = 0; k < 12; k++)
            if (!std::isfinite(v[k]))
                return false;
    return true;
}

// Refuses (after one line naming it) a model line whose numbers are not all
// finite: nothing in a scene can be placed by them.
bool numbers_finite(const std::string &keyword, const char *line, int number)
{
    const std::string option = non_finite_option(line);
    if (!option.empty()) {
        std::fprintf(stderr, "Model file line %d: \"%s\" is not a finite number\n", number, option.c_str());
        return false;
    }
    if (!finite_vertices(keyword, line)) {
        std::fprintf(stderr, "Model file line %d: a vertex is not a finite number\n", number);
        return false;
    }
    return true;
}

} // namespace

void RandomColour(Vector3 *colour)
{
    static bool first = false;
    if (!first) {
        const int seed = static_cast<int>(std::time(nullptr));
        srand48(seed);
        std::srand(static_cast<unsigned>(seed));
        first = true;
    }
    for (int k = 0; k < 3; k++) {
        double v = drand48();
        while (v < 0.1 || v > 0.9)
            v = drand48();
        component(*colour, k) = v;
    }
}

void TransformByString(State &state, int first, int count, char *line)
{
    const DepthParams &params = state.params;
    // Words are cut at single spaces; the first is the keyword. An option
    // takes the next word (three for -c) whatever it holds; a value word
    // that is missing leaves that value unapplied.
    char *rest = line;
    next_word(&rest);
    while (char *word = next_word(&rest)) {
        int axis = -1; // 0 x, 1 y, 2 z
        char op = 0;   // 's'cale, 't'ranslate, 'r'otate
        if (word[0] == '-' && (word[1] == 's' || word[1] == 't' || word[1] == 'r') && word[2] >= 'x' &&
            word[2] <= 'z' && word[3] == '\0') {
            op = word[1];
            axis = word[2] - 'x';
        }
        if (op != 0) {
            const char *value = next_word(&rest);
            if (value == nullptr)
                break;
            const double v = std::atof(value);
            if (op == 's') {
                for_each_vertex(state, first, count, [&](Vector3 &p) { component(p, axis) = component(p, axis) * v; });
            } else if (op == 't') {
                for_each_vertex(state, first, count, [&](Vector3 &p) { component(p, axis) = component(p, axis) + v; });
            } else {
                const double a = v * DEG_TO_RAD;
                for_each_vertex(state, first, count, [&](Vector3 &p) {
                    p = axis == 0 ? RotateX(p, a) : (axis == 1 ? RotateY(p, a) : RotateZ(p, a));
                });
            }
        } else if (std::strcmp(word, "-c") == 0) {
            double rgb[3];
            int given = 0;
            while (given < 3) {
                const char *value = next_word(&rest);
                if (value == nullptr)
                    break;
                rgb[given++] = std::atof(value);
            }
            for (int i = first; i < first + count; i++) {
                Vector3 &c = state.geometry[static_cast<std::size_t>(i)].colour;
                for (int k = 0; k < given; k++)
                    component(c, k) = rgb[k];
            }
        }
    }

    if (!state.defer_placement)
        PlaceTriangles(state, first, count, PlacementOf(params));
}

Placement PlacementOf(const DepthParams &params)
{
    return Placement{params.camera, params.pan, params.tilt, params.roll};
}

void SetPlacement(DepthParams &params, const Placement &placement)
{
    params.camera = placement.camera;
    params.pan = placement.pan;
    params.tilt = placement.tilt;
    params.roll = placement.roll;
}

namespace {

// Camera coordinates: subtract the camera position, then turn by the pan
// about z, taking +y towards -x for a positive pan. A tilt then turns the
// scene about x as a line's -rx does (so the camera looks up by the tilt),
// a roll about y as -ry does (RotateX and RotateY, their cosines and sines
// taken once); each only when not 0, so that a run without them computes
// what it always did.
struct Placer {
    Vector3 camera;
    double cp, sp, ct, st, cr, sr;
    bool tilt, roll;

    explicit Placer(const Placement &p)
        : camera(p.camera), cp(std::cos(p.pan)), sp(std::sin(p.pan)), ct(std::cos(p.tilt)), st(std::sin(p.tilt)),
          cr(std::cos(p.roll)), sr(std::sin(p.roll)), tilt(p.tilt != 0), roll(p.roll != 0)
    {
    }

    void operator()(Vector3 &p) const
    {
        const double x = p.x - camera.x;
        const double y = p.y - camera.y;
        p.z = p.z - camera.z;
        p.x = x * cp - y * sp;
        p.y = x * sp + y * cp;
        if (tilt)
            p = Vector3{p.x, p.y * ct + p.z * st, p.z * ct - p.y * st};
        if (roll)
            p = Vector3{p.x * cr + p.z * sr, p.y, p.z * cr - p.x * sr};
    }
};

} // namespace

void PlaceTriangles(State &state, int first, int count, const Placement &placement)
{
    for_each_vertex(state, first, count, Placer(placement));
}

bool KeepWorld(State &state)
{
    try {
        state.world.resize(static_cast<std::size_t>(state.triangle_count()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (std::size_t i = 0; i < state.world.size(); i++) {
        const SceneTriangle &t = state.geometry[i];
        state.world[i] = WorldTriangle{t.p0, t.p1, t.p2, t.colour, t.kind};
    }
    return true;
}

void PlaceScene(State &state, const Placement &placement)
{
    const int count = static_cast<int>(state.world.size());
    const Placer place(placement);
    // Each triangle's placement and derived data depend on its own vertices
    // alone: shared out over the threads, the same values for any count.
    common::parallel::for_chunks(count, common::parallel::thread_count(state.params.threads),
                                  [&](int, int begin, int end) {
                                      for (int i = begin; i < end; i++) {
                                          const WorldTriangle &w = state.world[static_cast<std::size_t>(i)];
                                          SceneTriangle &t = state.geometry[static_cast<std::size_t>(i)];
                                          t.p0 = w.p0;
                                          t.p1 = w.p1;
                                          t.p2 = w.p2;
                                          t.colour = w.colour;
                                          place(t.p0);
                                          place(t.p1);
                                          place(t.p2);
                                          CalculateParams(state, i, w.kind);
                                      }
                                  });
    SortScene(state);
}

bool CreateCuboid(State &state, char *line)
{
    static const Vector3 c[8] = {{0.5, -0.5, -0.5}, {0.5, 0.5, -0.5}, {-0.5, 0.5, -0.5}, {-0.5, -0.5, -0.5},
                                 {0.5, -0.5, 0.5},  {0.5, 0.5, 0.5},  {-0.5, 0.5, 0.5},  {-0.5, -0.5, 0.5}};
    static const int tri[12][3] = {{0, 1, 5}, {0, 5, 4}, {0, 1, 2}, {0, 2, 3}, {0, 4, 7}, {0, 7, 3},
                                   {1, 5, 6}, {1, 6, 2}, {2, 3, 7}, {2, 6, 7}, {4, 5, 6}, {4, 6, 7}};
    return build(state, line, 12, KIND_CUBOID, [](int i, int k) { return c[tri[i][k]]; });
}

bool CreatePlane(State &state, char *line)
{
    static const Vector3 c[4] = {{0.5, -0.5, 0}, {0.5, 0.5, 0}, {-0.5, 0.5, 0}, {-0.5, -0.5, 0}};
    static const int tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
    return build(state, line, 2, KIND_PLANE, [](int i, int k) { return c[tri[i][k]]; });
}

bool CreatePyramid(State &state, char *line)
{
    static const Vector3 c[5] = {
        {0.5, -0.5, -0.5}, {0.5, 0.5, -0.5}, {-0.5, 0.5, -0.5}, {-0.5, -0.5, -0.5}, {0, 0, 0.5}};
    static const int tri[6][3] = {{0, 1, 2}, {0, 2, 3}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    return build(state, line, 6, KIND_PYRAMID, [](int i, int k) { return c[tri[i][k]]; });
}

bool CreateDisk(State &state, char *line)
{
    return build(state, line, 16, KIND_DISK, [](int s, int k) {
        return k == 0 ? Vector3{0, 0, 0} : ring(s + k - 1, 0);
    });
}

bool CreateCylinder(State &state, char *line)
{
    // Per segment: top fan, bottom fan (both from the centre of the
    // cylinder), then the two side triangles.
    return build(state, line, 64, KIND_CYLINDER, [](int i, int k) {
        const int s = i / 4;
        switch (i % 4) {
        case 0:
            return k == 0 ? Vector3{0, 0, 0} : ring(s + k - 1, 1);
        case 1:
            return k == 0 ? Vector3{0, 0, 0} : ring(s + k - 1, -1);
        case 2:
            return k == 0 ? ring(s, 1) : (k == 1 ? ring(s + 1, 1) : ring(s + 1, -1));
        default:
            return k == 0 ? ring(s, 1) : (k == 1 ? ring(s + 1, -1) : ring(s, -1));
        }
    });
}

bool CreateSphere(State &state, char *line)
{
    const int first = start_primitive(state, 480);
    if (first < 0)
        return false;
    auto point = [](int i, int e) {
        const double theta = i * PI / 8;
        const double phi = HALF_PI - e * PI / 16;
        return Vector3{std::cos(phi) * std::cos(theta), std::cos(phi) * std::sin(theta), std::sin(phi)};
    };
    int n = first;
    for (int i = 0; i < 16; i++) {
        for (int e = 0; e < 16; e++) {
            if (e == 0) {
                set_triangle(state, n++, point(i, 0), point(i + 1, 1), point(i, 1));
            } else if (e == 15) {
                set_triangle(state, n++, point(i, 15), point(i + 1, 15), point(i + 1, 16));
            } else {
                set_triangle(state, n++, point(i, e), point(i + 1, e), point(i + 1, e + 1));
                set_triangle(state, n++, point(i, e), point(i + 1, e + 1), point(i, e + 1));
            }
        }
    }
    finish_primitive(state, first, 480, KIND_SPHERE, line);
    return true;
}

bool CreateCone(State &state, char *line)
{
    // Per segment: the base fan from the origin, then the side to the apex.
    return build(state, line, 32, KIND_CONE, [](int i, int k) {
        const int s = i / 2;
        if (k == 0)
            return i % 2 == 0 ? Vector3{0, 0, 0} : Vector3{0, 0, 1};
        return ring(s + k - 1, -1);
    });
}

bool CreateTriangle(State &state, char *line)
{
    double v[9];
    if (std::sscanf(line, "%*s %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                    &v[7], &v[8]) != 9) {
        std::fprintf(stderr, "CreateTriangle: Error reading vertices, ignoring\n");
        return true;
    }
    return build(state, line, 1, KIND_TRIANGLE, [&](int, int k) {
        return Vector3{v[3 * k], v[3 * k + 1], v[3 * k + 2]};
    });
}

bool CreateQuad(State &state, char *line)
{
    double v[12];
    if (std::sscanf(line, "%*s %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 12) {
        std::fprintf(stderr, "CreateQuad: Error reading vertices, ignoring\n");
        return true;
    }
    // (A, B, C) and (A, C, D).
    static const int corner[2][3] = {{0, 1, 2}, {0, 2, 3}};
    return build(state, line, 2, KIND_QUAD, [&](int i, int k) {
        const int c = corner[i][k];
        return Vector3{v[3 * c], v[3 * c + 1], v[3 * c + 2]};
    });
}

std::vector<std::string> SplitWords(const std::string &line, const char *separators)
{
    std::vector<std::string> words;
    std::size_t p = 0;
    while (p < line.size()) {
        const std::size_t start = line.find_first_not_of(separators, p);
        if (start == std::string::npos)
            break;
        const std::size_t end = std::min(line.find_first_of(separators, start), line.size());
        words.push_back(line.substr(start, end - start));
        p = end;
    }
    return words;
}

ModelOpening OpenModel(const char *name, common::OwnedFile *model)
{
    // A folder opens for reading but reads as nothing, and a binary file
    // (an image given by mistake) would read as a scene of nothing: both
    // are refused with what they are.
    std::string problem = common::input::open_problem(name);
    model->reset(problem.empty() ? std::fopen(name, "r") : nullptr);
    if (!*model) {
        if (problem.empty())
            problem = std::strerror(errno);
        std::fprintf(stderr, "Failed to open geometry file \"%s\": %s\n", name, problem.c_str());
        return MODEL_NOT_OPENED;
    }
    if (common::input::is_binary(common::input::head_of(name, common::input::TEXT_CHECK_BYTES))) {
        std::fprintf(stderr, "Geometry file \"%s\" is not a model file: it holds binary data\n", name);
        model->reset();
        return MODEL_NOT_TEXT;
    }
    return MODEL_OPENED;
}

int ReadModel(State &state, FILE *fptr, const std::string &folder, std::vector<std::string> *meshes)
{
    using Builder = bool (*)(State &, char *);
    static const struct {
        const char *name;
        Builder build;
    } primitives[] = {
        {"cuboid", CreateCuboid}, {"plane", CreatePlane},       {"pyramid", CreatePyramid},
        {"disk", CreateDisk},     {"cylinder", CreateCylinder}, {"sphere", CreateSphere},
        {"cone", CreateCone},     {"triangle", CreateTriangle}, {"quad", CreateQuad},
    };
    char line[LINE_BUFFER];
    char original[LINE_BUFFER];
    std::vector<std::string> read_meshes;
    int number = 0;
    bool line_start = true;
    while (std::fgets(line, LINE_BUFFER, fptr) != nullptr) {
        // Line numbers count the file's lines; a line longer than one read
        // keeps its number for every part of it.
        if (line_start)
            number++;
        line_start = std::strchr(line, '\n') != nullptr;
        // A mesh line's file name keeps its case.
        std::memcpy(original, line, sizeof line);
        for (char *p = line; *p != '\0'; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p - 'A' + 'a');
        if (std::strlen(line) < 2)
            continue;
        const std::string keyword = first_word(line);
        if (keyword.size() < 2 || keyword.find('#') != std::string::npos)
            continue;
        bool builds = keyword.find("mesh") != std::string::npos;
        for (const auto &primitive : primitives)
            builds = builds || keyword.find(primitive.name) != std::string::npos;
        if (builds && !numbers_finite(keyword, line, number))
            return DEPTH_FAILED;
        // Every line that builds something is one id; its triangles are
        // one group unless a mesh gives them groups of their own.
        Surfaces &surfaces = state.surfaces;
        const std::string described = std::to_string(number) + " " + keyword;
        surfaces.lines.push_back(described);
        const int id = static_cast<int>(surfaces.lines.size());
        const int before = state.triangle_count();
        for (const auto &primitive : primitives) {
            if (keyword.find(primitive.name) == std::string::npos)
                continue;
            if (!primitive.build(state, line)) {
                std::fprintf(stderr, "Out of memory: the scene cannot hold more than %d triangles\n",
                             state.triangle_count());
                return DEPTH_FAILED;
            }
        }
        if (!AssignLineGroup(state, id)) {
            std::fprintf(stderr, "Out of memory: the scene cannot hold more than %d triangles\n", before);
            return DEPTH_FAILED;
        }
        const bool mesh = keyword.find("mesh") != std::string::npos;
        std::vector<std::string> &names = meshes != nullptr ? *meshes : read_meshes;
        if (mesh && CreateMesh(state, original, folder, &names) != DEPTH_OK)
            return DEPTH_FAILED;
        if (mesh && !names.empty())
            surfaces.lines.back() = described + " " + names.back();
        if (state.triangle_count() == before && !mesh)
            surfaces.lines.pop_back();
    }
    return DEPTH_OK;
}

bool AssignLineGroup(State &state, int id)
{
    Surfaces &surfaces = state.surfaces;
    const std::size_t count = static_cast<std::size_t>(state.triangle_count());
    if (surfaces.triangles.size() >= count)
        return true;
    try {
        SurfaceGroup group;
        group.id = id;
        surfaces.groups.push_back(group);
        surfaces.triangles.resize(count, TriangleSurface{static_cast<int>(surfaces.groups.size()) - 1, -1});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace eqdepth
