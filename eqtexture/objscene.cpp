// The debug scene in Wavefront OBJ with its MTL materials: the world axes
// at the camera, every triangle edge as a grey tube, every vertex as a red
// ball, and each polygon's frame as three arrows (normal green, right red,
// up blue) from its centre.
//
// Everything is made of cones between two points (a tube when both radii
// are equal, an arrow head when one is 0) and spheres, written as triangles
// by one face writer that gives each colour a material. Every "v" line is
// followed by its "vn" line, so vertex k and normal k belong together and a
// face corner is written "k/k". Faces list their corners in the reverse of
// the order given.
#include "eqtexture/eqtexture.h"
#include "common/vector_ops.h"

#include <cmath>
#include <cstdlib>

namespace eqtexture {

using common::OutputFile;

namespace {

using common::subtract;

Vector3 scaled(double s, Vector3 v)
{
    return Vector3{s * v.x, s * v.y, s * v.z};
}

Vector3 negated(Vector3 v)
{
    return Vector3{-v.x, -v.y, -v.z};
}

// Takes its argument by value, so Normalise changes the copy and the caller's vector stays as it
// was.
Vector3 unit(Vector3 v)
{
    Normalise(&v);
    return v;
}

void write_corner_face(FILE *obj, int c1, int c2, int c3)
{
    std::fprintf(obj, "f %d/%d %d/%d %d/%d\n", c1, c1, c2, c2, c3, c3);
}

// AddColour runs while the arguments are evaluated, so a new colour's material is in the MTL
// stream before the line naming it goes to the OBJ stream. The OBJ stream must be open here: the
// null check in ObjVertex does not cover this write.
void use_material(ObjScene &scene, Colour colour)
{
    std::fprintf(scene.obj, "usemtl c%d\n", AddColour(scene, colour));
}

} // namespace

// OBJ numbers vertices from 1 in file order, so the counter goes up before it is returned and the
// first vertex gets 1. The normal is written as given, whatever its length.
int ObjVertex(ObjScene &scene, Vector3 p, Vector3 n)
{
    if (scene.obj == nullptr) {
        scene.nv = 0;
        return 0;
    }
    std::fprintf(scene.obj, "v %lf %lf %lf\n", p.x, p.y, p.z);
    std::fprintf(scene.obj, "vn %lf %lf %lf\n", n.x, n.y, n.z);
    return ++scene.nv;
}

int AddColour(ObjScene &scene, Colour colour)
{
    std::vector<Colour> &clist = scene.clist;
    FILE *mtl = scene.mtl;
    if (mtl == nullptr) {
        clist.clear();
        return 0;
    }
    // The first listed colour closer than 1/256 in RGB distance is reused. For example, 0.302 grey
    // against a listed 0.3 grey differs by 0.002 in each component, a distance of about 0.0035, so
    // both share one material.
    for (std::size_t i = 0; i < clist.size(); i++) {
        const double dr = clist[i].red - colour.red;
        const double dg = clist[i].green - colour.green;
        const double db = clist[i].blue - colour.blue;
        if (std::sqrt(dr * dr + dg * dg + db * db) < 0.00390625)
            return static_cast<int>(i);
    }
    // The index is the list's size before the push, so the number in the material's name and the
    // colour's place in the list must stay equal. In SaveObj the axes make c0 red, c1 green and c2
    // blue, and the first edge tube makes c3 grey.
    const int index = static_cast<int>(clist.size());
    std::fprintf(mtl, "newmtl c%d\n", index);
    std::fprintf(mtl, "Ka 1.0 1.0 1.0\n");
    std::fprintf(mtl, "Kd %g %g %g\n", colour.red, colour.green, colour.blue);
    std::fprintf(mtl, "Ks 0.0 0.0 0.0\n");
    std::fprintf(mtl, "d 1.0\n");
    std::fprintf(mtl, "Ns 0.0\n");
    std::fprintf(mtl, "illum 0\n");
    std::fprintf(mtl, "\n");
    clist.push_back(colour);
    return index;
}

// Writes a triangle or a quad, with fresh vertices for each call. The cones and spheres pass their
// corners clockwise as seen from outside, and the reversal here turns them counter-clockwise. With
// a count above 4 the further vertices are still written and counted, but only the first triangle
// is made.
void ObjFace(ObjScene &scene, const Vector3 *points, const Vector3 *normals, int count, Colour colour)
{
    use_material(scene, colour);
    int corner[4] = {0, 0, 0, 0};
    for (int k = 0; k < count; k++) {
        const int number = ObjVertex(scene, points[k], normals[k]);
        if (k < 4)
            corner[k] = number;
    }
    // A quad is split along the diagonal from corner 0 to corner 2. Vertices 5, 6, 7, 8 give the
    // faces 5 7 6 and 5 8 7.
    if (count >= 3)
        write_corner_face(scene.obj, corner[0], corner[2], corner[1]);
    if (count == 4)
        write_corner_face(scene.obj, corner[0], corner[3], corner[2]);
}

// Goes round the axis in n steps, writing one side quad per step and, with caps, a triangle at
// each end fanned from the end's centre. That is 4 vertices per step without caps and 10 with
// them. A zero radius collapses one half of the side quad and leaves the other as the slope of the
// tip. Side normals are purely radial, so they do not tilt with the slope of a cone.
void ObjCone(ObjScene &scene, int n, int caps, double r1, double r2, Vector3 p1, Vector3 p2, Colour colour)
{
    if (n < 1)
        return;
    const Vector3 d = unit(subtract(p1, p2)); // the axis, pointing out of the p1 end
    // The helper direction must not be parallel to the axis, or the cross product below would
    // vanish; y serves except when the axis itself runs along y.
    const Vector3 e = d.x == 0 && d.z == 0 ? Vector3{1, 0, 0} : Vector3{0, 1, 0};
    // Adding d to e does not change the product, since d x d is zero. For an axis d of (0, -1, 0),
    // e is (1, 0, 0) and a comes out as (0, 0, -1), at right angles to d.
    const Vector3 a = CrossProduct(VectorAdd(d, e), d);
    const Vector3 A = unit(a);
    const Vector3 B = unit(CrossProduct(d, a));
    auto radial = [&](double theta) {
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        return unit(Vector3{s * A.x + c * B.x, s * A.y + c * B.y, s * A.z + c * B.z});
    };
    const Vector3 out1 = d, out2 = negated(d);
    for (int i = 0; i < n; i++) {
        const Vector3 R1 = radial(i * 2 * PI / n);
        // The last step ends at a full turn, which meets the first step's start and closes the
        // ring.
        const Vector3 R2 = radial((i + 1) * 2 * PI / n);
        const Vector3 side[4] = {VectorAdd(p1, scaled(r1, R1)), VectorAdd(p2, scaled(r2, R1)),
                                 VectorAdd(p2, scaled(r2, R2)), VectorAdd(p1, scaled(r1, R2))};
        const Vector3 side_normals[4] = {R1, R1, R2, R2};
        ObjFace(scene, side, side_normals, 4, colour);
        if (caps != 0) {
            const Vector3 end1[3] = {p1, VectorAdd(p1, scaled(r1, R1)), VectorAdd(p1, scaled(r1, R2))};
            const Vector3 normals1[3] = {out1, out1, out1};
            ObjFace(scene, end1, normals1, 3, colour);
            const Vector3 end2[3] = {p2, VectorAdd(p2, scaled(r2, R2)), VectorAdd(p2, scaled(r2, R1))};
            const Vector3 normals2[3] = {out2, out2, out2};
            ObjFace(scene, end2, normals2, 3, colour);
        }
    }
}

// The shaft ends at p2 and the head reaches 8 radii beyond it, with a base twice as wide as the
// shaft. A world axis of length 20 and radius 0.5 therefore has its tip at 24.
void ObjArrow(ObjScene &scene, int n, double radius, Vector3 p1, Vector3 p2, Colour colour)
{
    ObjCone(scene, n, 1, radius, radius, p1, p2, colour);
    const Vector3 tip = VectorAdd(p2, scaled(8 * radius, unit(subtract(p2, p1))));
    ObjCone(scene, n, 1, 2 * radius, 0, p2, tip, colour);
}

void ObjAxes(ObjScene &scene, double length, double radius, Vector3 origin)
{
    ObjArrow(scene, 8, radius, origin, VectorAdd(origin, Vector3{length, 0, 0}), Colour{1, 0, 0, 0});
    ObjArrow(scene, 8, radius, origin, VectorAdd(origin, Vector3{0, length, 0}), Colour{0, 1, 0, 0});
    ObjArrow(scene, 8, radius, origin, VectorAdd(origin, Vector3{0, 0, length}), Colour{0, 0, 1, 0});
}

void ObjSphere(ObjScene &scene, int n, double r, Vector3 centre, Colour colour)
{
    // Widened before taking the absolute value, because the most negative int has no positive
    // counterpart in int.
    long long segments = std::llabs(static_cast<long long>(n));
    if (segments < 4)
        segments = 4;
    // An even m makes the bands, each 2 * PI / m high, add up to exactly half a turn from pole to
    // pole. For n = 7, m is 6 and there are 3 bands; n = 32 gives 16 bands of 32 quads.
    const long long m = segments - segments % 2;
    const long long bands = segments / 2;
    // A negative radius would put each point opposite its own normal.
    const double radius = std::fabs(r);
    // Poles on the y axis.
    auto direction = [](double theta, double phi) {
        return Vector3{std::cos(theta) * std::cos(phi), std::sin(theta), std::cos(theta) * std::sin(phi)};
    };
    for (long long j = 0; j < bands; j++) {
        const double theta1 = j * 2 * PI / m - PI / 2;
        const double theta2 = (j + 1) * 2 * PI / m - PI / 2;
        for (long long k = 0; k < m; k++) {
            const double phi1 = k * 2 * PI / m;
            const double phi2 = (k + 1) * 2 * PI / m;
            // These directions have unit length, so they serve both as normals and, scaled by the
            // radius, as offsets from the centre. In the bands at the poles two corners coincide
            // and one of the quad's two triangles has no area.
            const Vector3 normals[4] = {direction(theta2, phi1), direction(theta1, phi1), direction(theta1, phi2),
                                        direction(theta2, phi2)};
            const Vector3 points[4] = {
                VectorAdd(centre, scaled(radius, normals[0])), VectorAdd(centre, scaled(radius, normals[1])),
                VectorAdd(centre, scaled(radius, normals[2])), VectorAdd(centre, scaled(radius, normals[3]))};
            ObjFace(scene, points, normals, 4, colour);
        }
    }
}

int SaveObj(const State &state)
{
    OutputFile obj(DEBUG_OBJ_FILE, OUTPUT_MESSAGES);
    if (!obj.is_open())
        return RESULT_FAILED;
    std::fprintf(obj.get(), "mtllib %s\n", DEBUG_MTL_FILE);
    OutputFile mtl(DEBUG_MTL_FILE, OUTPUT_MESSAGES);
    if (!mtl.is_open())
        return RESULT_FAILED;
    // A new scene: its vertex numbers start at 1 and its materials at c0.
    ObjScene scene{obj.get(), mtl.get(), 0, 0, {}};
    const std::vector<Polygon> &polys = state.polys;

    // Drawn even when there are no polygons: three arrows of two capped 8-step cones, 480 vertices
    // in all.
    ObjAxes(scene, 20, 0.5, Vector3{0, 0, 0});
    const Colour grey{0.3, 0.3, 0.3, 0};
    // Each triangle draws its own three edges, 0-1, 1-2 and 2-0, so an edge shared by two
    // triangles is written twice. The tubes need no caps, since the balls of radius 1 at the
    // vertices cover their open ends of radius 0.5.
    for (const Polygon &poly : polys)
        for (const Triangle &t : poly.triangles)
            for (int edge = 0; edge < 3; edge++)
                ObjCone(scene, 32, 0, 0.5, 0.5, poly.vertices[t[edge]], poly.vertices[t[(edge + 1) % 3]], grey);
    for (const Polygon &poly : polys)
        for (const Vector3 &vertex : poly.vertices)
            ObjSphere(scene, 32, 1, vertex, Colour{1, 0, 0, 0});
    for (const Polygon &poly : polys) {
        const Vector3 c = poly.centre;
        ObjArrow(scene, 32, 0.375, c, VectorAdd(c, scaled(10, poly.normal)), Colour{0, 1, 0, 0});
        ObjArrow(scene, 32, 0.375, c, VectorAdd(c, scaled(10, poly.right)), Colour{1, 0, 0, 0});
        ObjArrow(scene, 32, 0.375, c, VectorAdd(c, scaled(10, poly.up)), Colour{0, 0, 1, 0});
    }
    // Both calls are made before the results are combined; joining them directly with && would
    // skip the MTL file's finish when the OBJ file failed.
    const bool obj_ok = obj.finish();
    const bool mtl_ok = mtl.finish();
    return obj_ok && mtl_ok ? RESULT_OK : RESULT_FAILED;
}

// The rest of the family: not used by the run, sharing the counter and the
// material list.

void ObjFace2(ObjScene &scene, const Vector3 *points, int count, Vector3 normal, Colour colour)
{
    use_material(scene, colour);
    const bool face = count >= 3 && count <= 5;
    const int written = face ? count : (count < 3 ? count : 3);
    int corner[5] = {0, 0, 0, 0, 0};
    for (int k = 0; k < written; k++)
        corner[k] = ObjVertex(scene, points[k], normal);
    if (!face)
        return;
    std::fprintf(scene.obj, "f");
    for (int k = 0; k < count; k++)
        std::fprintf(scene.obj, " %d/%d", corner[k], corner[k]);
    std::fprintf(scene.obj, "\n");
}

// The normal is the plain cross product, so its length is twice the triangle's area.
void ObjFace3(ObjScene &scene, Vector3 p1, Vector3 p2, Vector3 p3, Colour colour)
{
    const Vector3 normal = CrossProduct(subtract(p2, p1), subtract(p3, p1));
    use_material(scene, colour);
    // Separate statements fix the numbering, because C++ leaves the order in which function
    // arguments are evaluated open.
    const int c1 = ObjVertex(scene, p1, normal);
    const int c2 = ObjVertex(scene, p2, normal);
    const int c3 = ObjVertex(scene, p3, normal);
    write_corner_face(scene.obj, c1, c3, c2);
}

void ObjFaceN(ObjScene &scene, const Vector3 *points, const Vector3 *normals, int count, Colour colour)
{
    use_material(scene, colour);
    // Relies on ObjVertex numbering consecutively: with 12 vertices written so far, three points
    // become 13, 14 and 15. No corner array is needed, so the count has no upper limit here.
    const int first = scene.nv + 1;
    for (int k = 0; k < count; k++)
        ObjVertex(scene, points[k], normals[k]);
    std::fprintf(scene.obj, "f");
    for (int k = 0; k < count; k++)
        std::fprintf(scene.obj, " %d/%d", first + k, first + k);
    std::fprintf(scene.obj, "\n");
}

void ObjBox(ObjScene &scene, Vector3 corner1, Vector3 corner2, Colour colour)
{
    const double x1 = corner1.x, y1 = corner1.y, z1 = corner1.z;
    const double x2 = corner2.x, y2 = corner2.y, z2 = corner2.z;
    // Each face's corners run counter-clockwise seen from outside, that is
    // from the side its normal points to (for corner1 below corner2).
    const Vector3 faces[6][4] = {
        {{x1, y1, z1}, {x1, y2, z1}, {x2, y2, z1}, {x2, y1, z1}},
        {{x1, y1, z2}, {x2, y1, z2}, {x2, y2, z2}, {x1, y2, z2}},
        {{x1, y1, z1}, {x1, y1, z2}, {x1, y2, z2}, {x1, y2, z1}},
        {{x2, y1, z1}, {x2, y2, z1}, {x2, y2, z2}, {x2, y1, z2}},
        {{x1, y1, z1}, {x2, y1, z1}, {x2, y1, z2}, {x1, y1, z2}},
        {{x1, y2, z1}, {x1, y2, z2}, {x2, y2, z2}, {x2, y2, z1}},
    };
    // Entry f belongs to faces[f], so the two tables must keep the same order. Each face writes
    // its own four vertices, 24 for the box, which lets every corner carry the flat normal of its
    // face.
    const Vector3 normals[6] = {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
    for (int f = 0; f < 6; f++)
        ObjFace2(scene, faces[f], 4, normals[f], colour);
}

void ObjPoint(ObjScene &scene, double size, Vector3 p, Colour colour)
{
    use_material(scene, colour);
    const Vector3 zero{0, 0, 0};
    if (size <= 0) {
        // The vertex is written while the arguments are evaluated, so its lines come before the
        // point element that refers to it.
        std::fprintf(scene.obj, "p %d\n", ObjVertex(scene, p, zero));
        return;
    }
    const int c1 = ObjVertex(scene, p, zero);
    const int c2 = ObjVertex(scene, VectorAdd(p, Vector3{size, 0, 0}), zero);
    const int c3 = ObjVertex(scene, VectorAdd(p, Vector3{0, size, 0}), zero);
    const int c4 = ObjVertex(scene, VectorAdd(p, Vector3{0, 0, size}), zero);
    // Three right triangles share p and lie in the xy, yz and zx planes through it; the side
    // facing away from p stays open.
    write_corner_face(scene.obj, c1, c2, c3);
    write_corner_face(scene.obj, c1, c3, c4);
    write_corner_face(scene.obj, c1, c4, c2);
}

// Draws the segment as a triangle without area, whose third corner is the midpoint.
void ObjLine(ObjScene &scene, Vector3 p1, Vector3 p2, Colour colour)
{
    use_material(scene, colour);
    const Vector3 zero{0, 0, 0};
    const Vector3 middle{(p1.x + p2.x) / 2, (p1.y + p2.y) / 2, (p1.z + p2.z) / 2};
    const int c1 = ObjVertex(scene, p1, zero);
    const int c2 = ObjVertex(scene, p2, zero);
    const int c3 = ObjVertex(scene, middle, zero);
    write_corner_face(scene.obj, c1, c3, c2);
}

void ObjGroup(FILE *obj, const char *name)
{
    std::fprintf(obj, "g %s\n", name);
}

// The number returned matches the file's own numbering only if the scene's vertices all come from
// this function, since OBJ counts every vertex line together. Unlike ObjVertex, it brings the
// normal to unit length first, on its own copy.
int ObjuvVertex(ObjScene &scene, float u, float v, Vector3 p, Vector3 n)
{
    if (scene.obj == nullptr) {
        scene.nv_uv = 0;
        return 0;
    }
    Normalise(&n);
    std::fprintf(scene.obj, "v %lf %lf %lf\n", p.x, p.y, p.z);
    std::fprintf(scene.obj, "vn %lf %lf %lf\n", n.x, n.y, n.z);
    std::fprintf(scene.obj, "vt %lf %lf\n", static_cast<double>(u), static_cast<double>(v));
    return ++scene.nv_uv;
}

// Each vertex writes one position, one texture coordinate and one normal, so a single number
// serves for all three parts of a corner. The corners are listed in reverse, and the face takes
// whatever material is current.
void ObjuvTri(ObjScene &scene, const Vector3 *points, const Vector3 *normals, const float *u, const float *v)
{
    int corner[3];
    for (int k = 0; k < 3; k++)
        corner[k] = ObjuvVertex(scene, u[k], v[k], points[k], normals[k]);
    std::fprintf(scene.obj, "f %d/%d/%d %d/%d/%d %d/%d/%d\n", corner[0], corner[0], corner[0], corner[2], corner[2],
                 corner[2], corner[1], corner[1], corner[1]);
}

} // namespace eqtexture
