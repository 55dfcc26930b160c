// Mesh files in the model: "mesh FILENAME [options]". The file is read with
// Assimp (OBJ, PLY, STL, glTF/GLB, FBX, 3DS and the rest it knows), which
// only triangulates polygons and checks the data it built; it is not let
// join, reorder or generate anything, so the vertex values are the file's.
// The node tree is walked here with its transforms composed in double
// precision. Each triangle then takes the same path as a "triangle" line:
// a random colour, the line's options, the camera offset and the pan, and
// its derived data, so a mesh and the same triangles written as "triangle"
// lines give the same scene bit for bit.
//
// How the file is loaded (formats, the files the loader may open, its
// thread and limits) is mesh_load.cpp's. The colours, texture coordinates
// and normals of the triangles, and their textures, are taken from the file
// by mesh_material.cpp. Only these three sources include Assimp's headers.
#include "eqdepth/eqdepth.h"
#include "eqdepth/mesh_material.h"

#include "common/parallel.h"
#include "eqdepth/mesh_load.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace eqdepth {

namespace {

// Where the loader's PLY reader finds its magic "ply" (in any case, as it
// takes it): at the start, or after the first line end when the file
// starts with one (the reader passes over the line end it starts at);
// std::string::npos when the reader would not take the file.
std::size_t ply_magic(const char *data, std::size_t size)
{
    std::size_t p = 0;
    const auto line_end = [](char c) { return c == '\r' || c == '\n' || c == '\0' || c == '\f'; };
    if (size > 0 && line_end(data[0])) {
        const char *feed = static_cast<const char *>(std::memchr(data, '\n', size));
        if (feed == nullptr)
            return std::string::npos;
        p = static_cast<std::size_t>(feed - data) + 1;
    }
    if (size - p < 3)
        return std::string::npos;
    for (std::size_t k = 0; k < 3; k++)
        if (std::tolower(static_cast<unsigned char>(data[p + k])) != "ply"[k])
            return std::string::npos;
    return p;
}

// The loader's PLY reader never returns from a header without its
// "end_header" line; such a file is refused before it gets there. The line
// must hold the word alone, at its start (after spaces or tabs at most).
bool ply_without_header_end(const char *data, std::size_t size)
{
    if (ply_magic(data, size) == std::string::npos)
        return false;
    const std::string text(data, size);
    const std::string word = "end_header";
    for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) {
        std::size_t q = p;
        while (q > 0 && (text[q - 1] == ' ' || text[q - 1] == '\t'))
            q--;
        const bool line_start = q > 0 && (text[q - 1] == '\n' || text[q - 1] == '\r');
        const std::size_t after = p + word.size();
        const bool word_end = after == text.size() || std::isspace(static_cast<unsigned char>(text[after]));
        if (line_start && word_end)
            return false;
    }
    return true;
}

bool ply_type(const std::string &word)
{
    static const char *const TYPES[] = {"char", "uchar", "short", "ushort", "int",   "uint",   "float",   "double",
                                        "int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"};
    for (const char *type : TYPES)
        if (word == type)
            return true;
    return false;
}

// The first line of a PLY header (counting from 1) that is not one the
// format defines, or 0. The loader's PLY reader reads on past such lines
// (an unknown property type, a second format line) and has been seen to
// free memory it did not allocate on such a file, so they are refused
// before it gets there. The header is the text up to its end_header line,
// which ply_without_header_end has found.
int ply_header_fault(const char *data, std::size_t size)
{
    std::size_t p = ply_magic(data, size);
    if (p == std::string::npos)
        return 0;
    bool format = false, element = false;
    const bool first_line_skipped = p > 0;
    for (int number = first_line_skipped ? 2 : 1; p < size; number++) {
        const std::size_t end = std::min(static_cast<std::size_t>(std::find(data + p, data + size, '\n') - data), size);
        std::string line(data + p, end - p);
        p = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::vector<std::string> w = SplitWords(line, " \t");
        const std::string keyword = w.empty() ? "" : w[0];
        bool allowed;
        if (number == (first_line_skipped ? 2 : 1))
            allowed = w.size() == 1 && keyword.size() == 3 && ply_magic(keyword.data(), 3) == 0;
        else if (keyword == "end_header")
            return w.size() == 1 ? 0 : number;
        else if (w.empty() || keyword == "comment" || keyword == "obj_info")
            allowed = true;
        else if (keyword == "format")
            allowed = !format && w.size() == 3 &&
                      (w[1] == "ascii" || w[1] == "binary_little_endian" || w[1] == "binary_big_endian");
        else if (keyword == "element")
            allowed = format && w.size() == 3 && w[2].find_first_not_of("0123456789") == std::string::npos;
        else if (keyword == "property")
            allowed = element && ((w.size() == 3 && ply_type(w[1])) ||
                                  (w.size() == 5 && w[1] == "list" && ply_type(w[2]) && ply_type(w[3])));
        else
            allowed = false;
        if (keyword == "format")
            format = true;
        if (keyword == "element")
            element = true;
        if (!allowed)
            return number;
    }
    return 0;
}

// At most this much of a file is read for the checks above: a PLY header
// is a few lines of text.
constexpr std::size_t HEADER_PROBE = 1 << 20;

// The parts of a mesh line.
struct MeshLine {
    std::string name;    // the file name, case kept
    std::string options; // keyword and options, lower-cased, the file name and -up removed
    bool y_up = false;   // -up +y: the file's +y is turned to the scene's +z
    bool flat = false;   // -colour flat: the file's colours and textures are not used
};

// A 4 x 4 affine matrix in double precision, rows first.
struct Matrix {
    double m[4][4];
};

bool is_identity(const Matrix &a)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            if (a.m[i][j] != (i == j ? 1.0 : 0.0))
                return false;
    return true;
}

Matrix to_matrix(const aiMatrix4x4 &t)
{
    const float rows[4][4] = {
        {t.a1, t.a2, t.a3, t.a4}, {t.b1, t.b2, t.b3, t.b4}, {t.c1, t.c2, t.c3, t.c4}, {t.d1, t.d2, t.d3, t.d4}};
    Matrix r;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r.m[i][j] = rows[i][j];
    return r;
}

Matrix multiply(const Matrix &a, const Matrix &b)
{
    Matrix r;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + a.m[i][3] * b.m[3][j];
    return r;
}

std::string lower_case(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string without_line_end(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Splits a mesh line. The keyword is the first run of non-space characters;
// the file name is the next word (spaces and tabs before it skipped), or the
// text between double quotes when it starts with one, for names with spaces.
// The options after it are cut at single spaces as on every other line.
bool parse_mesh_line(const char *original, MeshLine *out)
{
    const std::string text(original);
    std::size_t p = 0;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
        p++;
    const std::size_t keyword_start = p;
    while (p < text.size() && !std::isspace(static_cast<unsigned char>(text[p])))
        p++;
    const std::string keyword = lower_case(text.substr(keyword_start, p - keyword_start));
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
        p++;
    std::size_t end;
    if (p < text.size() && text[p] == '"') {
        end = text.find('"', p + 1);
        if (end == std::string::npos) {
            std::fprintf(stderr, "Mesh line: the file name has no closing quote\n");
            return false;
        }
        out->name = text.substr(p + 1, end - p - 1);
        end++;
    } else {
        end = p;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            end++;
        out->name = text.substr(p, end - p);
    }
    if (out->name.empty()) {
        std::fprintf(stderr, "Mesh line without a file name\n");
        return false;
    }

    // The options, with -up and its value taken out; the rest is joined
    // again at single spaces, so the transform options read exactly the
    // words they would read on any other line, the line end included.
    const std::string rest = lower_case(text.substr(end));
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = rest.find(' ', start);
        words.push_back(rest.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    out->options = keyword;
    for (std::size_t i = 0; i < words.size(); i++) {
        if (words[i] == "-up" && i + 1 < words.size()) {
            const std::string axis = without_line_end(words[++i]);
            if (axis == "+y" || axis == "y") {
                out->y_up = true;
            } else if (axis == "+z" || axis == "z") {
                out->y_up = false;
            } else {
                std::fprintf(stderr, "Mesh \"%s\": unknown up axis \"%s\" (use +y or +z)\n", out->name.c_str(),
                             axis.c_str());
                return false;
            }
            continue;
        }
        if (words[i] == "-colour" && i + 1 < words.size()) {
            const std::string mode = without_line_end(words[++i]);
            if (mode != "file" && mode != "flat") {
                std::fprintf(stderr, "Mesh \"%s\": unknown colour source \"%s\" (use file or flat)\n",
                             out->name.c_str(), mode.c_str());
                return false;
            }
            out->flat = mode == "flat";
            continue;
        }
        // The line's own colour wins over the file's.
        if (without_line_end(words[i]) == "-c")
            out->flat = true;
        if (i > 0)
            out->options += ' ';
        out->options += words[i];
    }
    return true;
}

// Calls visit(mesh, transform) for every mesh reference of the node tree,
// with the node's transform composed with its parents'. A stack rather
// than recursion: a file decides how deep its tree is.
template <typename Visit>
void walk_nodes(const aiScene *scene, Visit visit)
{
    if (scene->mRootNode == nullptr)
        return;
    std::vector<std::pair<const aiNode *, Matrix>> stack;
    stack.emplace_back(scene->mRootNode, to_matrix(scene->mRootNode->mTransformation));
    while (!stack.empty()) {
        const aiNode *node = stack.back().first;
        const Matrix transform = stack.back().second;
        stack.pop_back();
        for (unsigned k = 0; k < node->mNumMeshes; k++) {
            const unsigned index = node->mMeshes[k];
            if (index < scene->mNumMeshes && scene->mMeshes[index] != nullptr)
                visit(*scene->mMeshes[index], transform);
        }
        // Children pushed last first, so they are visited in file order.
        for (unsigned k = node->mNumChildren; k > 0; k--) {
            const aiNode *child = node->mChildren[k - 1];
            if (child != nullptr)
                stack.emplace_back(child, multiply(transform, to_matrix(child->mTransformation)));
        }
    }
}

// Triangles of a face: a polygon of n corners gives n - 2 as a fan from its
// first corner; points and lines give none.
unsigned face_triangles(const aiMesh &mesh, const aiFace &face)
{
    if (face.mNumIndices < 3 || face.mIndices == nullptr)
        return 0;
    for (unsigned k = 0; k < face.mNumIndices; k++)
        if (face.mIndices[k] >= mesh.mNumVertices)
            return 0;
    return face.mNumIndices - 2;
}

// The diffuse colour of a mesh's material; false when it has none, or only
// the default material the loader makes up for a file without one.
bool material_colour(const aiScene *scene, const aiMesh &mesh, Vector3 *colour)
{
    if (mesh.mMaterialIndex >= scene->mNumMaterials || scene->mMaterials[mesh.mMaterialIndex] == nullptr)
        return false;
    const aiMaterial &material = *scene->mMaterials[mesh.mMaterialIndex];
    aiString name;
    if (material.Get(AI_MATKEY_NAME, name) == AI_SUCCESS && std::strcmp(name.C_Str(), AI_DEFAULT_MATERIAL_NAME) == 0)
        return false;
    aiColor3D c;
    if (material.Get(AI_MATKEY_COLOR_DIFFUSE, c) != AI_SUCCESS)
        return false;
    *colour = Vector3{c.r, c.g, c.b};
    return true;
}

// A vertex of the file in the scene frame: node transform (skipped when it
// is the identity, so that the file's values pass unchanged), then the up
// axis, (x, y, z) -> (x, -z, y) for a y-up file, a quarter turn about x.
Vector3 place_vertex(const aiVector3D &v, const Matrix &t, bool identity_transform, bool y_up)
{
    const double x = v.x, y = v.y, z = v.z;
    Vector3 p{x, y, z};
    if (!identity_transform) {
        p.x = t.m[0][0] * x + t.m[0][1] * y + t.m[0][2] * z + t.m[0][3];
        p.y = t.m[1][0] * x + t.m[1][1] * y + t.m[1][2] * z + t.m[1][3];
        p.z = t.m[2][0] * x + t.m[2][1] * y + t.m[2][2] * z + t.m[2][3];
    }
    if (y_up)
        p = Vector3{p.x, -p.z, p.y};
    return p;
}

// Triangle k of a face's fan, placed; false when its corners are collinear
// (the cross product of its edges is exactly zero, as CalculateParams finds
// a zero plane normal): such a triangle is never hit by any ray, and
// scanners and converters leave many of them. Not a finite number counts
// as a triangle, so that it is reported.
bool place_triangle(const aiMesh &mesh, const aiFace &face, unsigned k, const Matrix &transform, bool plain, bool y_up,
                    Vector3 corner[3])
{
    corner[0] = place_vertex(mesh.mVertices[face.mIndices[0]], transform, plain, y_up);
    corner[1] = place_vertex(mesh.mVertices[face.mIndices[k + 1]], transform, plain, y_up);
    corner[2] = place_vertex(mesh.mVertices[face.mIndices[k + 2]], transform, plain, y_up);
    const Vector3 e1{corner[1].x - corner[0].x, corner[1].y - corner[0].y, corner[1].z - corner[0].z};
    const Vector3 e2{corner[2].x - corner[0].x, corner[2].y - corner[0].y, corner[2].z - corner[0].z};
    const Vector3 n = CrossProduct(e1, e2);
    return !(n.x * n.x + n.y * n.y + n.z * n.z == 0);
}

// Appends every triangle of an imported scene as a mesh primitive.
int add_scene(State &state, const aiScene *scene, const std::string &name, MeshLine &line, const MeshLimits &limits)
{
    std::int64_t total = 0;
    walk_nodes(scene, [&](const aiMesh &mesh, const Matrix &transform) {
        const bool plain = is_identity(transform);
        if (mesh.mFaces == nullptr || mesh.mVertices == nullptr)
            return;
        for (unsigned f = 0; f < mesh.mNumFaces && total <= INT_MAX; f++) {
            const unsigned fan = face_triangles(mesh, mesh.mFaces[f]);
            Vector3 corner[3];
            for (unsigned k = 0; k < fan; k++)
                if (place_triangle(mesh, mesh.mFaces[f], k, transform, plain, line.y_up, corner))
                    total++;
        }
    });
    if (total == 0) {
        std::fprintf(stderr, "Mesh \"%s\" holds no triangles (none with three corners not in a line)\n", name.c_str());
        return DEPTH_FAILED;
    }
    const int first = state.triangle_count();
    if (total > INT_MAX || !GrowScene(state, static_cast<int>(total))) {
        std::fprintf(stderr, "Out of memory: the scene cannot hold the triangles of mesh \"%s\"\n", name.c_str());
        return DEPTH_FAILED;
    }
    const int count = static_cast<int>(total);

    // As for every primitive, each triangle draws its random colour, in
    // order, whatever colour it ends with: the draws for the lines after
    // this one are those of the same triangles written as "triangle" lines.
    for (int i = first; i < first + count; i++)
        RandomColour(&state.geometry[static_cast<std::size_t>(i)].colour);

    int n = first;
    bool finite = true;
    MeshSurfaces surfaces(state, scene, name, line.options, line.y_up, line.flat, limits.file_bytes);
    walk_nodes(scene, [&](const aiMesh &mesh, const Matrix &transform) {
        const bool plain = is_identity(transform);
        Vector3 colour;
        const bool coloured = material_colour(scene, mesh, &colour);
        if (mesh.mFaces == nullptr || mesh.mVertices == nullptr)
            return;
        for (unsigned f = 0; f < mesh.mNumFaces; f++) {
            const aiFace &face = mesh.mFaces[f];
            const unsigned fan = face_triangles(mesh, face);
            for (unsigned k = 0; k < fan && n < first + count; k++) {
                Vector3 corner[3];
                if (!place_triangle(mesh, face, k, transform, plain, line.y_up, corner))
                    continue;
                SceneTriangle &t = state.geometry[static_cast<std::size_t>(n++)];
                t.p0 = corner[0];
                t.p1 = corner[1];
                t.p2 = corner[2];
                for (const Vector3 &p : corner)
                    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                        finite = false;
                if (coloured)
                    t.colour = colour;
                surfaces.add(mesh, transform.m, plain, face, k);
            }
        }
    });
    if (!finite || !surfaces.finish()) {
        if (finite) {
            std::fprintf(stderr, "Out of memory: the scene cannot hold the surfaces of mesh \"%s\"\n", name.c_str());
            state.geometry.resize(static_cast<std::size_t>(first));
            return DEPTH_FAILED;
        }
        state.geometry.resize(static_cast<std::size_t>(first));
        std::fprintf(stderr, "Mesh \"%s\" has a vertex that is not a finite number\n", name.c_str());
        return DEPTH_FAILED;
    }

    TransformByString(state, first, count, &line.options[0]);
    if (state.defer_placement) {
        for (int i = first; i < first + count; i++)
            state.geometry[static_cast<std::size_t>(i)].kind = KIND_MESH;
        return DEPTH_OK;
    }
    // The derived data of a triangle depends on its own vertices alone (and
    // its latitude band costs 300 arc tangents), so the triangles are shared
    // out among the threads of -j: the same values for any thread count.
    common::parallel::for_chunks(count, common::parallel::thread_count(state.params.threads),
                                  [&](int, int begin, int end) {
                                      for (int i = begin; i < end; i++)
                                          CalculateParams(state, first + i, KIND_MESH);
                                  });
    return DEPTH_OK;
}

// Loads the file and adds its scene, in debug mode reporting how long each
// took. Running out of memory while the scene is placed is reported here;
// the loader's own failures are reported by LoadMeshFile.
int load_mesh(State &state, const std::string &name, MeshLine &line)
{
    const double t0 = GetRunTime();
    const MeshLimits limits = MeshLimitsFromEnvironment();
    return LoadMeshFile(name, limits, [&](const aiScene *scene) -> int {
        const double t1 = GetRunTime();
        const int before = state.triangle_count();
        int added = DEPTH_FAILED;
        try {
            added = add_scene(state, scene, name, line, limits);
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "Failed to read mesh \"%s\": out of memory\n", name.c_str());
            return DEPTH_FAILED;
        }
        if (added == DEPTH_OK && state.params.debug)
            std::fprintf(stderr, "Mesh \"%s\": %d triangles, read in %.2lf sec, placed in %.2lf sec\n", name.c_str(),
                         state.triangle_count() - before, t1 - t0, GetRunTime() - t1);
        return added;
    });
}

} // namespace

std::string FolderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int CreateMesh(State &state, const char *original, const std::string &folder, std::vector<std::string> *meshes)
{
    MeshLine line;
    if (!parse_mesh_line(original, &line))
        return DEPTH_FAILED;
    std::string path = line.name;
    if (path[0] != '/' && !folder.empty())
        path = (folder.back() == '/' ? folder : folder + "/") + path;
    // The loader would open a directory and report only that it found no
    // reader for its "format", and would wait forever on a pipe or a
    // terminal: only regular files are read.
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "Failed to read mesh \"%s\": %s\n", path.c_str(),
                     S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file");
        return DEPTH_FAILED;
    }
    if (meshes != nullptr)
        meshes->push_back(path);
    common::OwnedFile f(std::fopen(path.c_str(), "rb"));
    if (f) {
        std::vector<char> head(HEADER_PROBE);
        const std::size_t got = std::fread(head.data(), 1, head.size(), f.get());
        f.reset();
        if (ply_without_header_end(head.data(), got)) {
            std::fprintf(stderr, "Failed to read mesh \"%s\": its PLY header has no end_header line\n", path.c_str());
            return DEPTH_FAILED;
        }
        if (const int line = ply_header_fault(head.data(), got)) {
            std::fprintf(stderr,
                         "Failed to read mesh \"%s\": line %d of its PLY header is not one the format defines\n",
                         path.c_str(), line);
            return DEPTH_FAILED;
        }
    }
    return load_mesh(state, path, line);
}

} // namespace eqdepth
