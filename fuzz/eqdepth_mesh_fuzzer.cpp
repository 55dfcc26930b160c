// eqdepth's mesh loader: the first byte picks the format the file is read
// as (one of the nine allowed extensions, or none, which is refused by
// name), the rest is the file. It is written to a file of its own and read
// as a mesh line reads it (the path of every run; the loader's reading from
// memory has faults of its own that no run meets), placed with an up axis
// and transform options, then the sort and a probe over the scene, as a run
// in probe mode does them. The file lies in a folder with companions it may
// name: a material library (input.mtl), a glTF buffer (buffer.bin), a
// texture (texture.png), and what must be refused: a link to a file outside
// (outside.bin), a FIFO (pipe), which would block a read forever, a material
// library whose texture is that FIFO (fifo.mtl), and the folder's parent
// (../).
//
// The load may allocate at most EQDEPTH_MESH_MEMORY_MB = 256 MiB here, below
// the fuzzer's limit of one allocation (-malloc_limit_mb=512 in run-all.sh,
// max_allocation_size_mb=512 in the replay): a count declared in a few bytes
// is then refused by the load's own cap, as it is in a run, rather than
// reported by the fuzzer. A loader that runs out of stack ends the process
// by abort(), so that the fuzzer keeps the input (a run ends with status -1).
#include "eqdepth/eqdepth.h"
#include "eqdepth/mesh_load.h"
#include "fuzz/fuzz_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace eqdepth;

// Assimp's own leaks when a loader gives up half way are suppressed by
// eqdepth (__lsan_default_suppressions in eqdepth/mesh_load.cpp).

namespace {

std::string folder;
const char *const COMPANIONS[] = {"input.mtl", "fifo.mtl", "buffer.bin", "texture.png", "outside.bin", "pipe"};

void write_companion(const std::string &name, const std::string &bytes)
{
    FILE *f = std::fopen((folder + "/" + name).c_str(), "wb");
    fuzz::check(f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fclose(f) == 0,
                "a companion file is written");
}

void remove_folder()
{
    for (const char *name : COMPANIONS)
        std::remove((folder + "/" + name).c_str());
    rmdir(folder.c_str());
    std::remove((folder + ".outside").c_str());
}

void make_folder()
{
    char pattern[] = "/tmp/eqdepth_mesh_fuzzer.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "fuzz: no temporary folder\n");
        std::abort();
    }
    folder = pattern;
    write_companion("input.mtl", "newmtl m\nKd 0.25 0.5 0.75\nmap_Kd texture.png\n");
    write_companion("fifo.mtl", "newmtl m\nKd 0.25 0.5 0.75\nmap_Kd pipe\n");
    // One triangle: (0,0,0), (1,0,0), (0,1,0) as floats.
    write_companion("buffer.bin", std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x80\x3f\0\0\0\0\0\0\0\0\0\0\0\0"
                                              "\0\0\x80\x3f\0\0\0\0",
                                              36));
    write_companion("texture.png", std::string("\x89PNG\r\n\x1a\n", 8));
    FILE *outside = std::fopen((folder + ".outside").c_str(), "wb");
    fuzz::check(outside != nullptr && std::fclose(outside) == 0, "the file outside is made");
    fuzz::check(symlink((folder + ".outside").c_str(), (folder + "/outside.bin").c_str()) == 0 &&
                    mkfifo((folder + "/pipe").c_str(), 0600) == 0,
                "the link and the FIFO are made");
    // Each input's file is removed after it; the folder when the run ends.
    std::atexit(remove_folder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const char *const extensions[] = {"",     ".obj", ".ply", ".stl", ".gltf",
                                             ".glb", ".off", ".fbx", ".3ds", ".dae"};
    if (folder.empty()) {
        setenv("EQDEPTH_MESH_MEMORY_MB", "256", 1);
        AbortWhenLoaderStackRunsOut();
        make_folder();
    }
    if (size == 0)
        return 0;
    const std::string path = folder + "/input" + extensions[data[0] % (sizeof extensions / sizeof extensions[0])];
    FILE *f = std::fopen(path.c_str(), "wb");
    fuzz::check(f != nullptr && std::fwrite(data + 1, 1, size - 1, f) == size - 1 && std::fclose(f) == 0,
                "the input is written to its file");
    eqdepth::State state;
    InitParams(state);
    const std::string line = "mesh " + path + " -up +y -sx 2 -rz 30 -tz 1\n";
    const int result = CreateMesh(state, line.c_str(), "");
    std::remove(path.c_str());
    fuzz::check(result == DEPTH_OK || result == DEPTH_FAILED, "CreateMesh returns a status");
    // A mesh is all or nothing: on failure the scene is as it was.
    fuzz::check(result == DEPTH_OK ? !state.geometry.empty() : state.geometry.empty(),
                "a loaded mesh adds triangles, a failed one none");
    for (int i = 0; i < state.triangle_count(); i++) {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(i)];
        fuzz::check(t.kind == KIND_MESH && std::isfinite(t.p0.x) && std::isfinite(t.p1.y) && std::isfinite(t.p2.z),
                    "mesh triangles have finite corners");
    }
    SortScene(state);
    ProbeScene(state, 0.5, 0.25);
    return 0;
}
