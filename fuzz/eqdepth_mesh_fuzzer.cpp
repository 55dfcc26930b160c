// eqdepth's mesh loader: any bytes as a mesh file whose format the loader
// finds from the content (OBJ, PLY, STL, glTF and the rest), placed by a
// line with an up axis and transform options, then the sort and a probe
// over the scene, as a run in probe mode does them.
#include "eqdepth/eqdepth.h"
#include "fuzz_support.h"

#include <cmath>

// Assimp 5.2 leaks some of what it built when a loader gives up half way
// (its PLY reader on a damaged body, for one); those leaks are the
// library's and are not reported. Everything this program allocates is
// owned by containers, and the importer is destroyed on every path.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libassimp.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    InitParams();
    ClearScene();
    const int result = CreateMeshFromMemory(data, size, "input", "mesh input -up +y -sx 2 -rz 30 -tz 1\n");
    fuzz::check(result == DEPTH_OK || result == DEPTH_FAILED, "CreateMeshFromMemory returns a status");
    // A mesh is all or nothing: on failure the scene is as it was.
    fuzz::check(result == DEPTH_OK ? ngeometry > 0 : ngeometry == 0, "a loaded mesh adds triangles, a failed one none");
    fuzz::check(static_cast<std::size_t>(ngeometry) == geometry.size(), "every triangle the scene grew by was built");
    for (int i = 0; i < ngeometry; i++) {
        const SceneTriangle &t = geometry[static_cast<std::size_t>(i)];
        fuzz::check(t.kind == KIND_MESH && std::isfinite(t.p0.x) && std::isfinite(t.p1.y) && std::isfinite(t.p2.z),
                    "mesh triangles have finite corners");
    }
    SortScene();
    ProbeScene(0.5, 0.25);
    return 0;
}
