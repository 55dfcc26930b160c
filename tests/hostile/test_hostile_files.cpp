// Files made by an adversary, each from a few bytes to a few megabytes,
// generated here, given to the programs as processes: mesh files whose
// references lead out of their folder or to pipes, that nest deep enough to
// exhaust a stack or contain themselves, or declare more elements than
// memory holds; mesh formats outside the allowed list. Each ends with status
// -1 and a message naming what was refused, in bounded time (the runs go
// through timeout(1)).
#include "tests/support/mesh_files.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr int failed = 255; // exit status -1 as the shell sees it

// Runs exe with the environment settings given (NAME=value), stopped after
// 120 seconds (timeout's status 124 then fails the test).
RunResult run_limited(const char *exe, const std::vector<std::string> &env, std::vector<std::string> args,
                      const std::string &cwd)
{
    std::vector<std::string> argv = {"timeout", "120", "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd);
}

void expect_clean_failure(const RunResult &r, const std::string &message)
{
    EXPECT_EQ(r.status, failed) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

const char TRIANGLE_BASE64[] = "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA";

// A glTF whose scene is a chain of nodes, each the only child of the one
// before, the last holding one triangle; the buffer's uri as given.
std::string gltf_chain(int nodes, const std::string &uri)
{
    std::string list;
    for (int i = 0; i + 1 < nodes; i++)
        list += "{\"children\":[" + std::to_string(i + 1) + "]},";
    list += "{\"mesh\":0}";
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[" + list +
           "],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
           "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\","
           "\"min\":[0,0,0],\"max\":[1,1,0]}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],"
           "\"buffers\":[{\"byteLength\":36,\"uri\":\"" +
           uri + "\"}]}\n";
}

std::string embedded()
{
    return std::string("data:application/octet-stream;base64,") + TRIANGLE_BASE64;
}

// A binary glTF: the JSON of a glTF file, its buffer's uri taken out, and
// bin as the binary chunk that buffer then names.
std::string glb_of(std::string json, std::string bin)
{
    const std::size_t uri = json.find(",\"uri\":\"");
    if (uri != std::string::npos)
        json.erase(uri, json.find('"', uri + 8) + 1 - uri);
    return meshfiles::glb(json, bin);
}

// COLLADA nodes inside each other, depth levels deep.
std::string collada_nest(int depth)
{
    std::string s = "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
                    "version=\"1.4.1\"><library_visual_scenes><visual_scene id=\"s\">";
    for (int i = 0; i < depth; i++)
        s += "<node>";
    for (int i = 0; i < depth; i++)
        s += "</node>";
    return s + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene>"
               "</COLLADA>\n";
}

const char OBJ_TRIANGLE[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

const char COLLADA_HEAD[] = "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
                            "version=\"1.4.1\">";
const char COLLADA_SCENE[] = "<library_visual_scenes><visual_scene id=\"s\"><node><instance_node url=\"#a\"/></node>"
                             "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/>"
                             "</scene></COLLADA>\n";

// COLLADA library nodes (their text given), the scene instancing node "a".
std::string collada_library(const std::string &nodes)
{
    return COLLADA_HEAD + ("<library_nodes>" + nodes + "</library_nodes>") + COLLADA_SCENE;
}

// An ASCII FBX 7.4 file: its header, then body.
std::string fbx_ascii(const std::string &body)
{
    return "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
           "GlobalSettings:  {\n\tVersion: 1000\n}\n" +
           body;
}

// Objects of models (ids given), and their connections (C: "OO" lines).
std::string fbx_models(const std::vector<int> &ids, const std::vector<std::pair<int, int>> &connections)
{
    std::string body = "Objects:  {\n";
    for (const int id : ids)
        body += "\tModel: " + std::to_string(id) + ", \"Model::M" + std::to_string(id) +
                "\", \"Null\" {\n\t\tVersion: 232\n\t}\n";
    body += "}\nConnections:  {\n";
    for (const auto &c : connections)
        body += "\tC: \"OO\"," + std::to_string(c.first) + "," + std::to_string(c.second) + "\n";
    return fbx_ascii(body + "}\n");
}

// Text nested depth levels deep: open repeated, then close.
std::string nested(const std::string &open, const std::string &close, int depth)
{
    std::string s;
    s.reserve((open.size() + close.size()) * static_cast<std::size_t>(depth));
    for (int i = 0; i < depth; i++)
        s += open;
    for (int i = 0; i < depth; i++)
        s += close;
    return s;
}

} // namespace

// Every refusal of the mesh loader: references out of the folder (by "..",
// an absolute path, a link), to a pipe or past the size limit; nesting past
// what the loader's stack can follow or past the depth and node limits;
// declared counts past the memory limit; formats not on the list.
TEST(HostileMesh, RefusedWithTheReason)
{
    TempDir dir;
    const std::string scene = dir.file("scene");
    ASSERT_EQ(mkdir(scene.c_str(), 0755), 0);
    write_file(dir.file("secret.bin"), std::string(36, '\x11'));
    ASSERT_EQ(mkfifo((scene + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink(dir.file("secret.bin").c_str(), (scene + "/link.bin").c_str()), 0);
    write_file(scene + "/big.mtl", "");
    ASSERT_EQ(truncate((scene + "/big.mtl").c_str(), 3 * 1024 * 1024), 0); // sparse, past a 2 MiB limit

    const std::string outside = "its nodes could nest deeper than";
    const struct {
        const char *name;
        std::string bytes;
        std::vector<std::string> env;
        std::string message;
    } cases[] = {
        {"up.gltf", gltf_chain(1, "../secret.bin"), {}, "../secret.bin\" is refused: it lies outside the folder"},
        {"deep.gltf", gltf_chain(1, "../../../../../../../../../../etc/passwd"), {}, "lies outside the folder"},
        // glTF takes an absolute uri inside the file's folder: nothing there.
        {"abs.gltf", gltf_chain(1, dir.file("secret.bin")), {}, "could not open referenced file"},
        {"link.gltf", gltf_chain(1, "link.bin"), {}, "link.bin\" is refused: it lies outside the folder"},
        {"pipe.gltf", gltf_chain(1, "pipe"), {}, "pipe\" is refused: not a regular file"},
        {"pipe.obj", std::string("mtllib pipe\n") + OBJ_TRIANGLE, {}, "pipe\" is refused: not a regular file"},
        {"up.obj", std::string("mtllib ../secret.bin\n") + OBJ_TRIANGLE, {}, "lies outside the folder"},
        {"big.obj",
         std::string("mtllib big.mtl\n") + OBJ_TRIANGLE,
         {"EQDEPTH_MESH_FILE_MB=2"},
         "big.mtl\" is refused: its 3145728 bytes pass the limit of 2097152"},
        {"large.obj", std::string(3 * 1024 * 1024, '#'), {"EQDEPTH_MESH_FILE_MB=2"}, "pass the limit of 2097152"},
        // The stack of the loader thread, then the limits on the scene.
        {"nest.dae", collada_nest(50000), {}, outside},
        {"chain.gltf", gltf_chain(40000, embedded()), {}, outside},
        {"chain.glb", glb_of(gltf_chain(40000, embedded()), std::string(36, '\0')), {}, outside},
        {"chain20k.gltf", gltf_chain(20000, embedded()), {}, "nest deeper than the limit of 10000 levels"},
        {"chain10.gltf", gltf_chain(10, embedded()), {"EQDEPTH_MESH_DEPTH=5"}, "limit of 5 levels"},
        {"nodes.gltf", gltf_chain(10, embedded()), {"EQDEPTH_MESH_NODES=3"}, "its nodes pass the limit of 3"},
        // Recursions the loaders follow for ever, or as deep as the text
        // nests: a glTF 1.0 node that is its own child (that loader is not
        // kept), COLLADA nodes that instance themselves, FBX objects
        // connected in a cycle, text nested deeper than the stack follows.
        {"self.gltf",
         "{\"asset\":{\"version\":\"1.0\"},\"scene\":\"s\",\"scenes\":{\"s\":{\"nodes\":[\"a\"]}},\"nodes\":{"
         "\"a\":{\"children\":[\"a\"]}},\"meshes\":{},\"accessors\":{},\"bufferViews\":{},\"buffers\":{}}",
         {},
         "Unsupported glTF version: 1.0"},
        {"self.dae",
         collada_library("<node id=\"a\"><instance_node url=\"#a\"/></node>"),
         {},
         "its node \"a\" contains itself"},
        {"pair.dae",
         collada_library("<node id=\"a\"><node><instance_node url=\"#b\"/></node></node>"
                         "<node id=\"b\"><instance_node url=\"#a\"/></node>"),
         {},
         "contains itself (through <instance_node>)"},
        {"self.fbx", fbx_models({100}, {{100, 0}, {100, 100}}), {}, "connections form a cycle (through object 100)"},
        {"pair.fbx", fbx_models({100, 200}, {{100, 200}, {200, 100}, {100, 0}}), {}, "connections form a cycle"},
        {"deep.fbx", fbx_ascii(nested("A:{", "}", 800000)), {}, "its text nests deeper than the 32768 levels"},
        {"extras.gltf",
         "{\"asset\":{\"version\":\"2.0\"},\"extras\":" + nested("[", "]", 8000000) + "}",
         {},
         "its text nests deeper than the 32768 levels"},
        // Counts declared in a few bytes.
        {"count.ply",
         "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\nproperty float "
         "z\nend_header\n0 0 0\n",
         {"EQDEPTH_MESH_MEMORY_MB=256"},
         "the load would take more than 256 MiB of memory"},
        {"count.off", "OFF\n2000000000 2000000000 0\n0 0 0\n", {"EQDEPTH_MESH_MEMORY_MB=256"}, "256 MiB of memory"},
        // Formats off the list, whatever they hold, and a name without one.
        {"scene.x", "xof 0303txt 0032\n", {}, "not a format eqdepth reads"},
        {"scene.ase", "*3DSMAX_ASCIIEXPORT 200\n", {}, "not a format eqdepth reads"},
        {"scene.lws", "LWSC\n3\nLoadObjectLayer 1 scene.lws\n", {}, "not a format eqdepth reads"},
        {"scene.3mf", "PK\x03\x04", {}, "not a format eqdepth reads"},
        {"noextension", OBJ_TRIANGLE, {}, "not a format eqdepth reads"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(scene + "/" + c.name, c.bytes);
        write_file(scene + "/m.model", std::string("mesh ") + c.name + "\n");
        const RunResult r = run_limited(EQDEPTH_EXE, c.env, {"-p", "0", "0", "scene/m.model"}, dir.path());
        expect_clean_failure(r, c.message);
        EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    }
}

// The backstop: a loader that runs out of stack on a shape the checks
// before the load do not read as the loader does (a node whose id is
// spelt with an entity, instancing itself) ends the run with the mesh's
// failure, status -1, no sanitizer report, and no output file, whole or
// partial, left behind. The checks read the same file with a plain id.
TEST(HostileMesh, LoaderOutOfStackEndsTheRunCleanly)
{
    TempDir dir;
    for (const char *id : {"&#97;", "a"}) {
        SCOPED_TRACE(id);
        write_file(dir.file("self.dae"),
                   collada_library(std::string("<node id=\"") + id + "\"><instance_node url=\"#a\"/></node>"));
        write_file(dir.file("m.model"), "mesh self.dae\nsphere -tz 3\n");
        const RunResult r = run_limited(EQDEPTH_EXE, {}, {"-w", "64", "-d", "-f", "out", "m.model"}, dir.path());
        const bool entity = id[0] == '&';
        expect_clean_failure(r, entity ? "Failed to read mesh \"self.dae\": the loader ran out of stack on it"
                                       : "Failed to read mesh \"self.dae\": its node \"a\" contains itself");
        const RunResult listing = run({"ls", "-A", dir.path()});
        EXPECT_EQ(listing.out, "m.model\nself.dae\n");
    }
}

// What stays allowed: a buffer and a material library in the mesh file's
// folder or below it, a link that stays inside, and limits raised or
// lowered by the environment (a value that is no number is warned about).
TEST(HostileMesh, ReferencesInsideTheFolderAreRead)
{
    TempDir dir;
    const std::string scene = dir.file("scene");
    ASSERT_EQ(mkdir(scene.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scene + "/data").c_str(), 0755), 0);
    // The triangle of TRIANGLE_BASE64: (0,0,0), (1,0,0), (0,1,0).
    std::string triangle;
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f})
        meshfiles::put_float(triangle, v);
    write_file(scene + "/data/tri.bin", triangle);
    ASSERT_EQ(symlink("data/tri.bin", (scene + "/same.bin").c_str()), 0);
    write_file(scene + "/kd.mtl", "newmtl m\nKd 0.25 0.5 0.75\n");
    const struct {
        const char *name;
        std::string bytes;
        std::vector<std::string> env;
    } cases[] = {
        {"below.gltf", gltf_chain(3, "data/tri.bin"), {}},
        {"tri.glb", glb_of(gltf_chain(3, embedded()), triangle), {}},
        {"link.gltf", gltf_chain(3, "same.bin"), {}},
        {"dots.gltf", gltf_chain(3, "data/../data/tri.bin"), {"EQDEPTH_MESH_DEPTH=3", "EQDEPTH_MESH_NODES=3"}},
        {"mtl.obj", std::string("mtllib kd.mtl\nusemtl m\n") + OBJ_TRIANGLE, {"EQDEPTH_MESH_FILE_MB=1"}},
        {"chain20k.gltf", gltf_chain(20000, embedded()), {"EQDEPTH_MESH_DEPTH=20000"}},
        {"upper.OBJ", OBJ_TRIANGLE, {"EQDEPTH_MESH_MEMORY_MB=lots"}},
        // A sign is not a whole number here, as for the library's limits.
        {"plus.obj", OBJ_TRIANGLE, {"EQDEPTH_MESH_NODES=+5"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(scene + "/" + c.name, c.bytes);
        write_file(scene + "/m.model", std::string("mesh ") + c.name + " -tz 1\n");
        // Straight up (pitch 90) the triangle is one unit above the camera.
        const RunResult r = run_limited(EQDEPTH_EXE, c.env, {"-p", "0", "90", "scene/m.model"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("   Intersection depth: 1\n"), std::string::npos) << r.err;
        const bool warned = r.err.find("is not a whole number above 0") != std::string::npos;
        EXPECT_EQ(warned, c.env.size() == 1 && (c.env[0].find("lots") != std::string::npos ||
                                                c.env[0].find("+5") != std::string::npos))
            << r.err;
    }
}

// eqtexture writes each polygon's files under the polygon's name: a name
// that would put them anywhere but the working folder refuses the data
// file, with the line, before anything is written.
TEST(HostileNames, PolygonNamesStayInTheFolder)
{
    TempDir dir;
    const std::string work = dir.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    {
        const Bitmap pano = make_pattern(16, 8);
        File f = open_file(work + "/pano.jpg", "wb");
        JPEG_Write(f.get(), pano.get(), 16, 8, 100);
    }
    const std::string record = " 3 -1 5 -1 1 5 -1 0 5 1 1 0 1 2\n";
    const struct {
        std::string name;
        std::string written; // a file the name would have made
    } cases[] = {
        {dir.file("abs_quad"), dir.file("abs_quad.png")},
        {"../trav_quad", dir.file("trav_quad.png")},
        {"sub/quad", work + "/sub/quad.png"},
        {"..\\quad", work + "/..\\quad.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work + "/data.txt", "-s pano.jpg -w 64\n# a comment\nquad_ok" + record + c.name + record);
        const RunResult r = run(std::vector<std::string>{EQTEXTURE_EXE, "data.txt"}, work);
        expect_clean_failure(r, "polygon name \"" + c.name + "\" on line 4 is not a plain file name");
        EXPECT_NE(r.err.find("Error reading triangle data file\n"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(c.written));
        EXPECT_FALSE(file_exists(work + "/quad_ok.png"));
    }
}

namespace {

void le16_to(std::string &out, unsigned v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void le32_to(std::string &out, std::uint32_t v)
{
    le16_to(out, v & 0xFFFF);
    le16_to(out, v >> 16);
}

// An uncompressed little-endian TIFF of 8-bit samples, one row a strip;
// samples 4 adds an unassociated alpha. Strips from bad_strip on point past
// the end of the file, so they cannot be read.
std::string tiff_file(int width, int height, int samples, const std::string &pixels, int bad_strip)
{
    const std::uint32_t row = static_cast<std::uint32_t>(width * samples);
    std::string out = "II";
    le16_to(out, 42);
    const int tags = samples == 4 ? 11 : 10;
    le32_to(out, 8);
    // Directory at 8, then the bits, strip offsets, strip counts, pixels.
    const std::uint32_t directory_end = 8 + 2 + 12 * static_cast<std::uint32_t>(tags) + 4;
    const std::uint32_t bits_at = directory_end;
    const std::uint32_t offsets_at = bits_at + 2 * static_cast<std::uint32_t>(samples);
    const std::uint32_t counts_at = offsets_at + 4 * static_cast<std::uint32_t>(height);
    const std::uint32_t pixels_at = counts_at + 4 * static_cast<std::uint32_t>(height);
    le16_to(out, static_cast<unsigned>(tags));
    const auto tag = [&](unsigned id, unsigned type, std::uint32_t count, std::uint32_t value) {
        le16_to(out, id);
        le16_to(out, type);
        le32_to(out, count);
        le32_to(out, value);
    };
    tag(256, 4, 1, static_cast<std::uint32_t>(width));
    tag(257, 4, 1, static_cast<std::uint32_t>(height));
    tag(258, 3, static_cast<std::uint32_t>(samples), bits_at);
    tag(259, 3, 1, 1);
    tag(262, 3, 1, 2);
    // One value of four bytes is held in the tag itself.
    const bool inline_strip = height == 1;
    tag(273, 4, static_cast<std::uint32_t>(height),
        inline_strip ? (bad_strip == 0 ? 0x7FFFFF00u : pixels_at) : offsets_at);
    tag(277, 3, 1, static_cast<std::uint32_t>(samples));
    tag(278, 4, 1, 1);
    tag(279, 4, static_cast<std::uint32_t>(height), inline_strip ? row : counts_at);
    tag(284, 3, 1, 1);
    if (samples == 4)
        tag(338, 3, 1, 2);
    le32_to(out, 0);
    for (int s = 0; s < samples; s++)
        le16_to(out, 8);
    for (int y = 0; y < height && !inline_strip; y++)
        le32_to(out, y >= bad_strip ? 0x7FFFFF00u : pixels_at + static_cast<std::uint32_t>(y) * row);
    for (int y = 0; y < height && !inline_strip; y++)
        le32_to(out, row);
    // The pixels start where they were said to, whether or not the tables
    // were written.
    out.resize(pixels_at, '\0');
    return out + pixels;
}

std::string jpeg_bytes(int width, int height, int quality = 100)
{
    TempDir dir;
    const Bitmap picture = make_pattern(width, height);
    {
        File f = open_file(dir.file("p.jpg"), "wb");
        JPEG_Write(f.get(), picture.get(), width, height, quality);
    }
    return read_file(dir.file("p.jpg"));
}

// The headers of a JPEG and the first bytes of its data.
std::string jpeg_cut_after_header(const std::string &jpeg, std::size_t data_bytes)
{
    const std::size_t sos = jpeg.find("\xFF\xDA");
    const std::size_t data =
        sos + 2 + (static_cast<unsigned char>(jpeg[sos + 2]) << 8 | static_cast<unsigned char>(jpeg[sos + 3]));
    return jpeg.substr(0, data + data_bytes);
}

// The same JPEG data under another declared size (its SOF0 marker).
std::string with_declared_size(std::string jpeg, unsigned width, unsigned height)
{
    const std::size_t sof = jpeg.find("\xFF\xC0");
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height & 0xFF);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

} // namespace

// Images that end early, declare more pixels than the limit or more scans
// than the limit, or have strips that cannot be read: eqrotate refuses each
// with the reader's message, quickly, and writes nothing.
TEST(HostileImages, RefusedByTheReaders)
{
    TempDir dir;
    const std::string jpeg = jpeg_bytes(64, 64);
    std::string png;
    {
        const Bitmap picture = make_pattern(64, 64);
        File f = open_file(dir.file("p.png"), "wb");
        PNG_Write(f.get(), picture.get(), 64, 64, 0);
    }
    png = read_file(dir.file("p.png"));
    const std::string rows(4 * 3 * 256, '\x40');
    std::string progressive;
    if (have_program("cjpeg")) {
        write_file(dir.file("p.ppm"), "P6\n16 16\n255\n" + std::string(16 * 16 * 3, '\x70'));
        progressive = run({"cjpeg", "-progressive", "-outfile", dir.file("prog.jpg"), dir.file("p.ppm")}).status == 0
                          ? read_file(dir.file("prog.jpg"))
                          : "";
    }
    const struct {
        const char *name;
        std::string bytes;
        std::vector<std::string> env;
        int status;
        std::string message;
    } cases[] = {
        {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), {}, failed, "JPEG file ends before its last row"},
        {"bomb.jpg",
         jpeg_cut_after_header(with_declared_size(jpeg, 46340, 46340), 20),
         {},
         failed,
         "JPEG file declares 46340 x 46340 pixels, more than the limit of 1073741824"},
        {"big_cut.jpg",
         jpeg_cut_after_header(with_declared_size(jpeg, 8000, 8000), 100),
         {},
         failed,
         "JPEG file ends before its last row: its data stops at row"},
        // The whole data of 64 x 64 pixels, its end of image, then nothing:
        // 8000 x 8000 declared.
        {"eoi.jpg",
         with_declared_size(jpeg, 8000, 8000),
         {},
         failed,
         "JPEG file ends before its last row: its data stops at row"},
        {"limit.jpg", jpeg, {"RASTRUM_MAX_PIXELS=4095"}, failed, "more than the limit of 4095 (RASTRUM_MAX_PIXELS)"},
        {"cut.png", png.substr(0, png.size() / 2), {}, failed, "PNG file ends before its last row\n"},
        {"limit.png", png, {"RASTRUM_MAX_PIXELS=4095"}, failed, "PNG file declares 64 x 64 pixels"},
        {"strips.tif",
         tiff_file(4, 256, 3, rows, 128),
         {},
         failed,
         "TIFF file has strips or tiles that cannot be read"},
        {"limit.tif",
         tiff_file(4, 256, 3, rows, 256),
         {"RASTRUM_MAX_PIXELS=1000"},
         failed,
         "TIFF file declares 4 x 256 pixels"},
        // A fatal codec error ends the process with the codec's status 1.
        {"scans.jpg", progressive, {"RASTRUM_MAX_JPEG_SCANS=3"}, 1, "JPEG file has more than 3 scans, the limit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes.empty()) {
            ADD_FAILURE() << "no progressive JPEG: cjpeg is missing";
            continue;
        }
        write_file(dir.file(c.name), c.bytes);
        const std::string out = dir.file("out.png");
        const RunResult r = run_limited(EQROTATE_EXE, c.env, {"-w", "64", "-f", out, dir.file(c.name)}, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(out));
    }
    // Within the limits the same files are read.
    for (const char *name : {"limit.jpg", "limit.png", "limit.tif", "scans.jpg"}) {
        SCOPED_TRACE(name);
        const RunResult r =
            run_limited(EQROTATE_EXE, {}, {"-w", "64", "-f", dir.file("ok.png"), dir.file(name)}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// libtiff's RGBA reader would multiply the colours by an unassociated
// alpha; the bitmap holds them straight, as PNG_Read gives the same pixel.
TEST(HostileImages, TiffUnassociatedAlphaReadStraight)
{
    TempDir dir;
    const std::string pixel("\x7F\x00\x80\x80", 4);
    write_file(dir.file("a.tif"), tiff_file(1, 1, 4, pixel, 1));
    Bitmap tiff = make_bitmap(1, 1);
    ASSERT_EQ(TIFF_Read(dir.file("a.tif").c_str(), tiff.get()), 1);
    EXPECT_TRUE(Same_BitmapPixel(tiff.get()[0], BitmapPixel{127, 0, 128, 128}));

    // The same pixel through PNG, and TIFF_Write_RGB's own alpha files.
    Bitmap source = make_bitmap(1, 1);
    source.get()[0] = BitmapPixel{127, 0, 128, 128};
    {
        File f = open_file(dir.file("a.png"), "wb");
        ASSERT_EQ(PNG_Write(f.get(), source.get(), 1, 1, 0), PNG_RESULT_OK);
    }
    Bitmap png = make_bitmap(1, 1);
    int w = 0, h = 0;
    {
        File f = open_file(dir.file("a.png"), "rb");
        ASSERT_EQ(PNG_Read(f.get(), png.get(), &w, &h), PNG_RESULT_OK);
    }
    EXPECT_TRUE(Same_BitmapPixel(png.get()[0], tiff.get()[0]));
    ASSERT_EQ(TIFF_Write_RGB(dir.file("b.tif").c_str(), source.get(), 1, 1, 1), 1);
    Bitmap back = make_bitmap(1, 1);
    ASSERT_EQ(TIFF_Read(dir.file("b.tif").c_str(), back.get()), 1);
    EXPECT_TRUE(Same_BitmapPixel(back.get()[0], BitmapPixel{127, 0, 128, 128}));
}

namespace {

// An XMP packet with GPano tags (the pose values as given, written as text)
// and a description of description_bytes characters.
std::string xmp_packet(const std::string &heading, const std::string &pitch, std::size_t description_bytes,
                       const std::string &broken = "")
{
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
           "<rdf:Description rdf:about='' xmlns:GPano='http://ns.google.com/photos/1.0/panorama/' "
           "xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
           "<GPano:ProjectionType>equirectangular</GPano:ProjectionType>\n"
           "<GPano:PoseHeadingDegrees>" +
           heading + "</GPano:PoseHeadingDegrees>\n<GPano:PosePitchDegrees>" + pitch +
           "</GPano:PosePitchDegrees>\n<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" +
           std::string(description_bytes, 'd') + "</rdf:li></rdf:Alt></dc:description>\n" + broken +
           "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";
}

// The values exiftool reads from a file, tag by tag (no conversion).
std::string exiftool_value(const std::string &path, const std::string &tag)
{
    const RunResult r = run({"exiftool", "-s", "-s", "-s", "-n", "-" + tag, path});
    std::string value = r.out;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

} // namespace

// Metadata eqrotate carries over: an XMP packet too large for a JPEG
// segment keeps its GPano tags (and the EXIF stays) with a warning; pose
// values that are not one number are refused with a warning; a heading is
// written back within [0, 360); Exiv2's complaints are warnings, once.
TEST(HostileMetadata, CarriedOverOrDroppedWithAWarning)
{
    if (!have_program("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const Bitmap picture = make_pattern(40, 20);
    const auto png_with = [&](const std::string &name, const std::string &packet) {
        {
            File f = open_file(dir.file(name), "wb");
            PNG_Write(f.get(), picture.get(), 40, 20, 0);
        }
        write_file(dir.file(name + ".xmp"), packet);
        const RunResult r = run({"exiftool", "-q", "-overwrite_original", "-xmp<=" + dir.file(name + ".xmp"),
                                 "-DateTimeOriginal=2020:01:02 03:04:05", dir.file(name)});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    const auto rotate = [&](const std::vector<std::string> &options, const std::string &in, const std::string &out) {
        std::vector<std::string> args = options;
        for (const std::string &a : {std::string("-f"), dir.file(out), dir.file(in)})
            args.push_back(a);
        return run_limited(EQROTATE_EXE, {}, args, dir.path());
    };

    // 100 KB of XMP into a JPEG: written without it, with the rest.
    png_with("big.png", xmp_packet("90", "5", 100000));
    RunResult r = rotate({}, "big.png", "big.jpg");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: the XMP metadata ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("only its GPano tags are written to"), std::string::npos) << r.err;
    EXPECT_EQ(exiftool_value(dir.file("big.jpg"), "ProjectionType"), "equirectangular");
    EXPECT_EQ(exiftool_value(dir.file("big.jpg"), "PoseHeadingDegrees"), "90");
    EXPECT_EQ(exiftool_value(dir.file("big.jpg"), "DateTimeOriginal"), "2020:01:02 03:04:05");
    EXPECT_EQ(exiftool_value(dir.file("big.jpg"), "Description"), "");
    // PNG holds it whole, without a word.
    r = rotate({}, "big.png", "big_out.png");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exiftool_value(dir.file("big_out.png"), "Description").size(), 100000u);

    // Pose values that are not one number.
    for (const char *bad : {"5abc", "7.5.5", "nan", "0x10"}) {
        SCOPED_TRACE(bad);
        png_with("bad.png", xmp_packet("0", bad, 10));
        r = rotate({"-pose"}, "bad.png", "bad.tga");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("Warning: Xmp.GPano.PosePitchDegrees \"") + bad + "\" is not a number"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("holds no camera pose"), std::string::npos) << r.err;
    }

    // A heading far out of range comes back within [0, 360), the pitch
    // levelled to 0: 1e308 is 1e308 mod 360 degrees.
    png_with("far.png", xmp_packet("1e308", " 5 ", 10));
    r = rotate({"-pose"}, "far.png", "far.jpg");
    EXPECT_EQ(r.status, 0) << r.err;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.1f", std::fmod(1e308, 360.0));
    EXPECT_EQ(exiftool_value(dir.file("far.jpg"), "PoseHeadingDegrees"), expected);
    EXPECT_EQ(exiftool_value(dir.file("far.jpg"), "PosePitchDegrees"), "0.0");

    // An ICC profile larger than 255 JPEG segments hold: left out of the
    // JPEG with a warning, the rest written.
    std::string icc = read_file("/usr/share/color/icc/ghostscript/default_rgb.icc");
    ASSERT_FALSE(icc.empty());
    const std::uint32_t icc_size = 255 * (65536 - 40) + 10;
    icc.resize(icc_size, '\0');
    for (int k = 0; k < 4; k++)
        icc[k] = static_cast<char>(icc_size >> (24 - 8 * k));
    write_file(dir.file("big.icc"), icc);
    png_with("icc.png", xmp_packet("0", "0", 10));
    ASSERT_EQ(run({"exiftool", "-q", "-q", "-overwrite_original", "-ICC_Profile<=" + dir.file("big.icc"),
                   dir.file("icc.png")})
                  .status,
              0);
    r = rotate({}, "icc.png", "icc.jpg");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: the ICC profile (16701490 bytes) does not fit the 16701479 bytes a JPEG file holds: it "
                     "is not written to \"" +
                         dir.file("icc.jpg") + "\"\n");
    EXPECT_EQ(exiftool_value(dir.file("icc.jpg"), "ProfileClass"), "");
    EXPECT_EQ(exiftool_value(dir.file("icc.jpg"), "DateTimeOriginal"), "2020:01:02 03:04:05");
    EXPECT_EQ(exiftool_value(dir.file("icc.jpg"), "ProjectionType"), "equirectangular");

    // An EXIF directory declaring 8224 entries in a few bytes: Exiv2 skips
    // it and says so, as one warning line; the run succeeds.
    const std::string jpeg = jpeg_bytes(40, 20);
    std::string tiff("II*\0\x08\0\0\0\x20\x20", 10);
    tiff += std::string(64, ' ');
    std::string app1 = "\xFF\xE1";
    app1 += static_cast<char>((2 + 6 + tiff.size()) >> 8);
    app1 += static_cast<char>((2 + 6 + tiff.size()) & 0xFF);
    app1 += std::string("Exif\0\0", 6) + tiff;
    write_file(dir.file("exif.jpg"), jpeg.substr(0, 2) + app1 + jpeg.substr(2));
    r = rotate({}, "exif.jpg", "exif_out.jpg");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: metadata: Directory Image with 8224 entries considered invalid; not read.\n");
}
