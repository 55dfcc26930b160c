// What the shading pass makes of each sub-sample's winner: colours from
// mesh textures (glTF embedded, OBJ beside the file) and vertex colours,
// normals, ids; texture references that must stay in the mesh's folder;
// and -views against separate runs of the program, byte for byte.
#include "tests/eqdepth/eqdepth_test_util.h"
#include "tests/support/mesh_files.h"

#include "eqdepth/raycore.h"
#include "eqdepth/render.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace eqdepth_test;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Reads the model file as the program does (the placement deferred),
// places it for params' camera, renders with the winners and shades.
void render_file(const std::string &model)
{
    ClearScene(state);
    state.defer_placement = true;
    FILE *f = std::fopen(model.c_str(), "r");
    ASSERT_NE(f, nullptr);
    const int read = ReadModel(state, f, FolderOf(model));
    std::fclose(f);
    state.defer_placement = false;
    ASSERT_EQ(read, DEPTH_OK);
    ASSERT_TRUE(KeepWorld(state));
    PlaceScene(state, PlacementOf(params));
    ASSERT_EQ(SetupRender(state), DEPTH_OK);
    std::vector<int> winners;
    ASSERT_EQ(RenderScene(state, &winners), DEPTH_OK);
    ASSERT_EQ(ShadeScene(state, winners), DEPTH_OK);
}

void fresh_params(int width, int antialias)
{
    InitParams(state);
    params.width = width;
    params.height = width / 2;
    params.antialias = antialias;
}

// The pixel (a = 1) whose ray is nearest the direction to p, seen from the
// origin.
std::pair<int, int> pixel_towards(double x, double y, double z)
{
    const double lon = std::atan2(x, y), lat = std::atan2(z, std::sqrt(x * x + y * y));
    const int i = static_cast<int>(std::lround((lon + PI) * params.width / TWO_PI)) % params.width;
    const int j = static_cast<int>(std::lround((lat + HALF_PI) * params.height / PI));
    return {i, j};
}

// A 4 x 4 PNG of 2 x 2 blocks: red top left, green top right, blue bottom
// left, white bottom right (as the image is seen).
const BitmapPixel RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255}, BLUE{0, 0, 255, 255}, WHITE{255, 255, 255, 255};
std::string checker_png()
{
    std::vector<BitmapPixel> bitmap(16);
    for (int r = 0; r < 4; r++) // bitmap row 0 is the bottom
        for (int c = 0; c < 4; c++)
            bitmap[static_cast<std::size_t>(r) * 4 + c] = r >= 2 ? (c < 2 ? RED : GREEN) : (c < 2 ? BLUE : WHITE);
    FILE *f = std::tmpfile();
    PNG_Write(f, bitmap.data(), 4, 4, 0);
    std::string bytes(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(&bytes[0], 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// A cube of side 4 round the origin as quads (a, b, c, d: bottom left,
// bottom right, top right, top left as seen from inside), the front face
// (y = +2) first.
struct Quad {
    meshfiles::Corner c[4];
};
const std::vector<Quad> CUBE = {
    {{{-2, 2, -2}, {2, 2, -2}, {2, 2, 2}, {-2, 2, 2}}},     // ahead (+y)
    {{{2, 2, -2}, {2, -2, -2}, {2, -2, 2}, {2, 2, 2}}},     // right (+x)
    {{{2, -2, -2}, {-2, -2, -2}, {-2, -2, 2}, {2, -2, 2}}}, // behind
    {{{-2, -2, -2}, {-2, 2, -2}, {-2, 2, 2}, {-2, -2, 2}}}, // left
    {{{-2, 2, 2}, {2, 2, 2}, {2, -2, 2}, {-2, -2, 2}}},     // top
    {{{-2, -2, -2}, {2, -2, -2}, {2, 2, -2}, {-2, 2, -2}}}, // bottom
};

// The cube as OBJ with texture coordinates (0,0) (1,0) (1,1) (0,1) at the
// corners a..d: OBJ's v runs up the image, so each face shows it upright.
std::string cube_obj(const std::string &mtl)
{
    std::string text = "mtllib " + mtl + "\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    for (const Quad &q : CUBE)
        for (const meshfiles::Corner &c : q.c)
            text += "v " + meshfiles::text_corner(c) + "\n";
    text += "usemtl checker\n";
    for (int f = 0; f < 6; f++) {
        text += "f";
        for (int k = 1; k <= 4; k++)
            text += " " + std::to_string(4 * f + k) + "/" + std::to_string(k);
        text += "\n";
    }
    return text;
}

// How cube_gltf makes its material.
struct GltfTexture {
    int wrap = 33071;                   // the sampler's wrapS and wrapT
    std::string uri;                    // the image's file beside the glTF; empty: embedded as a data URI
    std::string factor = "[1,1,1,1]";   // baseColorFactor
    float scale = 1;                    // texture coordinates run from 0 to scale across a face
};

// The cube as glTF with the texture embedded as a data URI (or its file
// named): glTF's v runs down the image, so the corners a..d take (0,1)
// (1,1) (1,0) (0,0), times the scale.
std::string cube_gltf(const std::string &png, const GltfTexture &texture = GltfTexture{})
{
    std::string buffer;
    const float s = texture.scale;
    const float uv[4][2] = {{0, s}, {s, s}, {s, 0}, {0, 0}};
    for (const Quad &q : CUBE)
        for (const meshfiles::Corner &c : q.c)
            meshfiles::put_corner(buffer, c);
    const std::size_t positions = buffer.size();
    for (int f = 0; f < 6; f++)
        for (const auto &t : uv) {
            meshfiles::put_float(buffer, t[0]);
            meshfiles::put_float(buffer, t[1]);
        }
    const std::size_t uvs = buffer.size() - positions;
    for (std::uint32_t f = 0; f < 6; f++)
        for (std::uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u})
            meshfiles::put_u32(buffer, 4 * f + k);
    const std::size_t indices = buffer.size() - positions - uvs;
    const std::string w = std::to_string(texture.wrap);
    const std::string image = texture.uri.empty() ? "data:image/png;base64," + meshfiles::base64(png) : texture.uri;
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
           "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"TEXCOORD_0\":1},\"indices\":2,"
           "\"material\":0}]}],"
           "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
           "\"baseColorFactor\":" +
           texture.factor +
           "}}],"
           "\"textures\":[{\"source\":0,\"sampler\":0}],\"samplers\":[{\"wrapS\":" +
           w + ",\"wrapT\":" + w +
           "}],"
           "\"images\":[{\"uri\":\"" +
           image +
           "\"}],"
           "\"buffers\":[{\"byteLength\":" +
           std::to_string(buffer.size()) + ",\"uri\":\"data:application/octet-stream;base64," +
           meshfiles::base64(buffer) +
           "\"}],"
           "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":" +
           std::to_string(positions) + "},{\"buffer\":0,\"byteOffset\":" + std::to_string(positions) +
           ",\"byteLength\":" + std::to_string(uvs) + "},{\"buffer\":0,\"byteOffset\":" +
           std::to_string(positions + uvs) + ",\"byteLength\":" + std::to_string(indices) +
           "}],"
           "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":24,\"type\":\"VEC3\","
           "\"min\":[-2,-2,-2],\"max\":[2,2,2]},"
           "{\"bufferView\":1,\"componentType\":5126,\"count\":24,\"type\":\"VEC2\"},"
           "{\"bufferView\":2,\"componentType\":5125,\"count\":36,\"type\":\"SCALAR\"}]}";
}

// The channels of an EXR file as 32-bit words, interleaved, top row first
// (OpenEXR's own reader); the file must be 64 x 32.
void read_exr(const std::string &name, const std::vector<std::string> &channels, Imf::PixelType type,
              std::vector<std::uint32_t> &out)
{
    Imf::InputFile file(name.c_str());
    const Imath::Box2i box = file.header().dataWindow();
    const int w = box.max.x - box.min.x + 1, h = box.max.y - box.min.y + 1;
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    const std::size_t n = channels.size();
    out.assign(static_cast<std::size_t>(w) * h * n, 0);
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < n; c++)
        frame.insert(channels[c], Imf::Slice(type, reinterpret_cast<char *>(out.data() + c), 4 * n, 4 * n * w));
    file.setFrameBuffer(frame);
    file.readPixels(box.min.y, box.max.y);
}

void expect_colour(BitmapPixel p, BitmapPixel want, const std::string &where)
{
    SCOPED_TRACE(where);
    EXPECT_NEAR(p.red, want.red, 1);
    EXPECT_NEAR(p.green, want.green, 1);
    EXPECT_NEAR(p.blue, want.blue, 1);
}

// The four quarters of the front face show the four blocks.
void expect_upright_checker()
{
    const struct {
        double x, z;
        BitmapPixel colour;
        const char *name;
    } quarters[] = {{-1, 1, RED, "top left"},
                    {1, 1, GREEN, "top right"},
                    {-1, -1, BLUE, "bottom left"},
                    {1, -1, WHITE, "bottom right"}};
    for (const auto &q : quarters) {
        const auto [i, j] = pixel_towards(q.x, 2, q.z);
        expect_colour(pixel_at(i, j), q.colour, q.name);
    }
}

} // namespace

// A checker texture on a cube round the camera, from an OBJ with map_Kd
// beside it and from a glTF with the image embedded: the same colours in
// the same directions, at every thread count and at -a 2.
TEST(Surfaces, TexturedCubeShowsItsCheckerUpright)
{
    TempDir dir;
    write_file(dir.file("checker.png"), checker_png());
    write_file(dir.file("cube.mtl"), "newmtl checker\nKd 0.3 0.3 0.3\nmap_Kd checker.png\n");
    write_file(dir.file("cube.obj"), cube_obj("cube.mtl"));
    write_file(dir.file("cube.gltf"), cube_gltf(checker_png()));
    GltfTexture beside;
    beside.uri = "checker.png";
    write_file(dir.file("beside.gltf"), cube_gltf("", beside));
    for (const char *mesh : {"cube.obj", "cube.gltf", "beside.gltf"}) {
        SCOPED_TRACE(mesh);
        write_file(dir.file("m.model"), std::string("mesh ") + mesh + "\n");
        fresh_params(256, 1);
        render_file(dir.file("m.model"));
        ASSERT_TRUE(HasSurfaceColours(state));
        expect_upright_checker();
        const std::vector<BitmapPixel> one(image8.get(), image8.get() + 256 * 128);
        params.threads = 3;
        render_file(dir.file("m.model"));
        EXPECT_EQ(std::memcmp(one.data(), image8.get(), one.size() * sizeof(BitmapPixel)), 0);
        // Four sub-samples, still inside the blocks.
        fresh_params(256, 2);
        render_file(dir.file("m.model"));
        expect_upright_checker();
    }
    // glTF's baseColorFactor multiplies the texture's samples.
    GltfTexture factor;
    factor.factor = "[0.5,1,0.25,1]";
    write_file(dir.file("factor.gltf"), cube_gltf(checker_png(), factor));
    write_file(dir.file("m.model"), "mesh factor.gltf\n");
    fresh_params(256, 1);
    render_file(dir.file("m.model"));
    const auto [ri, rj] = pixel_towards(-1, 2, 1);
    expect_colour(pixel_at(ri, rj), BitmapPixel{127, 0, 0, 255}, "red block, factor");
    const auto [wi, wj] = pixel_towards(1, 2, -1);
    expect_colour(pixel_at(wi, wj), BitmapPixel{127, 255, 63, 255}, "white block, factor");
    // -colour flat: the material's diffuse colour, Kd.
    write_file(dir.file("m.model"), "mesh cube.obj -colour flat\n");
    fresh_params(64, 1);
    render_file(dir.file("m.model"));
    EXPECT_FALSE(HasSurfaceColours(state));
    const BitmapPixel kd = pixel_at(32, 16);
    EXPECT_EQ(kd.red, 76);
    EXPECT_EQ(kd.green, 76);
    EXPECT_EQ(kd.blue, 76);
}

// Bilinear filtering: between the blocks' texel centres the colour blends
// (a repeating sampler wraps the blend round the edges too). Beyond the
// texture's edge each sampler wrap mode continues it in its own way: with
// coordinates running to 2 across the front face, its right half shows the
// texture again (repeat), mirrored (mirrored repeat), or its last column
// (clamp to edge).
TEST(Surfaces, TextureIsFilteredBilinearlyAndWrapped)
{
    TempDir dir;
    const struct {
        int wrap;
        bool blends_at_edge;
        BitmapPixel quarter, three_quarters; // top row at u = 1.25 and u = 1.75
    } cases[] = {
        {33071, false, GREEN, GREEN}, // clamp to edge
        {10497, true, RED, GREEN},    // repeat
        {33648, false, GREEN, RED},   // mirrored repeat
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wrap);
        GltfTexture texture;
        texture.wrap = c.wrap;
        write_file(dir.file("cube.gltf"), cube_gltf(checker_png(), texture));
        write_file(dir.file("m.model"), "mesh cube.gltf\n");
        fresh_params(512, 1);
        render_file(dir.file("m.model"));
        // On the face's vertical middle line, the top half blends red and
        // green half and half; near the left edge a repeating texture
        // blends in the right-hand block, the others do not.
        const auto [i, j] = pixel_towards(0, 2, 1);
        const BitmapPixel middle = pixel_at(i, j);
        EXPECT_NEAR(middle.red, 127, 4);
        EXPECT_NEAR(middle.green, 127, 4);
        const auto [ei, ej] = pixel_towards(-1.99, 2, 1);
        const BitmapPixel edge = pixel_at(ei, ej);
        if (!c.blends_at_edge) {
            expect_colour(edge, RED, "edge");
        } else {
            EXPECT_GT(edge.green, 100);
            EXPECT_GT(edge.red, 100);
        }
        texture.scale = 2;
        write_file(dir.file("cube.gltf"), cube_gltf(checker_png(), texture));
        render_file(dir.file("m.model"));
        // x = 0.5 and 1.5 on the face are u = 1.25 and 1.75; z = 1.5 is
        // v = 0.25, the top row of blocks.
        const auto [qi, qj] = pixel_towards(0.5, 2, 1.5);
        expect_colour(pixel_at(qi, qj), c.quarter, "u = 1.25");
        const auto [ti, tj] = pixel_towards(1.5, 2, 1.5);
        expect_colour(pixel_at(ti, tj), c.three_quarters, "u = 1.75");
    }
}

// Vertex colours across a quad ahead: red on the left, blue on the right,
// interpolated with the hit's barycentric coordinates; the line's -c wins.
TEST(Surfaces, VertexColouredPlyIsInterpolated)
{
    TempDir dir;
    write_file(dir.file("wall.ply"), "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                                     "property float z\nproperty uchar red\nproperty uchar green\n"
                                     "property uchar blue\nelement face 2\nproperty list uchar int vertex_indices\n"
                                     "end_header\n-2 2 -2 255 0 0\n2 2 -2 0 0 255\n2 2 2 0 0 255\n-2 2 2 255 0 0\n"
                                     "3 0 1 2\n3 0 2 3\n");
    write_file(dir.file("m.model"), "mesh wall.ply\n");
    fresh_params(256, 1);
    render_file(dir.file("m.model"));
    int checked = 0;
    for (int i = 0; i < 256; i++) {
        const Vector3 d = pixel_direction(i, 64, 256, 128);
        if (!(d.y > 0) || std::fabs(2 * d.x / d.y) > 1.9)
            continue;
        const double x = 2 * d.x / d.y;
        const BitmapPixel p = pixel_at(i, 64);
        SCOPED_TRACE(i);
        EXPECT_NEAR(p.red, 255 * (2 - x) / 4, 1.01);
        EXPECT_NEAR(p.blue, 255 * (2 + x) / 4, 1.01);
        EXPECT_EQ(p.green, 0);
        checked++;
    }
    EXPECT_GT(checked, 50);
    write_file(dir.file("m.model"), "mesh wall.ply -c 0 1 0\n");
    render_file(dir.file("m.model"));
    EXPECT_FALSE(HasSurfaceColours(state));
    EXPECT_EQ(pixel_at(128, 64).green, 255);
    EXPECT_EQ(pixel_at(128, 64).red, 0);
}

// Inside a box room, seen from off centre with pan, tilt and roll: every
// normal is exactly an axis normal of the face the pixel's ray meets (found
// from its depth in the scene frame), facing into the room.
TEST(Surfaces, NormalsOfABoxRoomAreItsAxisNormals)
{
    TempDir dir;
    write_file(dir.file("room.model"), "cuboid -sx 8 -sy 10 -sz 3\n");
    fresh_params(128, 1);
    params.normals = 1;
    params.camera = Vector3{0.5, 0.3, 0.2};
    params.pan = 30 * DEG_TO_RAD;
    params.tilt = 10 * DEG_TO_RAD;
    params.roll = -5 * DEG_TO_RAD;
    render_file(dir.file("room.model"));
    ASSERT_EQ(state.normalmap.size(), 3u * 128 * 64);
    const double half[3] = {4, 5, 1.5};
    int checked = 0;
    for (int j = 0; j < 64; j++)
        for (int i = 0; i < 128; i++) {
            const std::size_t q = static_cast<std::size_t>(j) * 128 + i;
            const float *n = &state.normalmap[3 * q];
            // The scene-frame hit point: undo roll, tilt and pan.
            const Vector3 d = pixel_direction(i, j, 128, 64);
            const double t = depth_at(i, j);
            Vector3 p{t * d.x, t * d.y, t * d.z};
            p = RotateY(p, -params.roll);
            p = RotateX(p, -params.tilt);
            const double cp = std::cos(params.pan), sp = std::sin(params.pan);
            const double w[3] = {p.x * cp + p.y * sp + params.camera.x, -p.x * sp + p.y * cp + params.camera.y,
                                 p.z + params.camera.z};
            int face = -1, at_bound = 0;
            for (int k = 0; k < 3; k++)
                if (std::fabs(std::fabs(w[k]) - half[k]) < 1e-3) {
                    face = k;
                    at_bound++;
                }
            if (at_bound != 1)
                continue; // an edge or a corner of the room
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(n[k], k == face ? (w[k] > 0 ? -1.0f : 1.0f) : 0.0f);
            checked++;
        }
    EXPECT_GT(checked, 7000);
}

// -smooth: a file's vertex normals, interpolated, turned with the line's
// transforms (a non-uniform scale keeps them perpendicular to the surface).
TEST(Surfaces, SmoothNormalsFollowTheLinesTransforms)
{
    TempDir dir;
    // A wall ahead whose vertex normals all lean 45 degrees to the left in
    // the file: (-1, -1, 0) / sqrt 2 (facing the camera at y < 2).
    write_file(dir.file("wall.obj"), "v -2 2 -2\nv 2 2 -2\nv 2 2 2\nv -2 2 2\nvn -1 -1 0\n"
                                     "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n");
    write_file(dir.file("m.model"), "mesh wall.obj -sx 2\n");
    fresh_params(128, 1);
    params.normals = 1;
    render_file(dir.file("m.model"));
    const std::size_t ahead = (static_cast<std::size_t>(32) * 128 + 64) * 3;
    EXPECT_EQ(state.normalmap[ahead], 0.0f);
    EXPECT_EQ(state.normalmap[ahead + 1], -1.0f);
    params.smooth = 1;
    render_file(dir.file("m.model"));
    // x scaled by 2: the normal's x component halves (inverse transpose),
    // (-0.5, -1, 0) normalised.
    EXPECT_NEAR(state.normalmap[ahead], -0.5 / std::sqrt(1.25), 1e-6);
    EXPECT_NEAR(state.normalmap[ahead + 1], -1 / std::sqrt(1.25), 1e-6);
    EXPECT_NEAR(state.normalmap[ahead + 2], 0, 1e-6);
}

// The shading pass forms each pixel from the winners exactly as the render
// forms it: forced to recompute the colours of a flat-coloured scene, it
// gives the render's bytes, at one and at several sub-samples; and both ray
// kernels record the same winners.
TEST(Surfaces, WinnersGiveTheRendersOwnColours)
{
    const std::string model = "sphere -ty 5 -sx 2\ncuboid -tx -3 -ty 2 -rz 20\ncone -tz -3 -sx 3 -sy 3\n"
                              "plane -sx 40 -sy 40 -tz -4\n";
    for (int a : {1, 3}) {
        SCOPED_TRACE(a);
        fresh_params(200, a);
        ASSERT_EQ(load_model(model), DEPTH_OK);
        SortScene(state);
        ASSERT_EQ(SetupRender(state), DEPTH_OK);
        std::vector<int> winners;
        ASSERT_EQ(RenderScene(state, &winners), DEPTH_OK);
        const std::vector<BitmapPixel> rendered(image8.get(), image8.get() + 200 * 100);
        for (SurfaceGroup &g : state.surfaces.groups)
            g.surface_colour = true; // no attributes: each hit adds its flat colour
        ASSERT_TRUE(HasSurfaceColours(state));
        Erase_Bitmap(image8.get(), 200, 100, BitmapPixel{0, 0, 0, 255});
        ASSERT_EQ(ShadeScene(state, winners), DEPTH_OK);
        EXPECT_EQ(std::memcmp(rendered.data(), image8.get(), rendered.size() * sizeof(BitmapPixel)), 0);
        int hits = 0;
        for (int w : winners)
            hits += w >= 0;
        EXPECT_GT(hits, 0);
        EXPECT_LT(hits, static_cast<int>(winners.size()));
        if (RayKernelAvailable(RayKernel::Avx2)) {
            std::vector<BitmapPixel> colour(200 * 100);
            std::vector<float> depth(200 * 100, NO_HIT_DEPTH);
            std::vector<int> scalar(winners.size(), -2);
            ASSERT_EQ(RenderTrianglesWith(RayKernel::Scalar, state.geometry.data(), state.triangle_count(), 200, 100, a,
                                          2, colour.data(), depth.data(), nullptr, PREPARED_TABLE_LIMIT, scalar.data()),
                      DEPTH_OK);
            EXPECT_EQ(scalar, winners);
        }
    }
}

// Ids: each model line that builds something is one id, a mesh line one id
// for all its pieces; the program writes them as a 16-bit PNG (read by
// Pillow) and lists them in the text file.
TEST(Surfaces, IdsOfTwoMeshesAndAPrimitive)
{
    TempDir dir;
    std::string obj;
    for (const Quad &q : CUBE)
        for (const meshfiles::Corner &c : q.c)
            obj += "v " + meshfiles::text_float(c.x / 4) + " " + meshfiles::text_float(c.y / 4) + " " +
                   meshfiles::text_float(c.z / 4) + "\n";
    for (int f = 0; f < 6; f++)
        obj += "f " + std::to_string(4 * f + 1) + " " + std::to_string(4 * f + 2) + " " + std::to_string(4 * f + 3) +
               " " + std::to_string(4 * f + 4) + "\n";
    write_file(dir.file("box.obj"), obj);
    write_file(dir.file("m.model"), "# ids\nplane -sx 50 -sy 50 -tz -2 -c 0.5 0.5 0.5\n\nmesh box.obj -ty 4\n"
                                    "mesh box.obj -tx 4\n");
    const RunResult r = run_eqdepth({"-w", "64", "-ids", "-f", "out", "m.model"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out_id.txt")), "1 2 plane\n2 4 mesh box.obj\n3 5 mesh box.obj\n");
    const RunResult png = testsupport::run(
        {testsupport::python_with_pillow(), "-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
         "print(im.mode, im.size[0], im.size[1])\nprint(' '.join(str(v) for v in im.getdata()))\n",
         dir.file("out_id.png")});
    ASSERT_EQ(png.status, 0) << png.err;
    std::istringstream in(png.out);
    std::string mode;
    int w = 0, h = 0;
    in >> mode >> w >> h;
    EXPECT_EQ(mode.rfind("I", 0), 0u) << mode;
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 32);
    std::vector<long> id(64 * 32);
    for (long &v : id)
        in >> v;
    // File rows from the top: ahead (longitude 0, column 32) at the horizon
    // is the box at y = 4, the right (column 48) the box at x = 4, straight
    // down the floor, straight up nothing.
    EXPECT_EQ(id[16 * 64 + 32], 2);
    EXPECT_EQ(id[16 * 64 + 48], 3);
    EXPECT_EQ(id[31 * 64 + 10], 1);
    EXPECT_EQ(id[0 * 64 + 10], 0);
}

// Texture references that would lead out of the mesh's folder (absolute,
// "..", a symbolic link) are refused, a missing one reported; the mesh
// shows its base colour and the run succeeds.
TEST(Surfaces, TexturePathsStayInTheMeshFolder)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("meshes").c_str(), 0755), 0);
    write_file(dir.file("outside.png"), checker_png());
    write_file(dir.file("meshes/inside.png"), checker_png());
    ASSERT_EQ(::symlink("../outside.png", dir.file("meshes/link.png").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("meshes/pipe.png").c_str(), 0644), 0); // opening it to read would wait for ever
    const struct {
        std::string reference;
        std::string message;
    } cases[] = {
        {"../outside.png", "is refused: it lies outside the mesh file's folder"},
        {dir.file("meshes/inside.png"), "is refused: absolute paths are refused"},
        {"link.png", "is refused: it lies outside the mesh file's folder"},
        {"missing.png", "cannot be read: No such file or directory"},
        {"pipe.png", "is refused: not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reference);
        write_file(dir.file("meshes/cube.mtl"), "newmtl checker\nKd 0.2 0.6 1\nmap_Kd " + c.reference + "\n");
        write_file(dir.file("meshes/cube.obj"), cube_obj("cube.mtl"));
        write_file(dir.file("m.model"), "mesh meshes/cube.obj\n");
        const RunResult r = run_eqdepth({"-w", "64", "-f", "out", "m.model"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("texture \"" + c.reference + "\" " + c.message), std::string::npos) << r.err;
        fresh_params(64, 1);
        render_file(dir.file("m.model"));
        EXPECT_FALSE(HasSurfaceColours(state));
        const BitmapPixel p = pixel_at(32, 16);
        EXPECT_EQ(p.red, 51);
        EXPECT_EQ(p.green, 153);
        EXPECT_EQ(p.blue, 255);
    }
    // The same file inside the folder is read.
    write_file(dir.file("meshes/cube.mtl"), "newmtl checker\nKd 0.2 0.6 1\nmap_Kd inside.png\n");
    const RunResult r = run_eqdepth({"-w", "64", "-f", "out", "m.model"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("texture"), std::string::npos) << r.err;
}

// Many views from one load write, view by view, the files of separate runs
// with -o, -z, -tilt, -roll and -f, byte for byte (at another thread
// count); a bad line is reported with its number and skipped, and the run
// fails.
TEST(Surfaces, ViewsFileEqualsSeparateRuns)
{
    TempDir dir;
    write_file(dir.file("checker.png"), checker_png());
    write_file(dir.file("cube.mtl"), "newmtl checker\nKd 1 1 1\nmap_Kd checker.png\n");
    write_file(dir.file("cube.obj"), cube_obj("cube.mtl"));
    write_file(dir.file("m.model"), "mesh cube.obj -sx 3 -sy 3\nsphere -tx 1 -ty 2 -sz 0.5 -c 1 0.5 0\n"
                                    "cuboid -tx -2 -ty -1 -tz -1 -c 0 0.5 1\n");
    write_file(dir.file("views.txt"), "# name x y z pan tilt roll\nfront 0 0 0\n\nturned 0.5 -0.25 0.3 40\n"
                                      "bad 1 2 x\nleaning -0.5 0.5 -0.5 -120 15 -8\n");
    const std::vector<std::string> options = {"-w", "96", "-a", "2", "-m", "mm", "-normals", "-ids"};
    std::vector<std::string> args = options;
    // The camera options of the command line are not used with -views.
    for (const char *a : {"-j", "3", "-o", "9", "9", "9", "-views", "views.txt", "m.model"})
        args.push_back(a);
    const RunResult r = run_eqdepth(args, dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Warning: with -views each view gives its camera and name"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of 4 views failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Views file \"views.txt\", line 5: \"x\" is not a finite number; skipped"),
              std::string::npos)
        << r.err;
    const struct {
        const char *name;
        std::vector<std::string> placement;
    } views[] = {{"front", {}},
                 {"turned", {"-o", "0.5", "-0.25", "0.3", "-z", "40"}},
                 {"leaning", {"-o", "-0.5", "0.5", "-0.5", "-z", "-120", "-tilt", "15", "-roll", "-8"}}};
    ASSERT_EQ(::mkdir(dir.file("single").c_str(), 0755), 0);
    for (const auto &v : views) {
        SCOPED_TRACE(v.name);
        std::vector<std::string> single = options;
        single.insert(single.end(), v.placement.begin(), v.placement.end());
        for (const std::string &a : {std::string("-j"), std::string("1"), std::string("-f"),
                                     std::string("single/") + v.name, std::string("m.model")})
            single.push_back(a);
        const RunResult s = run_eqdepth(single, dir.path());
        ASSERT_EQ(s.status, 0) << s.err;
        for (const char *ext : {".jpg", ".tif", "_depth.exr", "_depth.png", "_normal.exr", "_id.png", "_id.txt"}) {
            SCOPED_TRACE(ext);
            const std::string many = read_file(dir.file(std::string(v.name) + ext));
            EXPECT_FALSE(many.empty());
            EXPECT_TRUE(many == read_file(dir.file("single/" + std::string(v.name) + ext)));
        }
    }
    EXPECT_FALSE(file_exists(dir.file("bad.jpg")));
}

// The normal map and the id map as files: OpenEXR reads R, G, B back as
// the buffer's rows top first, and more ids than a 16-bit PNG holds go to
// a 32-bit EXR channel.
TEST(Surfaces, NormalAndIdFilesReadBack)
{
    TempDir dir;
    write_file(dir.file("room.model"), "cuboid -sx 8 -sy 10 -sz 3\nsphere -ty 2 -c 1 0 0\n");
    fresh_params(64, 1);
    params.normals = 1;
    params.ids = 1;
    render_file(dir.file("room.model"));
    ASSERT_EQ(SaveNormalsAndIds(state, dir.file("n").c_str()), DEPTH_OK);
    EXPECT_EQ(read_file(dir.file("n_id.txt")), "1 1 cuboid\n2 2 sphere\n");
    EXPECT_FALSE(file_exists(dir.file("n_id.exr")));
    std::vector<std::uint32_t> rgb;
    read_exr(dir.file("n_normal.exr"), {"R", "G", "B"}, Imf::FLOAT, rgb);
    ASSERT_EQ(rgb.size(), 3u * 64 * 32);
    for (int r = 0; r < 32; r++)
        EXPECT_EQ(std::memcmp(rgb.data() + static_cast<std::size_t>(r) * 64 * 3,
                              state.normalmap.data() + static_cast<std::size_t>(31 - r) * 64 * 3, 64 * 3 * 4),
                  0)
            << r;
    // The sphere ahead, the room elsewhere.
    EXPECT_EQ(state.idmap[16 * 64 + 32], 2u);
    EXPECT_EQ(state.idmap[0], 1u);
    state.surfaces.lines.resize(70000, "0 x");
    state.idmap[5] = 69999;
    ASSERT_EQ(SaveNormalsAndIds(state, dir.file("big").c_str()), DEPTH_OK);
    EXPECT_FALSE(file_exists(dir.file("big_id.png")));
    std::vector<std::uint32_t> ids;
    read_exr(dir.file("big_id.exr"), {"ID"}, Imf::UINT, ids);
    for (int r = 0; r < 32; r++)
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(ids[static_cast<std::size_t>(r) * 64 + i], state.idmap[static_cast<std::size_t>(31 - r) * 64 + i]);
}

// Where a pixel's centre sample hits nothing its normal is +0, bit for
// bit (not -0, nor left over from a hit), in the buffer and in the file;
// where it hits, a unit vector.
TEST(Surfaces, NormalOfAPixelThatHitsNothingIsPositiveZero)
{
    TempDir dir;
    write_file(dir.file("ball.model"), "sphere -ty 3\nquad -2 -1 -1 2 -1 -1 2 -1 1 -2 -1 1\n");
    fresh_params(64, 1);
    params.normals = 1;
    render_file(dir.file("ball.model"));
    ASSERT_EQ(SaveNormalsAndIds(state, dir.file("n").c_str()), DEPTH_OK);
    std::vector<std::uint32_t> file;
    read_exr(dir.file("n_normal.exr"), {"R", "G", "B"}, Imf::FLOAT, file);
    ASSERT_EQ(file.size(), 3u * 64 * 32);
    int misses = 0, hits = 0;
    for (int j = 0; j < 32; j++)
        for (int i = 0; i < 64; i++) {
            const std::size_t q = static_cast<std::size_t>(j) * 64 + static_cast<std::size_t>(i);
            const std::uint32_t *bits = file.data() + 3 * ((31 - static_cast<std::size_t>(j)) * 64 + i);
            const float *n = state.normalmap.data() + 3 * q;
            SCOPED_TRACE(std::to_string(i) + ", " + std::to_string(j));
            if (state.depthmap[q] > 1e31f) {
                std::uint32_t buffer_bits[3];
                std::memcpy(buffer_bits, n, sizeof buffer_bits);
                EXPECT_EQ(buffer_bits[0] | buffer_bits[1] | buffer_bits[2], 0u);
                EXPECT_EQ(bits[0] | bits[1] | bits[2], 0u);
                misses++;
            } else {
                EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-6);
                hits++;
            }
        }
    EXPECT_GT(misses, 1000);
    EXPECT_GT(hits, 50);
}
