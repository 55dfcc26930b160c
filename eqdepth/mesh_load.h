// How a mesh file is loaded: which formats, which files the loader may open
// for it, on which thread, and within which limits. mesh.cpp turns the
// loaded scene into triangles.
#ifndef EQDEPTH_MESH_LOAD_H
#define EQDEPTH_MESH_LOAD_H

#include <cstdint>
#include <functional>
#include <string>

struct aiScene;

namespace eqdepth {

// The limits of one mesh load; each can be raised (or lowered) by the
// environment variable named beside it, a whole number.
struct MeshLimits {
    std::uint64_t file_bytes;   // EQDEPTH_MESH_FILE_MB: each file opened (default 1024 MiB)
    std::uint64_t total_bytes;  // all files opened together: four times file_bytes
    std::uint64_t files;        // files opened (default 1000)
    std::uint64_t memory_bytes; // EQDEPTH_MESH_MEMORY_MB: what the load allocates (default 4096 MiB)
    std::uint64_t nodes;        // EQDEPTH_MESH_NODES: nodes of the scene (default 1000000)
    std::uint64_t depth;        // EQDEPTH_MESH_DEPTH: nesting of the nodes (default 10000)
};

// The defaults, with the environment's values where it sets them (a value
// that is not a whole number above 0 is warned about and not used).
MeshLimits MeshLimitsFromEnvironment();

// The file name's extension when it is a format eqdepth reads: obj, ply,
// stl, gltf, glb, fbx, dae, 3ds or off (lower-cased); empty otherwise.
std::string MeshFormat(const std::string &path);

// Loads path, a regular file of an allowed format, on a thread of its own
// with a large stack, every file the loader opens confined to the folder
// of path, within limits; then calls use(scene) on that same thread and
// returns what it returns. DEPTH_FAILED after a message naming the file
// when anything is refused or the loader fails.
int LoadMeshFile(const std::string &path, const MeshLimits &limits, const std::function<int(const aiScene *)> &use);

// When the loader's stack runs out after all (a shape the checks before the
// load do not bound), the process ends at once, after the mesh's failure
// message: with status -1 by default; by abort() once this was called, so
// that a fuzzer keeps the input that did it.
void AbortWhenLoaderStackRunsOut();

// A second descriptor that the message of a run ended that way is written
// to, besides standard error (-1: none). A caller that has put standard
// error somewhere the end of the process loses (the Python module's capture
// of the messages) names the real standard error here meanwhile.
void CopyLoaderFatalMessageTo(int fd);

} // namespace eqdepth

#endif
