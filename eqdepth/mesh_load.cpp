// Loading a mesh file with Assimp, within bounds a hostile file cannot pass.
//
// Formats. Only the loaders of the formats modelling tools and scanners
// write are kept in the importer: OBJ (with its MTL library), PLY, STL,
// glTF 2 (.gltf, .glb), FBX, COLLADA (.dae), 3DS and OFF. They cover what
// Blender, Maya, 3ds Max, SketchUp, MeshLab and photogrammetry and scanner
// software export. The other loaders Assimp carries (about seventy
// extensions: game, demo-scene and archive formats, and the glTF 1.0
// loader, which follows a node that is its own child for ever) are removed
// from the importer, so that not even content sniffing can reach them, and
// a file of any other extension is refused by name. A glTF 1.0 file is
// refused by the glTF 2 loader, by its version.
//
// Files. Every file the loader opens (the mesh itself, an MTL library, a
// glTF buffer) goes through ConfinedIOSystem: it must be a regular file
// inside the mesh file's folder once ".." and links are resolved, of at
// most MeshLimits::file_bytes; at most MeshLimits::files of them, of
// MeshLimits::total_bytes together. A refused file fails the mesh line,
// naming the file and the reason, even when the loader would have gone on
// without it.
//
// Stack. The loaders recurse over the scene's nesting. The load runs on a
// thread of its own with a stack of LOADER_STACK bytes. Before the loader
// sees the file, the shapes it is known to follow by recursion are bounded
// from the text (the checks under "Before the load"): a glTF or COLLADA
// file whose nodes could nest deeper than that stack holds, JSON or ASCII
// FBX text nested as deep, COLLADA nodes that instance themselves and FBX
// objects connected in a cycle are refused with a message. Those checks
// cannot know every recursion of the library; what guarantees that no file
// can crash the run is the backstop (under "The backstop"): the stack's
// guard region and a fault handler that ends the run cleanly when the
// loader's stack runs out. The scene is built, used and destroyed (a
// recursive destructor) on that thread.
//
// Memory. The load allocates within MeshLimits::memory_bytes (LoadBudget):
// a count declared in a few bytes and allocated at once fails instead of
// taking the machine. Nodes and their depth are checked on the scene.
#include "eqdepth/mesh_load.h"

#include "common/confine.h"
#include "common/owned.h"
#include "eqdepth/eqdepth.h"
#include "eqdepth/load_budget.h"
#include "rastrum/limit_text.h"

#include <assimp/BaseImporter.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/importerdesc.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace eqdepth {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// The loader thread's stack. Measured on the deepest paths of the kept
// loaders (a glTF chain of nodes, COLLADA nodes inside each other) a level
// of nesting takes less than STACK_PER_LEVEL bytes of stack, in the
// sanitizer build too; a level of JSON or ASCII FBX text takes a few
// hundred bytes (the JSON parser under 100, the FBX parser under 400). A
// file is let in when its nesting cannot pass LOADER_STACK /
// STACK_PER_LEVEL levels.
constexpr std::size_t LOADER_STACK = 256 * MIB;
constexpr std::uint64_t STACK_PER_LEVEL = 8192;
constexpr std::uint64_t STACK_LEVELS = LOADER_STACK / STACK_PER_LEVEL;

// Below the loader's stack, LOADER_GUARD bytes that may not be touched: a
// stack that runs out faults there, and nowhere else (see the backstop).
// No frame of a loader comes near that size, so none can step over it into
// other memory. Above the guard's lowest page, the alternate stack the
// fault handler runs on (the loader's own stack is spent by then).
constexpr std::size_t LOADER_GUARD = 64 * MIB;
constexpr std::size_t SIGNAL_STACK = 256 * 1024;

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
    unsigned long long value = 0;
    if (!rastrum::detail::whole_number_above_zero(text, value) || value > UINT64_MAX / unit) {
        std::fprintf(stderr, "Warning: %s=\"%s\" is not a whole number above 0; the default is used\n", name, text);
        return fallback;
    }
    return value * unit;
}

// A stream over a file ConfinedIOSystem opened.
class ConfinedStream : public Assimp::IOStream {
public:
    ConfinedStream(common::OwnedFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    size_t Read(void *buffer, size_t size, size_t count) override
    {
        return size == 0 || count == 0 ? 0 : std::fread(buffer, size, count, file_.get());
    }
    size_t Write(const void *, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        if (offset > static_cast<size_t>(LONG_MAX))
            return aiReturn_FAILURE;
        return fseeko(file_.get(), static_cast<off_t>(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
    }
    size_t Tell() const override
    {
        const off_t at = ftello(file_.get());
        return at < 0 ? 0 : static_cast<size_t>(at);
    }
    size_t FileSize() const override { return static_cast<size_t>(size_); }
    void Flush() override {}

private:
    common::OwnedFile file_;
    std::uint64_t size_;
};

// The loader's only way to files: read-only, confined to one folder, within
// the limits. The first refusal is kept for the message.
class ConfinedIOSystem : public Assimp::IOSystem {
public:
    ConfinedIOSystem(std::string folder, const MeshLimits &limits) : folder_(std::move(folder)), limits_(limits) {}

    bool Exists(const char *path) const override
    {
        common::paths::Opened opened = common::paths::OpenConfined(folder_, path, limits_.file_bytes);
        if (opened.verdict == common::paths::Verdict::OPENED) {
            close(opened.fd);
            return true;
        }
        if (opened.verdict == common::paths::Verdict::REFUSED)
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
        common::paths::Opened opened = common::paths::OpenConfined(folder_, path, limits_.file_bytes);
        if (opened.verdict != common::paths::Verdict::OPENED) {
            if (opened.verdict != common::paths::Verdict::MISSING)
                refuse(path, opened.reason);
            return nullptr;
        }
        if (opened.size > limits_.total_bytes - bytes_) {
            close(opened.fd);
            refuse(path, "the files opened would pass " + std::to_string(limits_.total_bytes) + " bytes together");
            return nullptr;
        }
        common::OwnedFile file(fdopen(opened.fd, "rb"));
        if (!file) {
            close(opened.fd);
            return nullptr;
        }
        opens_++;
        bytes_ += opened.size;
        // The loader releases its streams with Close, or with delete.
        return std::make_unique<ConfinedStream>(std::move(file), opened.size).release();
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

// Every importer but those of the allowed formats is taken out, and the
// glTF 1.0 importer, which shares glTF 2's extensions (its name is Assimp's
// own, "glTF Importer"; glTF 2's is "glTF2 Importer"); the importer leaves
// the ones taken out to the caller.
void keep_allowed_loaders(Assimp::Importer &importer, std::vector<std::unique_ptr<Assimp::BaseImporter>> &removed)
{
    for (std::size_t i = importer.GetImporterCount(); i-- > 0;) {
        const aiImporterDesc *desc = importer.GetImporterInfo(i);
        bool allowed = false;
        const bool gltf1 = desc != nullptr && desc->mName != nullptr && std::strcmp(desc->mName, "glTF Importer") == 0;
        if (desc != nullptr && desc->mFileExtensions != nullptr && !gltf1) {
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

std::size_t count_of(std::string_view text, std::string_view word)
{
    std::size_t n = 0;
    for (std::size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + word.size()))
        n++;
    return n;
}

// The JSON chunk of a binary glTF (its first chunk), or the whole text.
std::string_view gltf_json(const std::string &bytes, bool binary)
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
    return std::string_view(bytes).substr(20,
                                          static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size() - 20)));
}

// ---- Before the load: the shapes the loaders follow by recursion ----

// An upper bound on how deep the loader may recurse over the file's nodes,
// from its text, for the formats that can nest in few bytes: every level of
// a glTF node tree needs a "children" key (written plainly, or with \\u
// escapes, which are counted too) in its JSON, every level of COLLADA a
// "<node" tag. 0 for the other formats.
std::uint64_t nesting_bound(const std::string &format, std::string_view text)
{
    if (format == "gltf" || format == "glb")
        return count_of(text, "children") + count_of(text, "\\u") + 1;
    if (format == "dae")
        return count_of(text, "<node") + count_of(text, "<instance_node") + 1;
    return 0;
}

// The deepest nesting of brackets in a text, which the parsers follow by
// recursion: JSON's arrays and objects, outside strings (which take
// backslash escapes); or the scopes ("{") of ASCII FBX, outside strings
// (which have no escapes and may span lines) and comments (from ";" to the
// end of the line, as the loader's tokenizer ends them). A closing bracket
// without its opening one is not counted below zero: the parser stops
// there.
std::uint64_t bracket_depth(std::string_view text, bool json)
{
    std::uint64_t depth = 0, deepest = 0;
    bool in_string = false, in_comment = false;
    for (std::size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (in_comment) {
            in_comment = !(c == '\n' || c == '\r' || c == '\f' || c == '\0');
        } else if (in_string) {
            if (json && c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (!json && c == ';') {
            in_comment = true;
        } else if (c == '{' || (json && c == '[')) {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || (json && c == ']')) && depth > 0) {
            depth--;
        }
    }
    return deepest;
}

// A vertex of the directed graph that lies on a cycle, or SIZE_MAX when the
// graph has none; a depth-first walk with a stack of its own.
std::size_t vertex_on_cycle(const std::vector<std::vector<std::size_t>> &edges)
{
    enum : char { UNSEEN, ON_PATH, DONE };
    std::vector<char> state(edges.size(), UNSEEN);
    std::vector<std::pair<std::size_t, std::size_t>> path; // vertex, its next edge
    for (std::size_t start = 0; start < edges.size(); start++) {
        if (state[start] != UNSEEN)
            continue;
        state[start] = ON_PATH;
        path.emplace_back(start, 0);
        while (!path.empty()) {
            const std::size_t v = path.back().first;
            if (path.back().second == edges[v].size()) {
                state[v] = DONE;
                path.pop_back();
                continue;
            }
            const std::size_t w = edges[v][path.back().second++];
            if (state[w] == ON_PATH)
                return w;
            if (state[w] == UNSEEN) {
                state[w] = ON_PATH;
                path.emplace_back(w, 0);
            }
        }
    }
    return SIZE_MAX;
}

bool xml_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of the attribute key in the text of a tag after its name, or
// empty. Entities are not decoded.
std::string xml_attribute(const std::string &tag, const std::string &key)
{
    const std::size_t n = tag.size();
    std::size_t p = 0;
    while (p < n) {
        if (xml_space(tag[p])) {
            p++;
            continue;
        }
        const std::size_t start = p;
        while (p < n && tag[p] != '=' && !xml_space(tag[p]))
            p++;
        const std::string name = tag.substr(start, p - start);
        while (p < n && xml_space(tag[p]))
            p++;
        if (p >= n || tag[p] != '=')
            continue;
        p++;
        while (p < n && xml_space(tag[p]))
            p++;
        if (p >= n || (tag[p] != '"' && tag[p] != '\''))
            continue;
        const char quote = tag[p++];
        const std::size_t end = tag.find(quote, p);
        if (end == std::string::npos)
            return std::string();
        if (name == key)
            return tag.substr(p, end - p);
        p = end + 1;
    }
    return std::string();
}

// A COLLADA <node> element as the cycle check sees it.
struct DaeNode {
    std::string id, name, sid;
    std::vector<std::size_t> children;  // the <node> elements inside it
    std::vector<std::string> instances; // the nodes its <instance_node> tags name
};

// The <node> elements of a COLLADA text, with what each holds and
// instances. Comments, CDATA sections, processing instructions and the
// document type are passed over.
std::vector<DaeNode> collada_nodes(const std::string &text)
{
    std::vector<DaeNode> nodes;
    std::vector<std::size_t> open; // the elements the text is inside
    const std::size_t n = text.size();
    std::size_t p = 0;
    const auto past = [&](std::size_t from, const char *end) {
        const std::size_t at = text.find(end, from);
        return at == std::string::npos ? n : at + std::strlen(end);
    };
    while ((p = text.find('<', p)) != std::string::npos) {
        if (text.compare(p, 4, "<!--") == 0) {
            p = past(p + 4, "-->");
            continue;
        }
        if (text.compare(p, 9, "<![CDATA[") == 0) {
            p = past(p + 9, "]]>");
            continue;
        }
        if (text.compare(p, 2, "<?") == 0 || text.compare(p, 2, "<!") == 0) {
            p = past(p + 2, text[p + 1] == '?' ? "?>" : ">");
            continue;
        }
        const bool closing = p + 1 < n && text[p + 1] == '/';
        const std::size_t name_start = p + 1 + (closing ? 1 : 0);
        std::size_t q = name_start;
        while (q < n && !xml_space(text[q]) && text[q] != '>' && text[q] != '/')
            q++;
        const std::string name = text.substr(name_start, q - name_start);
        // The tag ends at the first ">" outside an attribute's quotes.
        std::size_t end = q;
        for (char quote = 0; end < n && (quote != 0 || text[end] != '>'); end++)
            if (quote == 0 && (text[end] == '"' || text[end] == '\''))
                quote = text[end];
            else if (quote != 0 && text[end] == quote)
                quote = 0;
        if (end >= n)
            break;
        p = end + 1;
        const bool empty = text[end - 1] == '/';
        if (closing) {
            if (name == "node" && !open.empty())
                open.pop_back();
            continue;
        }
        if (name != "node" && name != "instance_node")
            continue;
        const std::string attributes = text.substr(q, end - q - (empty ? 1 : 0));
        if (name == "instance_node") {
            std::string url = xml_attribute(attributes, "url");
            if (!url.empty() && url[0] == '#')
                url.erase(0, 1);
            if (!open.empty())
                nodes[open.back()].instances.push_back(url);
            continue;
        }
        DaeNode node;
        node.id = xml_attribute(attributes, "id");
        node.name = xml_attribute(attributes, "name");
        node.sid = xml_attribute(attributes, "sid");
        nodes.push_back(std::move(node));
        if (!open.empty())
            nodes[open.back()].children.push_back(nodes.size() - 1);
        if (!empty)
            open.push_back(nodes.size() - 1);
    }
    return nodes;
}

// COLLADA nodes that contain themselves: a node whose <instance_node> names
// the node itself, or one it lies in, directly or through other instances;
// the loader would follow it for ever. An instance names the nodes the
// loader could take for it: those of that id, or, when none has it, those
// of that name, or else of that sid. Returns a description of a node on
// the cycle, or empty. A name the check does not read as the loader does
// (spelt with entities) is left to the backstop.
std::string collada_cycle(const std::string &text)
{
    const std::vector<DaeNode> nodes = collada_nodes(text);
    std::unordered_map<std::string, std::vector<std::size_t>> by_id, by_name, by_sid;
    for (std::size_t k = 0; k < nodes.size(); k++) {
        if (!nodes[k].id.empty())
            by_id[nodes[k].id].push_back(k);
        if (!nodes[k].name.empty())
            by_name[nodes[k].name].push_back(k);
        if (!nodes[k].sid.empty())
            by_sid[nodes[k].sid].push_back(k);
    }
    std::vector<std::vector<std::size_t>> edges(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); k++) {
        edges[k] = nodes[k].children;
        for (const std::string &target : nodes[k].instances)
            for (const auto *names : {&by_id, &by_name, &by_sid}) {
                const auto found = names->find(target);
                if (found != names->end()) {
                    edges[k].insert(edges[k].end(), found->second.begin(), found->second.end());
                    break;
                }
            }
    }
    const std::size_t k = vertex_on_cycle(edges);
    if (k == SIZE_MAX)
        return std::string();
    const DaeNode &node = nodes[k];
    const std::string &called = !node.id.empty() ? node.id : !node.name.empty() ? node.name : node.sid;
    return "its node \"" + called + "\" contains itself (through <instance_node>)";
}

// FBX objects connected in a cycle. The loader builds the node tree from
// the object-to-object connections (C: "OO", child, parent) by recursion
// from the root, and would follow a cycle for ever. Read from an ASCII
// file's lines; a binary file's cycles are left to the backstop. Returns a
// description of an object on the cycle, or empty.
std::string fbx_cycle(const std::string &text)
{
    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<std::uint64_t> ids;
    std::vector<std::vector<std::size_t>> edges;
    const auto vertex = [&](std::uint64_t id) {
        const auto found = index.emplace(id, ids.size());
        if (found.second) {
            ids.push_back(id);
            edges.emplace_back();
        }
        return found.first->second;
    };
    // A decimal object id at p, as the loader reads one; false when none.
    const auto read_id = [&](std::size_t &p, std::uint64_t &id) {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            p++;
        if (p >= text.size() || text[p] < '0' || text[p] > '9')
            return false;
        id = 0;
        for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; p++)
            id = id * 10 + static_cast<std::uint64_t>(text[p] - '0');
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            p++;
        return true;
    };
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t next = std::min(text.find('\n', line), text.size());
        std::size_t p = text.find_first_not_of(" \t\r", line);
        std::uint64_t child = 0, parent = 0;
        if (p < next && text.compare(p, 2, "C:") == 0) {
            p = text.find_first_not_of(" \t", p + 2);
            if (p < next && text.compare(p, 4, "\"OO\"") == 0) {
                p = text.find_first_not_of(" \t", p + 4);
                if (p < next && text[p] == ',' && read_id(++p, child) && p < next && text[p] == ',' &&
                    read_id(++p, parent) && p <= next) {
                    const std::size_t from = vertex(child);
                    const std::size_t to = vertex(parent);
                    edges[from].push_back(to);
                }
            }
        }
        line = next + 1;
    }
    const std::size_t k = vertex_on_cycle(edges);
    if (k == SIZE_MAX)
        return std::string();
    return "its objects' connections form a cycle (through object " + std::to_string(ids[k]) + ")";
}

bool fbx_binary(const std::string &bytes)
{
    return bytes.compare(0, 18, "Kaydara FBX Binary") == 0;
}

// Why the file is refused before the loader sees it, or empty: what the
// checks above find in the text of a glTF, COLLADA or ASCII FBX file.
std::string refusal_before_load(const std::string &format, const std::string &bytes)
{
    const std::string levels = std::to_string(STACK_LEVELS);
    const bool gltf = format == "gltf" || format == "glb";
    const bool fbx_text = format == "fbx" && !fbx_binary(bytes);
    const std::string_view text = gltf ? gltf_json(bytes, format == "glb") : std::string_view(bytes);
    if (nesting_bound(format, text) > STACK_LEVELS)
        return "its nodes could nest deeper than the " + levels + " levels the loader can follow";
    if ((gltf || fbx_text) && bracket_depth(text, gltf) > STACK_LEVELS)
        return "its text nests deeper than the " + levels + " levels the loader can follow";
    if (format == "dae")
        return collada_cycle(bytes);
    if (fbx_text)
        return fbx_cycle(bytes);
    return std::string();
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
    common::paths::Opened opened = common::paths::OpenConfined(folder, path, limits.file_bytes);
    if (opened.verdict != common::paths::Verdict::OPENED) {
        reason = opened.reason;
        return false;
    }
    common::OwnedFile file(fdopen(opened.fd, "rb"));
    if (!file) {
        close(opened.fd);
        reason = std::strerror(errno);
        return false;
    }
    try {
        bytes.resize(static_cast<std::size_t>(std::min(count, opened.size)));
    } catch (const std::bad_alloc &) {
        reason = "out of memory";
        return false;
    }
    const bool ok = bytes.empty() || std::fread(&bytes[0], 1, bytes.size(), file.get()) == bytes.size();
    file.reset();
    if (!ok)
        reason = "it cannot be read";
    return ok;
}

// The text refusal_before_load examines: all of a glTF, COLLADA or ASCII
// FBX file, the header and JSON chunk of a binary glTF, the signature of a
// binary FBX, nothing of the other formats.
bool read_check_text(const std::string &folder, const std::string &path, const std::string &format,
                     const MeshLimits &limits, std::string &bytes, std::string &reason)
{
    const bool text = format == "gltf" || format == "dae";
    const std::uint64_t head = format == "glb" ? 20 : format == "fbx" ? 18 : 0;
    if (!read_mesh_prefix(folder, path, limits, text ? UINT64_MAX : head, bytes, reason))
        return false;
    if (format == "fbx" && !fbx_binary(bytes))
        return read_mesh_prefix(folder, path, limits, UINT64_MAX, bytes, reason);
    if (format != "glb" || bytes.size() < 20)
        return true;
    const std::uint64_t json = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[12])) |
                               static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[13])) << 8 |
                               static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[14])) << 16 |
                               static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[15])) << 24;
    return read_mesh_prefix(folder, path, limits, 20 + json, bytes, reason);
}

// ---- The backstop: the loader's stack running out ends the run cleanly ----
//
// The checks before the load bound the recursions of the loaders that are
// known; a library of this size may recurse over a shape nobody measured.
// Whatever the file, this is what keeps the run from crashing: the loader
// thread's stack is a mapping of this program's own with LOADER_GUARD bytes
// that may not be touched below it, and a handler of SIGSEGV and SIGBUS,
// running on an alternate stack of that thread, takes a fault inside that
// guard, on that thread, for what it is: the stack ran out. It then prints
// the mesh line's failure, removes the temporary files of the outputs being
// written (as the handler of SIGINT and SIGTERM does: common/owned.h), and
// ends the process with status -1. Any other fault goes on to the handler
// that was there before (the default, or a sanitizer's, which reports it).
//
// Why the run ends rather than the mesh line failing: the fault arrives in
// the middle of the library's code, with whatever locks (the allocator's
// among them) and half-built structures it held; no jump out of the
// handler leaves a process in which anything may safely run again, so only
// calls that are safe in a signal handler are made, and then _exit. Why
// not load in a forked child instead, which could fail alone: the process
// may have other threads (the Python module's, the renderer's), and after
// fork a child of such a process may call only what a signal handler may
// call until it execs; the loader is not such code, and the scene would
// have to be copied back across a pipe besides.
//
// AddressSanitizer installs its own handler of SIGSEGV and lets a program
// install one over it (its allow_user_segv_handler, on by default): its
// report of a stack overflow never comes for the loader's stack, and every
// other fault still reaches it.

// One loader thread's guard, for the handler: [low, high) on the thread
// whose kernel id is thread, loading the mesh called name. The fields are
// written before used is set, by the loader thread itself.
struct GuardSlot {
    std::atomic<int> used{0};
    std::atomic<long> thread{0};
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    char name[4096] = {};
};

constexpr int GUARD_SLOTS = 16;
GuardSlot guard_slots[GUARD_SLOTS];
bool guard_slot_taken[GUARD_SLOTS] = {};
std::mutex guard_slots_mutex;
std::condition_variable guard_slot_freed;

struct sigaction fault_before[2]; // SIGSEGV's and SIGBUS's handlers before this one
std::atomic<bool> abort_when_stack_runs_out{false};
std::atomic<int> fatal_message_copy{-1};

void write_text_to(int fd, const char *text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void write_text(const char *text)
{
    write_text_to(STDERR_FILENO, text);
    const int copy = fatal_message_copy.load();
    if (copy >= 0 && copy != STDERR_FILENO)
        write_text_to(copy, text);
}

// Ends the process (see above). Neither this function nor what it calls is
// declared not to return: a sanitizer's bookkeeping of such a call looks at
// the stack, and would warn about the alternate one. So the process ends by
// the system call that _exit makes, and a requested abort is raised.
void stack_ran_out(const GuardSlot &slot)
{
    write_text("Failed to read mesh \"");
    write_text(slot.name);
    write_text("\": the loader ran out of stack on it (nodes nested too deep, or nodes that contain themselves); "
               "the run ends here\n");
    common::live_temporaries::remove_all();
    if (abort_when_stack_runs_out.load())
        raise(SIGABRT);
    syscall(SYS_exit_group, DEPTH_FAILED);
}

void on_fault(int number, siginfo_t *info, void *context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const long self = syscall(SYS_gettid);
    for (const GuardSlot &slot : guard_slots)
        if (slot.used.load() == 1 && slot.thread.load() == self && address >= slot.low && address < slot.high)
            stack_ran_out(slot);
    const struct sigaction &before = fault_before[number == SIGBUS ? 1 : 0];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(number, info, context);
        return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(number);
        return;
    }
    // The default action, as without this handler: the fault comes again
    // on return and ends the process; a signal that was sent is sent again.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(number, &plain, nullptr);
    if (info->si_code <= 0)
        raise(number);
}

void install_fault_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &fault_before[0]);
        sigaction(SIGBUS, &action, &fault_before[1]);
    });
}

// A slot for one loader thread, waiting while all are taken.
class GuardSlotLease {
public:
    GuardSlotLease()
    {
        std::unique_lock<std::mutex> lock(guard_slots_mutex);
        guard_slot_freed.wait(lock, [this] {
            for (index_ = 0; index_ < GUARD_SLOTS; index_++)
                if (!guard_slot_taken[index_])
                    return true;
            return false;
        });
        guard_slot_taken[index_] = true;
    }
    ~GuardSlotLease()
    {
        guard_slots[index_].used.store(0);
        {
            std::lock_guard<std::mutex> lock(guard_slots_mutex);
            guard_slot_taken[index_] = false;
        }
        guard_slot_freed.notify_one();
    }
    GuardSlotLease(const GuardSlotLease &) = delete;
    GuardSlotLease &operator=(const GuardSlotLease &) = delete;
    GuardSlot &slot() const { return guard_slots[index_]; }

private:
    int index_ = 0;
};

// The memory of one loader thread, one mapping from low addresses to high:
// a page nothing may touch, the alternate signal stack, the guard, and the
// stack itself.
class LoaderMemory {
public:
    LoaderMemory()
    {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = page_ + SIGNAL_STACK + LOADER_GUARD + LOADER_STACK;
        void *base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            return;
        base_ = static_cast<char *>(base);
        if (mprotect(signal_stack(), SIGNAL_STACK, PROT_READ | PROT_WRITE) != 0 ||
            mprotect(stack(), LOADER_STACK, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, size_);
            base_ = nullptr;
        }
    }
    ~LoaderMemory()
    {
        if (base_ != nullptr)
            munmap(base_, size_);
    }
    LoaderMemory(const LoaderMemory &) = delete;
    LoaderMemory &operator=(const LoaderMemory &) = delete;

    bool ok() const { return base_ != nullptr; }
    char *signal_stack() const { return base_ + page_; }
    char *guard() const { return base_ + page_ + SIGNAL_STACK; }
    char *stack() const { return guard() + LOADER_GUARD; }

private:
    char *base_ = nullptr;
    std::size_t page_ = 0;
    std::size_t size_ = 0;
};

// A function run on the loader thread, and what the thread needs to be
// watched over.
struct LoaderTask {
    std::function<int()> body;
    int result = DEPTH_FAILED;
    const std::string *name = nullptr;
    LoaderMemory *memory = nullptr;
    GuardSlot *slot = nullptr;
};

void *run_loader_task(void *argument)
{
    auto *task = static_cast<LoaderTask *>(argument);
    // The handler's stack, for this thread only; the one it had before (a
    // sanitizer gives each thread one) is put back at the end.
    stack_t alternate{};
    alternate.ss_sp = task->memory->signal_stack();
    alternate.ss_size = SIGNAL_STACK;
    stack_t before{};
    const bool alternate_set = sigaltstack(&alternate, &before) == 0;
    if (alternate_set) {
        GuardSlot &slot = *task->slot;
        const std::size_t length = std::min(task->name->size(), sizeof slot.name - 1);
        std::memcpy(slot.name, task->name->data(), length);
        slot.name[length] = '\0';
        slot.low = reinterpret_cast<std::uintptr_t>(task->memory->guard());
        slot.high = slot.low + LOADER_GUARD;
        slot.thread.store(syscall(SYS_gettid));
        slot.used.store(1);
    }
    try {
        task->result = task->body();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "eqdepth: out of memory\n");
        task->result = DEPTH_FAILED;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "eqdepth: %s\n", e.what());
        task->result = DEPTH_FAILED;
    }
    task->slot->used.store(0);
    if (alternate_set)
        sigaltstack(&before, nullptr);
    return nullptr;
}

// Runs the task on a new thread of LOADER_STACK bytes of stack, watched
// over by the backstop, and waits for it; false when no such thread can be
// started.
bool run_on_loader_thread(LoaderTask &task)
{
    install_fault_handler();
    LoaderMemory memory;
    if (!memory.ok())
        return false;
    GuardSlotLease lease;
    task.memory = &memory;
    task.slot = &lease.slot();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_t thread;
    const bool started = pthread_attr_setstack(&attr, memory.stack(), LOADER_STACK) == 0 &&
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

void AbortWhenLoaderStackRunsOut()
{
    abort_when_stack_runs_out.store(true);
}

void CopyLoaderFatalMessageTo(int fd)
{
    fatal_message_copy.store(fd);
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
    bool read = common::paths::RealFolderOf(path, folder, reason) &&
                read_check_text(folder, path, format, limits, bytes, reason);
    if (read) {
        try {
            reason = refusal_before_load(format, bytes);
        } catch (const std::bad_alloc &) {
            reason = "out of memory";
        }
        read = reason.empty();
    }
    bytes = std::string();
    if (!read) {
        std::fprintf(stderr, "Failed to read mesh \"%s\": %s\n", path.c_str(), reason.c_str());
        return DEPTH_FAILED;
    }
    LoaderTask task;
    task.name = &path;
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
