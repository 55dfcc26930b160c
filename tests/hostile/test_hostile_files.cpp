// Files made by an adversary, each a few bytes or a few hundred kilobytes
// generated here, given to the programs as processes: mesh files whose
// references lead out of their folder or to pipes, that nest deep enough to
// exhaust a stack, or declare more elements than memory holds; mesh formats
// outside the allowed list. Each ends with status -1 and a message naming
// what was refused, in bounded time (the runs go through timeout(1)).
#include "tests/support/mesh_files.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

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
        {"big.obj", std::string("mtllib big.mtl\n") + OBJ_TRIANGLE, {"EQDEPTH_MESH_FILE_MB=2"},
         "big.mtl\" is refused: its 3145728 bytes pass the limit of 2097152"},
        {"large.obj", std::string(3 * 1024 * 1024, '#'), {"EQDEPTH_MESH_FILE_MB=2"}, "pass the limit of 2097152"},
        // The stack of the loader thread, then the limits on the scene.
        {"nest.dae", collada_nest(50000), {}, outside},
        {"chain.gltf", gltf_chain(40000, embedded()), {}, outside},
        {"chain20k.gltf", gltf_chain(20000, embedded()), {}, "nest deeper than the limit of 10000 levels"},
        {"chain10.gltf", gltf_chain(10, embedded()), {"EQDEPTH_MESH_DEPTH=5"}, "limit of 5 levels"},
        {"nodes.gltf", gltf_chain(10, embedded()), {"EQDEPTH_MESH_NODES=3"}, "its nodes pass the limit of 3"},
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
        {"link.gltf", gltf_chain(3, "same.bin"), {}},
        {"dots.gltf", gltf_chain(3, "data/../data/tri.bin"), {"EQDEPTH_MESH_DEPTH=3", "EQDEPTH_MESH_NODES=3"}},
        {"mtl.obj", std::string("mtllib kd.mtl\nusemtl m\n") + OBJ_TRIANGLE, {"EQDEPTH_MESH_FILE_MB=1"}},
        {"chain20k.gltf", gltf_chain(20000, embedded()), {"EQDEPTH_MESH_DEPTH=20000"}},
        {"upper.OBJ", OBJ_TRIANGLE, {"EQDEPTH_MESH_MEMORY_MB=lots"}},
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
        EXPECT_EQ(warned, c.env.size() == 1 && c.env[0].find("lots") != std::string::npos) << r.err;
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
