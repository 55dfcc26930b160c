/*
 * Loading a mesh file with Assimp, within bounds a hostile file cannot pass.
 *
 * Formats. Only the loaders of the formats modelling tools and scanners
 * write are kept in the importer: OBJ (with its MTL library), PLY, STL,
 * glTF 1 and 2 (.gltf, .glb), FBX, COLLADA (.dae), 3DS and OFF. They cover
 * what Blender, Maya, 3ds Max, SketchUp, MeshLab and photogrammetry and
 * scanner software export. The other loaders Assimp carries (about seventy
 * extensions: game, demo-scene and archive formats) are removed from the
 * importer, so that not even content sniffing can reach them, and a file
 * of any other extension is refused by name.
 *
 * Files. Every file the loader opens (the mesh itself, an MTL library, a
 * glTF buffer) goes through ConfinedIOSystem: it must be a regular file
 * inside the mesh file's folder once ".." and links are resolved, of at
 * most MeshLimits::file_bytes; at most MeshLimits::files of them, of
 * MeshLimits::total_bytes together. A refused file fails the mesh line,
 * naming the file and the reason, even when the loader would have gone on
 * without it.
 *
 * Stack. The loaders recurse over the scene's nesting. The load runs on a
 * thread of its own with a stack of LOADER_STACK bytes, and a glTF or
 * COLLADA file whose text could nest deeper than that stack holds is
 * refused before the loader sees it (nesting_bound). The scene is built,
 * used and destroyed (a recursive destructor) on that thread.
 *
 * Memory. The load allocates within MeshLimits::memory_bytes (LoadBudget):
 * a count declared in a few bytes and allocated at once fails instead of
 * taking the machine. Nodes and their depth are checked on the scene.
 */
#include "eqdepth/mesh_load.h"

#include "common/confine.h"
#include "eqdepth/eqdepth.h"
#include "eqdepth/load_budget.h"

#include <assimp/BaseImporter.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/importerdesc.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace eqdepth {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// The loader thread's stack. Measured on the deepest paths of the kept
// loaders (a glTF chain of nodes, COLLADA nodes inside each other) a level
// of nesting takes less than STACK_PER_LEVEL bytes of stack, in the
// sanitizer build too; a file is let in when its nesting cannot pass
// LOADER_STACK / STACK_PER_LEVEL levels.
constexpr std::size_t LOADER_STACK = 256 * MIB;
constexpr std::uint64_t STACK_PER_LEVEL = 8192;
constexpr std::uint64_t STACK_LEVELS = LOADER_STACK / STACK_PER_LEVEL;

const char *const ALLOWED_FORMATS[] = {"obj", "ply", "stl", "gltf", "glb", "fbx", "dae", "3ds", "off"};

// Only the validation, which refuses out-of-range indices and the like
// before anything here reads them: nothing that moves, merges or makes up
// vertices. Polygons are split in mesh.cpp, as a fan from their first
// vertex like a "quad" line; the loader's own triangulation aborts the
// process on some damaged files.
constexpr unsigned IMPORT_FLAGS = aiProcess_ValidateDataStructure;

std::uint64_t limit_from_environment(const char *name, std::uint64_t fallback, std::uint64_t unit)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || value == 0 || text[0] == '-' || value > UINT64_MAX / unit) {
        std::fprintf(stderr, "Warning: %s=\"%s\" is not a whole number above 0; the default is used\n", name, text);
        return fallback;
    }
    return value * unit;
}

// A stream over a file ConfinedIOSystem opened.
class ConfinedStream : public Assimp::IOStream {
public:
    ConfinedStream(FILE *file, std::uint64_t size) : file_(file), size_(size) {}
    ~ConfinedStream() override { std::fclose(file_); }
    size_t Read(void *buffer, size_t size, size_t count) override
    {
        return size == 0 || count == 0 ? 0 : std::fread(buffer, size, count, file_);
    }
    size_t Write(const void *, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        if (offset > static_cast<size_t>(LONG_MAX))
            return aiReturn_FAILURE;
        return fseeko(file_, static_cast<off_t>(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
    }
    size_t Tell() const override
    {
        const off_t at = ftello(file_);
        return at < 0 ? 0 : static_cast<size_t>(at);
    }
    size_t FileSize() const override { return static_cast<size_t>(size_); }
    void Flush() override {}

private:
    FILE *file_;
    std::uint64_t size_;
};

// The loader's only way to files: read-only, confined to one folder, within
// the limits. The first refusal is kept for the message.
class ConfinedIOSystem : public Assimp::IOSystem {
public:
    ConfinedIOSystem(std::string folder, const MeshLimits &limits) : folder_(std::move(folder)), limits_(limits) {}

    bool Exists(const char *path) const override
    {
        rastrum::paths::Opened opened = rastrum::paths::OpenConfined(folder_, path, limits_.file_bytes);
        if (opened.verdict == rastrum::paths::Verdict::OPENED) {
            close(opened.fd);
            return true;
        }
        if (opened.verdict == rastrum::paths::Verdict::REFUSED)
            refuse(path, opened.reason);
        return false;
    }

    char getOsSeparator() const override { return '/'; }

    Assimp::IOStream *Open(const char *path, const char *mode) override
    {
        if (mode == nullptr || std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
            std::strchr(mode, '+') != nullptr) {
            refuse(path, "the loader asked to write it");
            return nullptr;
        }
        if (opens_ >= limits_.files) {
            refuse(path, "the loader opened " + std::to_string(opens_) + " files, the limit");
            return nullptr;
        }
        rastrum::paths::Opened opened = rastrum::paths::OpenConfined(folder_, path, limits_.file_bytes);
        if (opened.verdict != rastrum::paths::Verdict::OPENED) {
            if (opened.verdict != rastrum::paths::Verdict::MISSING)
                refuse(path, opened.reason);
            return nullptr;
        }
        if (opened.size > limits_.total_bytes - bytes_) {
            close(opened.fd);
            refuse(path, "the files opened would pass " + std::to_string(limits_.total_bytes) + " bytes together");
            return nullptr;
        }
        FILE *file = fdopen(opened.fd, "rb");
        if (file == nullptr) {
            close(opened.fd);
            return nullptr;
        }
        opens_++;
        bytes_ += opened.size;
        // The loader releases its streams with Close, or with delete.
        return std::make_unique<ConfinedStream>(file, opened.size).release();
    }

    void Close(Assimp::IOStream *stream) override { std::unique_ptr<Assimp::IOStream> owned(stream); }

    bool refused() const { return !refused_path_.empty(); }
    std::string refusal() const { return "\"" + refused_path_ + "\" is refused: " + refused_reason_; }

private:
    void refuse(const char *path, const std::string &reason) const
    {
        if (refused_path_.empty()) {
            refused_path_ = path != nullptr && *path != '\0' ? path : "(no name)";
            refused_reason_ = reason;
        }
    }

    std::string folder_;
    MeshLimits limits_;
    std::uint64_t opens_ = 0;
    std::uint64_t bytes_ = 0;
    mutable std::string refused_path_;
    mutable std::string refused_reason_;
};

// Every importer but those of the allowed formats is taken out; the
// importer leaves the ones taken out to the caller.
void keep_allowed_loaders(Assimp::Importer &importer, std::vector<std::unique_ptr<Assimp::BaseImporter>> &removed)
{
    for (std::size_t i = importer.GetImporterCount(); i-- > 0;) {
        const aiImporterDesc *desc = importer.GetImporterInfo(i);
        bool allowed = false;
        if (desc != nullptr && desc->mFileExtensions != nullptr) {
            const std::string list = std::string(" ") + desc->mFileExtensions + " ";
            for (const char *format : ALLOWED_FORMATS)
                if (list.find(std::string(" ") + format + " ") != std::string::npos)
                    allowed = true;
        }
        if (allowed)
            continue;
        Assimp::BaseImporter *loader = importer.GetImporter(i);
        if (loader != nullptr && importer.UnregisterLoader(loader) == AI_SUCCESS)
            removed.emplace_back(loader);
    }
}

std::size_t count_of(const std::string &text, const char *word)
{
    std::size_t n = 0;
    const std::size_t length = std::strlen(word);
    for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + length))
        n++;
    return n;
}

// The JSON chunk of a binary glTF (its first chunk), or the whole text.
std::string gltf_json(const std::string &bytes, bool binary)
{
    if (!binary || bytes.size() < 20)
        return bytes;
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    const std::uint64_t length = le32(12);
    return bytes.substr(20, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size() - 20)));
}

// An upper bound on how deep the loader may recurse over the file's nodes,
// from its text, for the formats that can nest in few bytes: every level of
// a glTF node tree needs a "children" key (written plainly, or with \u
// escapes, which are counted too), every level of COLLADA a "<node" tag.
// 0 for the other formats.
std::uint64_t nesting_bound(const std::string &format, const std::string &bytes)
{
    if (format == "gltf" || format == "glb") {
        const std::string json = gltf_json(bytes, format == "glb");
        return count_of(json, "children") + count_of(json, "\\u") + 1;
    }
    if (format == "dae")
        return count_of(bytes, "<node") + count_of(bytes, "<instance_node") + 1;
    return 0;
}

// Nodes and depth of the scene's tree, walked without recursion; false when
// either passes its limit (the walk stops there).
bool scene_within_limits(const aiScene *scene, const MeshLimits &limits, std::string &reason)
{
    if (scene->mRootNode == nullptr)
        return true;
    std::vector<std::pair<const aiNode *, std::uint64_t>> stack{{scene->mRootNode, 1}};
    std::uint64_t nodes = 0;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (++nodes > limits.nodes) {
            reason = "its nodes pass the limit of " + std::to_string(limits.nodes) + " (EQDEPTH_MESH_NODES)";
            return false;
        }
        if (depth > limits.depth) {
            reason = "its nodes nest deeper than the limit of " + std::to_string(limits.depth) +
                     " levels (EQDEPTH_MESH_DEPTH)";
            return false;
        }
        for (unsigned k = 0; k < node->mNumChildren; k++)
            if (node->mChildren[k] != nullptr)
                stack.emplace_back(node->mChildren[k], depth + 1);
    }
    return true;
}

// What the loader thread runs: import, check, use, and destroy the scene,
// all on that thread. Every failure is printed here.
int import_and_use(const std::string &path, const std::string &folder, const MeshLimits &limits,
                   const std::function<int(const aiScene *)> &use)
{
    std::vector<std::unique_ptr<Assimp::BaseImporter>> removed;
    Assimp::Importer importer;
    keep_allowed_loaders(importer, removed);
    auto io = std::make_unique<ConfinedIOSystem>(folder, limits);
    ConfinedIOSystem *confined = io.get();
    importer.SetIOHandler(io.release()); // the importer owns and deletes it

    const aiScene *scene = nullptr;
    bool exceeded = false;
    {
        LoadBudget budget(limits.memory_bytes);
        try {
            scene = importer.ReadFile(path, IMPORT_FLAGS);
        } catch (const std::bad_alloc &) {
            scene = nullptr;
        }
        exceeded = budget.exceeded();
    }
    std::string reason;
    if (confined->refused())
        reason = confined->refusal();
    else if (exceeded)
        reason = "the load would take more than " + std::to_string(limits.memory_bytes / MIB) +
                 " MiB of memory (EQDEPTH_MESH_MEMORY_MB)";
    else if (scene == nullptr)
        reason = importer.GetErrorString();
    else if (!scene_within_limits(scene, limits, reason))
        ;
    else
        return use(scene);
    std::fprintf(stderr, "Failed to read mesh \"%s\": %s\n", path.c_str(), reason.c_str());
    return DEPTH_FAILED;
}

// Reads at most count bytes from the start of the mesh file, through the
// same confinement as the loader (so a file refused is refused here first).
bool read_mesh_prefix(const std::string &folder, const std::string &path, const MeshLimits &limits, std::uint64_t count,
                      std::string &bytes, std::string &reason)
{
    rastrum::paths::Opened opened = rastrum::paths::OpenConfined(folder, path, limits.file_bytes);
    if (opened.verdict != rastrum::paths::Verdict::OPENED) {
        reason = opened.reason;
        return false;
    }
    FILE *file = fdopen(opened.fd, "rb");
    if (file == nullptr) {
        close(opened.fd);
        reason = std::strerror(errno);
        return false;
    }
    try {
        bytes.resize(static_cast<std::size_t>(std::min(count, opened.size)));
    } catch (const std::bad_alloc &) {
        std::fclose(file);
        reason = "out of memory";
        return false;
    }
    const bool ok = bytes.empty() || std::fread(&bytes[0], 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    if (!ok)
        reason = "it cannot be read";
    return ok;
}

// The text nesting_bound examines: all of a glTF or COLLADA file, the
// header and JSON chunk of a binary glTF, nothing of the other formats.
bool read_nesting_text(const std::string &folder, const std::string &path, const std::string &format,
                       const MeshLimits &limits, std::string &bytes, std::string &reason)
{
    const bool text = format == "gltf" || format == "dae";
    if (!read_mesh_prefix(folder, path, limits, text ? UINT64_MAX : format == "glb" ? 20 : 0, bytes, reason))
        return false;
    if (format != "glb" || bytes.size() < 20)
        return true;
    const std::uint64_t json = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[12])) |
                               static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[13])) << 8 |
                               static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[14])) << 16 |
                               static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[15])) << 24;
    return read_mesh_prefix(folder, path, limits, 20 + json, bytes, reason);
}

// A function run on a thread with a stack of its own size.
struct LoaderTask {
    std::function<int()> body;
    int result = DEPTH_FAILED;
};

void *run_loader_task(void *argument)
{
    auto *task = static_cast<LoaderTask *>(argument);
    try {
        task->result = task->body();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "eqdepth: out of memory\n");
        task->result = DEPTH_FAILED;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "eqdepth: %s\n", e.what());
        task->result = DEPTH_FAILED;
    }
    return nullptr;
}

// Runs body on a new thread of LOADER_STACK bytes of stack and waits for it;
// false when no such thread can be started.
bool run_on_loader_thread(LoaderTask &task)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, LOADER_STACK) == 0 &&
                         pthread_create(&thread, &attr, run_loader_task, &task) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

} // namespace

// Assimp 5.2 leaks some of what it built when a loader gives up half way
// (its PLY reader when an allocation is refused, for one); those leaks are
// the library's and are not reported by LeakSanitizer in the sanitizer
// build. Everything this program allocates is owned by containers, and the
// importer is destroyed on every path.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libassimp.so\n";
}

MeshLimits MeshLimitsFromEnvironment()
{
    MeshLimits limits;
    limits.file_bytes = limit_from_environment("EQDEPTH_MESH_FILE_MB", 1024 * MIB, MIB);
    limits.total_bytes = limits.file_bytes > UINT64_MAX / 4 ? UINT64_MAX : limits.file_bytes * 4;
    limits.files = 1000;
    limits.memory_bytes = limit_from_environment("EQDEPTH_MESH_MEMORY_MB", 4096 * MIB, MIB);
    limits.nodes = limit_from_environment("EQDEPTH_MESH_NODES", 1000000, 1);
    limits.depth = limit_from_environment("EQDEPTH_MESH_DEPTH", 10000, 1);
    return limits;
}

std::string MeshFormat(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    std::string extension = path.substr(dot + 1);
    for (char &c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const char *format : ALLOWED_FORMATS)
        if (extension == format)
            return extension;
    return std::string();
}

int LoadMeshFile(const std::string &path, const MeshLimits &limits, const std::function<int(const aiScene *)> &use)
{
    const std::string format = MeshFormat(path);
    if (format.empty()) {
        std::fprintf(stderr,
                     "Failed to read mesh \"%s\": not a format eqdepth reads (its name must end in .obj, .ply, "
                     ".stl, .gltf, .glb, .fbx, .dae, .3ds or .off)\n",
                     path.c_str());
        return DEPTH_FAILED;
    }
    std::string folder, reason, bytes;
    if (!rastrum::paths::RealFolderOf(path, folder, reason) ||
        !read_nesting_text(folder, path, format, limits, bytes, reason)) {
        std::fprintf(stderr, "Failed to read mesh \"%s\": %s\n", path.c_str(), reason.c_str());
        return DEPTH_FAILED;
    }
    const std::uint64_t bound = nesting_bound(format, bytes);
    bytes = std::string();
    if (bound > STACK_LEVELS) {
        std::fprintf(stderr,
                     "Failed to read mesh \"%s\": its nodes could nest deeper than the %llu levels the "
                     "loader can follow\n",
                     path.c_str(), static_cast<unsigned long long>(STACK_LEVELS));
        return DEPTH_FAILED;
    }
    LoaderTask task;
    task.body = [&] { return import_and_use(path, folder, limits, use); };
    if (!run_on_loader_thread(task)) {
        std::fprintf(stderr,
                     "Failed to read mesh \"%s\": no thread with a %zu MiB stack can be started for the "
                     "loader\n",
                     path.c_str(), LOADER_STACK / MIB);
        return DEPTH_FAILED;
    }
    return task.result;
}

} // namespace eqdepth
