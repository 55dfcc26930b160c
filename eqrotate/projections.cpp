// The projection pairs of eqrotate (see projections.h for the positions and
// the frame) and the choice of each output's size.
#include "eqrotate/projections.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>

namespace eqrotate {

namespace {

struct Named {
    const char *name;
    int value;
};

int find_name(const Named *table, std::size_t count, const std::string &name)
{
    for (std::size_t k = 0; k < count; k++)
        if (name == table[k].name)
            return table[k].value;
    return -1;
}

const Named VIEW_NAMES[] = {
    {"equirect", VIEW_EQUIRECT}, {"hammer", VIEW_HAMMER},   {"mollweide", VIEW_MOLLWEIDE},
    {"rect", VIEW_RECT},         {"cube", VIEW_CUBE},       {"fisheye", VIEW_FISHEYE},
    {"stereo", VIEW_STEREO},     {"cylinder", VIEW_CYLINDER}, {"mercator", VIEW_MERCATOR},
};
const Named SOURCE_NAMES[] = {
    {"equirect", SOURCE_EQUIRECT}, {"cube", SOURCE_CUBE}, {"fisheye", SOURCE_FISHEYE}, {"rect", SOURCE_RECT}};
const Named LAYOUT_NAMES[] = {
    {"3x2", LAYOUT_3X2}, {"6x1", LAYOUT_6X1}, {"1x6", LAYOUT_1X6}, {"cross", LAYOUT_CROSS}, {"faces", LAYOUT_FACES}};

Direction unit(double x, double y, double z)
{
    const double r = std::sqrt(x * x + y * y + z * z);
    return Direction{x / r, y / r, z / r};
}

// The angle between a direction and the view axis +x, and the direction of
// its offset in the picture (cos, sin of the angle from +y towards +z).
double off_axis(const Direction &d, double &c, double &s)
{
    const double h = std::sqrt(d.y * d.y + d.z * d.z);
    if (h > 0) {
        c = d.y / h;
        s = d.z / h;
    } else {
        c = 1;
        s = 0;
    }
    return std::atan2(h, d.x);
}

// A direction at angle t from the view axis, towards (c, s) in the picture.
Direction from_axis(double t, double c, double s)
{
    const double st = std::sin(t);
    return Direction{std::cos(t), st * c, st * s};
}

// The direction of longitude lon and latitude lat.
Direction lonlat_dir(double lon, double lat)
{
    return Direction{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// Positions on the picture's edges count as inside, with a margin for the
// rounding of the formulas that lead there.
constexpr double EDGE_MARGIN = 1e-9;

bool inside_picture(const Geometry &g, double a, double b)
{
    return a >= -EDGE_MARGIN && a <= g.width + EDGE_MARGIN && b >= -EDGE_MARGIN && b <= g.height + EDGE_MARGIN;
}

// Radius of the fisheye's circle: the shorter side's half.
double fisheye_radius(const Geometry &g)
{
    return std::min(g.width, g.height) / 2.0;
}

} // namespace

int ViewFromName(const std::string &name)
{
    return find_name(VIEW_NAMES, sizeof VIEW_NAMES / sizeof VIEW_NAMES[0], name);
}
int SourceFromName(const std::string &name)
{
    return find_name(SOURCE_NAMES, sizeof SOURCE_NAMES / sizeof SOURCE_NAMES[0], name);
}
int LayoutFromName(const std::string &name)
{
    return find_name(LAYOUT_NAMES, sizeof LAYOUT_NAMES / sizeof LAYOUT_NAMES[0], name);
}

const char *FaceSuffix(int face)
{
    static const char *const SUFFIXES[6] = {"_right", "_left", "_up", "_down", "_front", "_back"};
    return face >= 0 && face < 6 ? SUFFIXES[face] : "";
}

Geometry MakeGeometry(int kind, int width, int height, double fov, double vfov, int layout)
{
    Geometry g;
    g.kind = kind;
    g.width = width;
    g.height = height;
    g.fov = fov;
    g.vfov = vfov;
    g.layout = layout;
    switch (kind) {
    case VIEW_RECT:
        g.focal = width / 2.0 / std::tan(fov / 2);
        break;
    case VIEW_FISHEYE:
        g.focal = fisheye_radius(g) / (fov / 2);
        break;
    case VIEW_STEREO:
        g.focal = width / 2.0 / (2 * std::tan(fov / 4));
        break;
    case VIEW_CYLINDER:
        g.vertical = std::tan(vfov / 2);
        break;
    case VIEW_MERCATOR:
        g.vertical = std::log(std::tan(PI / 4 + vfov / 4));
        break;
    case VIEW_CUBE: {
        int columns, rows;
        LayoutSize(layout, columns, rows);
        g.face = width / columns;
        break;
    }
    default:
        break;
    }
    return g;
}

namespace {

// The pairs of the kinds, each turning a position into a direction and back
// (positions as projections.h says), reached through ToDirectionOf and
// FromDirectionOf.

// Equirectangular: longitude from -180 degrees at the left edge to +180 at
// the right, latitude from -90 at the bottom to +90 at the top.
bool equirect_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    const double lon = a / g.width * TWO_PI - PI;
    const double lat = b / g.height * PI - HALF_PI;
    d = lonlat_dir(lon, lat);
    return true;
}
bool dir_to_equirect(const Geometry &g, const Direction &d, double &a, double &b)
{
    const double lon = std::atan2(d.y, d.x);
    const double lat = std::atan2(d.z, std::sqrt(d.x * d.x + d.y * d.y));
    a = (lon + PI) / TWO_PI * g.width;
    b = (lat + HALF_PI) / PI * g.height;
    return true;
}

// Rectilinear (perspective): the picture plane at distance focal from the
// eye, its centre on the axis.
bool rect_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    d = unit(g.focal, a - g.width / 2.0, b - g.height / 2.0);
    return true;
}
bool dir_to_rect(const Geometry &g, const Direction &d, double &a, double &b)
{
    if (!(d.x > 0))
        return false;
    a = g.width / 2.0 + g.focal * d.y / d.x;
    b = g.height / 2.0 + g.focal * d.z / d.x;
    return inside_picture(g, a, b);
}

// Equidistant fisheye: the distance from the centre is focal times the
// angle from the axis; the circle of the field of view is the picture.
bool fisheye_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    const double x = a - g.width / 2.0, y = b - g.height / 2.0;
    const double r = std::sqrt(x * x + y * y);
    const double t = r / g.focal;
    if (t > g.fov / 2 || t > PI)
        return false;
    d = r > 0 ? from_axis(t, x / r, y / r) : Direction{1, 0, 0};
    return true;
}
bool dir_to_fisheye(const Geometry &g, const Direction &d, double &a, double &b)
{
    double c, s;
    const double t = off_axis(d, c, s);
    if (t > g.fov / 2)
        return false;
    a = g.width / 2.0 + g.focal * t * c;
    b = g.height / 2.0 + g.focal * t * s;
    return inside_picture(g, a, b);
}

// Stereographic: the distance from the centre is 2 focal tan(angle / 2);
// the whole picture shows the sphere.
bool stereo_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    const double x = a - g.width / 2.0, y = b - g.height / 2.0;
    const double r = std::sqrt(x * x + y * y);
    d = r > 0 ? from_axis(2 * std::atan(r / (2 * g.focal)), x / r, y / r) : Direction{1, 0, 0};
    return true;
}
bool dir_to_stereo(const Geometry &g, const Direction &d, double &a, double &b)
{
    double c, s;
    const double t = off_axis(d, c, s);
    if (!(t < PI))
        return false;
    const double r = 2 * g.focal * std::tan(t / 2);
    a = g.width / 2.0 + r * c;
    b = g.height / 2.0 + r * s;
    return inside_picture(g, a, b);
}

// Cylindrical: longitude across the width as in an equirectangular
// picture, tan(latitude) up the height from -tan(vfov / 2) to +tan(vfov / 2).
bool cylinder_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    const double lon = a / g.width * TWO_PI - PI;
    const double lat = std::atan((2 * b / g.height - 1) * g.vertical);
    d = lonlat_dir(lon, lat);
    return true;
}
// The column of a direction's longitude, as in an equirectangular picture,
// and its horizontal length h; false at the poles (h = 0), where neither
// cylinder nor Mercator reaches.
bool cylinder_column(const Geometry &g, const Direction &d, double &a, double &h)
{
    h = std::sqrt(d.x * d.x + d.y * d.y);
    if (!(h > 0))
        return false;
    a = (std::atan2(d.y, d.x) + PI) / TWO_PI * g.width;
    return true;
}
bool dir_to_cylinder(const Geometry &g, const Direction &d, double &a, double &b)
{
    double h;
    if (!cylinder_column(g, d, a, h))
        return false;
    b = (d.z / h / g.vertical + 1) / 2 * g.height;
    return inside_picture(g, a, b);
}

// Mercator: y = ln(tan(pi / 4 + latitude / 2)) up the height, from -m to +m
// where m is y at half the vertical field of view.
bool mercator_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    const double lon = a / g.width * TWO_PI - PI;
    const double lat = std::atan(std::sinh((2 * b / g.height - 1) * g.vertical));
    d = lonlat_dir(lon, lat);
    return true;
}
bool dir_to_mercator(const Geometry &g, const Direction &d, double &a, double &b)
{
    double h;
    if (!cylinder_column(g, d, a, h))
        return false;
    b = (std::asinh(d.z / h) / g.vertical + 1) / 2 * g.height;
    return inside_picture(g, a, b);
}

} // namespace

// The cube's faces, each seen from inside, upright: right of the front face
// is the right face; the up face has the front face below it, the down face
// has it above.
Direction CubeFaceToDir(int face, double u, double v)
{
    switch (face) {
    case FACE_FRONT:
        return unit(1, u, -v);
    case FACE_RIGHT:
        return unit(-u, 1, -v);
    case FACE_BACK:
        return unit(-1, -u, -v);
    case FACE_LEFT:
        return unit(u, -1, -v);
    case FACE_UP:
        return unit(v, u, 1);
    default: // FACE_DOWN
        return unit(-v, u, -1);
    }
}
int DirToCubeFace(const Direction &d, double &u, double &v)
{
    const double ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    // A direction on an edge belongs to the face tested first: x, then y.
    if (ax >= ay && ax >= az) {
        u = d.y / d.x;
        if (d.x > 0) {
            v = -d.z / d.x;
            return FACE_FRONT;
        }
        v = d.z / d.x;
        return FACE_BACK;
    }
    if (ay >= az) {
        u = -d.x / d.y;
        v = d.y > 0 ? -d.z / d.y : d.z / d.y;
        return d.y > 0 ? FACE_RIGHT : FACE_LEFT;
    }
    u = d.z > 0 ? d.y / d.z : -d.y / d.z;
    v = d.x / d.z;
    return d.z > 0 ? FACE_UP : FACE_DOWN;
}

void LayoutSize(int layout, int &columns, int &rows)
{
    switch (layout) {
    case LAYOUT_6X1:
    case LAYOUT_FACES: // rendered as a strip, then cut into files
        columns = 6;
        rows = 1;
        break;
    case LAYOUT_1X6:
        columns = 1;
        rows = 6;
        break;
    case LAYOUT_CROSS:
        columns = 4;
        rows = 3;
        break;
    default:
        columns = 3;
        rows = 2;
        break;
    }
}

bool FaceSlot(int layout, int face, int &column, int &row)
{
    switch (layout) {
    case LAYOUT_6X1:
    case LAYOUT_FACES:
        column = face;
        row = 0;
        return true;
    case LAYOUT_1X6:
        column = 0;
        row = face;
        return true;
    case LAYOUT_CROSS: {
        // The horizontal cross: left, front, right, back across the middle,
        // up above the front face, down below it.
        static const int COLUMN[6] = {2, 0, 1, 1, 1, 3};
        static const int ROW[6] = {1, 1, 0, 2, 1, 1};
        column = COLUMN[face];
        row = ROW[face];
        return true;
    }
    default:
        column = face % 3;
        row = face / 3;
        return true;
    }
}

namespace {

bool cube_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    if (g.face < 1)
        return false;
    const double t = g.height - b; // from the top
    const int column = std::min(static_cast<int>(a / g.face), g.width / g.face - 1);
    const int row = std::min(static_cast<int>(t / g.face), g.height / g.face - 1);
    for (int face = 0; face < 6; face++) {
        int c, r;
        if (FaceSlot(g.layout, face, c, r) && c == column && r == row) {
            d = CubeFaceToDir(face, 2 * (a - c * g.face) / g.face - 1, 2 * (t - r * g.face) / g.face - 1);
            return true;
        }
    }
    return false;
}
bool dir_to_cube(const Geometry &g, const Direction &d, double &a, double &b)
{
    double u, v;
    const int face = DirToCubeFace(d, u, v);
    int c, r;
    if (g.face < 1 || !FaceSlot(g.layout, face, c, r))
        return false;
    a = c * g.face + (u + 1) / 2 * g.face;
    b = g.height - (r * g.face + (v + 1) / 2 * g.face);
    return true;
}

// Hammer and Mollweide through the program's inverse projections.
bool equal_area_to_dir(ViewKind kind, const Geometry &g, double a, double b, Direction &d)
{
    double lon, lat;
    if (!InverseProjectionOf(kind)(2 * a / g.width - 1, 2 * b / g.height - 1, lon, lat))
        return false;
    d = lonlat_dir(lon, lat);
    return true;
}
bool hammer_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    return equal_area_to_dir(VIEW_HAMMER, g, a, b, d);
}
bool mollweide_to_dir(const Geometry &g, double a, double b, Direction &d)
{
    return equal_area_to_dir(VIEW_MOLLWEIDE, g, a, b, d);
}

} // namespace

ToDirection ToDirectionOf(int kind)
{
    switch (kind) {
    case VIEW_HAMMER:
        return hammer_to_dir;
    case VIEW_MOLLWEIDE:
        return mollweide_to_dir;
    case VIEW_RECT:
        return rect_to_dir;
    case VIEW_CUBE:
        return cube_to_dir;
    case VIEW_FISHEYE:
        return fisheye_to_dir;
    case VIEW_STEREO:
        return stereo_to_dir;
    case VIEW_CYLINDER:
        return cylinder_to_dir;
    case VIEW_MERCATOR:
        return mercator_to_dir;
    default:
        return equirect_to_dir;
    }
}

FromDirection FromDirectionOf(int kind)
{
    switch (kind) {
    case VIEW_HAMMER:
    case VIEW_MOLLWEIDE:
        return nullptr;
    case VIEW_RECT:
        return dir_to_rect;
    case VIEW_CUBE:
        return dir_to_cube;
    case VIEW_FISHEYE:
        return dir_to_fisheye;
    case VIEW_STEREO:
        return dir_to_stereo;
    case VIEW_CYLINDER:
        return dir_to_cylinder;
    case VIEW_MERCATOR:
        return dir_to_mercator;
    default:
        return dir_to_equirect;
    }
}

bool UsesProjections(const Params &params, const PartialPanorama &part)
{
    return params.view > VIEW_MOLLWEIDE || params.source != SOURCE_EQUIRECT || part.partial;
}

namespace {

// Degrees of an option, or its default; in radians.
double angle_or(double degrees, double fallback)
{
    return (degrees < 0 ? fallback : degrees) * DEG_TO_RAD;
}

bool check_angle(const char *option, double value, double low, double high, bool high_included)
{
    const double degrees = value * RAD_TO_DEG;
    if (degrees > low && (degrees < high || (high_included && degrees <= high)))
        return true;
    std::fprintf(stderr, "Bad field of view %s %g, must be above %g and %s %g degrees\n", option, degrees, low,
                 high_included ? "at most" : "below", high);
    return false;
}

// The width of an equirectangular picture of the input's resolution: what
// the default sizes of the outputs follow.
double equivalent_width(const Params &params, const ProjectionJob &job)
{
    switch (params.source) {
    case SOURCE_CUBE: {
        if (params.inlayout == LAYOUT_FACES)
            return 4.0 * job.in_width;
        int columns, rows;
        LayoutSize(params.inlayout, columns, rows);
        return 4.0 * (job.in_width / columns);
    }
    case SOURCE_FISHEYE:
        return TWO_PI * std::min(job.in_width, job.in_height) / angle_or(params.infov, 180);
    case SOURCE_RECT:
        return TWO_PI * job.in_width / 2.0 / std::tan(angle_or(params.infov, 90) / 2);
    default:
        return job.part.partial ? job.part.full_width : job.in_width;
    }
}

int rounded(double v)
{
    return v < 1 ? 1 : v > 1e9 ? 1000000000 : static_cast<int>(v + 0.5);
}

} // namespace

bool ChooseGeometry(const Params &params, const ProjectionJob &job, Geometry &geometry)
{
    const int kind = params.view;
    const double wide = equivalent_width(params, job);
    const bool has_w = params.outwidth > 0, has_h = params.outheight > 0;
    int w = 0, h = 0;
    double fov = 0, vfov = 0;
    switch (kind) {
    case VIEW_RECT:
        fov = angle_or(params.fov, 90);
        if (!check_angle("-fov", fov, 0, 180, false))
            return false;
        w = has_w ? params.outwidth : 1920;
        h = has_h ? params.outheight : has_w ? std::max(1, w * 9 / 16) : 1080;
        break;
    case VIEW_CUBE: {
        int columns, rows;
        LayoutSize(params.layout, columns, rows);
        const int face = has_w ? params.outwidth : std::max(1, static_cast<int>(wide) / 4);
        w = face * columns;
        h = face * rows;
        if (static_cast<std::int64_t>(face) * columns > 1000000000 || static_cast<std::int64_t>(face) * rows > 1000000000)
            w = h = -1;
        break;
    }
    case VIEW_FISHEYE:
        fov = angle_or(params.fov, 180);
        if (!check_angle("-fov", fov, 0, 360, true))
            return false;
        w = has_w ? params.outwidth : rounded(wide * fov / TWO_PI);
        h = has_h ? params.outheight : w;
        break;
    case VIEW_STEREO:
        fov = angle_or(params.fov, 180);
        if (!check_angle("-fov", fov, 0, 360, false))
            return false;
        w = has_w ? params.outwidth : rounded(4 * wide / TWO_PI * std::tan(fov / 4));
        h = has_h ? params.outheight : w;
        break;
    case VIEW_CYLINDER:
        vfov = angle_or(params.vfov, 120);
        if (!check_angle("-vfov", vfov, 0, 180, false))
            return false;
        w = has_w ? params.outwidth : static_cast<int>(wide) / 4 * 4;
        h = has_h ? params.outheight : rounded(w / TWO_PI * 2 * std::tan(vfov / 2));
        break;
    case VIEW_MERCATOR:
        vfov = angle_or(params.vfov, 170);
        if (!check_angle("-vfov", vfov, 0, 180, false))
            return false;
        w = has_w ? params.outwidth : static_cast<int>(wide) / 4 * 4;
        h = has_h ? params.outheight : rounded(w / TWO_PI * 2 * std::log(std::tan(PI / 4 + vfov / 4)));
        break;
    default: // equirectangular, Hammer, Mollweide: as without the projections
        w = has_w ? params.outwidth : static_cast<int>(wide) / 4 * 4;
        h = has_h ? params.outheight : w / 2;
        break;
    }
    if (w < 1 || h < 1 || static_cast<std::int64_t>(w) * h >= (std::int64_t{1} << 31)) {
        std::fprintf(stderr, "Output image of %d x %d pixels is too large or empty\n", w, h);
        return false;
    }
    geometry = MakeGeometry(kind, w, h, fov, vfov, params.layout);
    return true;
}

} // namespace eqrotate
