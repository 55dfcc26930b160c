// The surfaces of a mesh's triangles (see mesh_material.h).
//
// Colours: a mesh piece with vertex colours (the first colour set) or a
// base-colour texture (glTF baseColorTexture, else the diffuse texture:
// OBJ's map_Kd) takes its colours from the hit, unless its line says
// "-colour flat" or gives "-c". The colour of a hit is the material's
// base-colour factor (glTF; 1 where the file gives none, so OBJ's map_Kd
// replaces Kd) times the vertex colour times the texture sample, each
// where present. Other pieces keep the flat colour the mesh reader gives
// them (the material's diffuse colour, else a random one).
//
// Textures are read with the library's own readers (PNG, JPEG, TIFF, TGA
// from a file; PNG and JPEG embedded in the file), at most once per file.
// A file texture must lie inside the mesh file's folder: a reference that
// is absolute, or leads out of the folder (by "..", or by a symbolic link),
// is refused with a message, and so is one that is not a regular file (a
// FIFO, a device) or is larger than the mesh loader's file limit; one that
// cannot be read is reported too. The piece then shows its base colour. Texture coordinates are the first set, with
// the loader's convention (v = 0 at the bottom of the image, the bitmap's
// row 0).
//
// Vertex normals (with -smooth) are taken to the scene frame with the
// inverse transpose of the linear map that places the vertices: the node
// transform, the up axis and the line's own options.
#include "eqdepth/mesh_material.h"

#include "common/confine.h"
#include "common/owned.h"

#include <assimp/material.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

namespace eqdepth {

namespace {

// At most this many pixels per texture.
constexpr long long MAX_TEXTURE_PIXELS = 1LL << 28;

// Reads a PNG or JPEG held in memory (a texture embedded in the file).
bool read_embedded(const unsigned char *data, std::size_t size, SurfaceTexture *out, std::string *why)
{
    common::OwnedFile f(fmemopen(const_cast<unsigned char *>(data), size, "rb"));
    if (!f) {
        *why = std::strerror(errno);
        return false;
    }
    const int format = Panorama_Format(f.get());
    int w = 0, h = 0, depth = 0;
    if (format == PANORAMA_PNG) {
        if (PNG_Info(f.get(), &w, &h, &depth) != PNG_RESULT_OK)
            w = h = 0;
    } else if (format == PANORAMA_JPEG) {
        JPEG_Info(f.get(), &w, &h, &depth);
    } else {
        *why = "an embedded image that is neither PNG nor JPEG";
        return false;
    }
    if (w < 1 || h < 1 || static_cast<long long>(w) * h > MAX_TEXTURE_PIXELS) {
        *why = "an embedded image of no size or too large";
        return false;
    }
    out->pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    const bool read = format == PANORAMA_PNG
                          ? PNG_Read_Rounded_Sized(f.get(), out->pixels.data(), w, h) == PNG_RESULT_OK
                          : JPEG_Read_RGB_Sized(f.get(), out->pixels.data(), w, h) == JPEG_READ_OK;
    if (!read) {
        *why = "the embedded image cannot be decoded";
        return false;
    }
    out->width = w;
    out->height = h;
    return true;
}

// An embedded texture stored as texels (BGRA), top row first.
bool read_texels(const aiTexture &t, SurfaceTexture *out, std::string *why)
{
    if (t.mWidth < 1 || t.mHeight < 1 || t.mWidth > INT_MAX || t.mHeight > INT_MAX ||
        static_cast<long long>(t.mWidth) * t.mHeight > MAX_TEXTURE_PIXELS || t.pcData == nullptr) {
        *why = "an embedded image of no size or too large";
        return false;
    }
    const int w = static_cast<int>(t.mWidth), h = static_cast<int>(t.mHeight);
    out->pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const aiTexel &x = t.pcData[static_cast<std::size_t>(r) * w + c];
            out->pixels[static_cast<std::size_t>(h - 1 - r) * w + c] = BitmapPixel{x.r, x.g, x.b, x.a};
        }
    out->width = w;
    out->height = h;
    return true;
}

// Reads the texture file at the real path name, found inside the folder
// real_folder. It is opened with OpenConfined (a regular file inside the
// folder, at most max_bytes, opened without blocking, checked on its
// descriptor: a FIFO would block the read for ever), and the readers read
// that very file, through the name the system gives the open descriptor;
// where that name does not exist (no /proc), through the path just
// checked. *refused tells a file refused from one that cannot be read.
bool read_file(const std::string &real_folder, const std::string &name, std::uint64_t max_bytes, SurfaceTexture *out,
               std::string *why, bool *refused)
{
    common::paths::Opened opened = common::paths::OpenConfined(real_folder, name, max_bytes);
    *refused = opened.verdict == common::paths::Verdict::REFUSED;
    if (opened.verdict != common::paths::Verdict::OPENED) {
        *why = opened.reason;
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } held{opened.fd};
    const std::string through = "/proc/self/fd/" + std::to_string(opened.fd);
    BitmapPixel *bitmap = nullptr;
    int w = 0, h = 0, format = 0;
    int result = Panorama_Read(through.c_str(), &bitmap, &w, &h, &format);
    if (result == PANORAMA_READ_CANNOT_OPEN && errno == ENOENT)
        result = Panorama_Read(name.c_str(), &bitmap, &w, &h, &format);
    if (result != PANORAMA_READ_OK) {
        *why = result == PANORAMA_READ_CANNOT_OPEN ? std::string(std::strerror(errno))
               : result == PANORAMA_READ_NO_MEMORY ? "out of memory"
                                                   : "not an image the readers take";
        return false;
    }
    common::OwnedBitmap owned(bitmap);
    if (static_cast<long long>(w) * h > MAX_TEXTURE_PIXELS) {
        *why = "too large";
        return false;
    }
    out->pixels.assign(bitmap, bitmap + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    out->width = w;
    out->height = h;
    return true;
}

int wrap_of(aiTextureMapMode mode)
{
    if (mode == aiTextureMapMode_Clamp || mode == aiTextureMapMode_Decal)
        return WRAP_CLAMP;
    return mode == aiTextureMapMode_Mirror ? WRAP_MIRROR : WRAP_REPEAT;
}

Vector3 cross(Vector3 a, Vector3 b)
{
    return Vector3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

} // namespace

TexturePathResult ResolveTexturePath(const std::string &folder, const std::string &reference, std::string *resolved,
                                     std::string *why)
{
    std::string ref = reference;
    for (char &c : ref)
        if (c == '\\')
            c = '/';
    if (ref.empty()) {
        *why = "it is empty";
        return TEXTURE_PATH_REFUSED;
    }
    if (ref[0] == '/' || (ref.size() >= 2 && ref[1] == ':')) {
        *why = "absolute paths are refused";
        return TEXTURE_PATH_REFUSED;
    }
    const std::string base = folder.empty() ? std::string(".") : folder;
    std::unique_ptr<char, decltype(&std::free)> real_base(realpath(base.c_str(), nullptr), &std::free);
    if (!real_base) {
        *why = std::strerror(errno);
        return TEXTURE_PATH_MISSING;
    }
    const std::string joined = (base.back() == '/' ? base : base + "/") + ref;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(joined.c_str(), nullptr), &std::free);
    if (!real) {
        *why = std::strerror(errno);
        return TEXTURE_PATH_MISSING;
    }
    std::string prefix(real_base.get());
    if (prefix.back() != '/')
        prefix += '/';
    const std::string path(real.get());
    if (path.compare(0, prefix.size(), prefix) != 0) {
        *why = "it lies outside the mesh file's folder";
        return TEXTURE_PATH_REFUSED;
    }
    *resolved = path;
    return TEXTURE_PATH_OK;
}

MeshSurfaces::MeshSurfaces(State &state, const aiScene *scene, const std::string &path, const std::string &options,
                           bool y_up, bool flat, std::uint64_t file_bytes)
    : state_(state), scene_(scene), path_(path), folder_(FolderOf(path)), y_up_(y_up), flat_(flat),
      file_bytes_(file_bytes), id_(static_cast<int>(state.surfaces.lines.size()))
{
    // The linear part of the line's options: where they take the origin
    // and the three unit points, read by the same TransformByString.
    State scratch;
    scratch.defer_placement = true;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            line_[r][c] = r == c ? 1 : 0;
    if (!GrowScene(scratch, 2))
        return;
    scratch.geometry[0].p0 = Vector3{0, 0, 0};
    scratch.geometry[0].p1 = Vector3{1, 0, 0};
    scratch.geometry[0].p2 = Vector3{0, 1, 0};
    scratch.geometry[1].p0 = Vector3{0, 0, 1};
    std::vector<char> words(options.begin(), options.end());
    words.push_back('\0');
    TransformByString(scratch, 0, 2, words.data());
    const Vector3 o = scratch.geometry[0].p0;
    const Vector3 axis[3] = {scratch.geometry[0].p1, scratch.geometry[0].p2, scratch.geometry[1].p0};
    for (int c = 0; c < 3; c++) {
        line_[0][c] = axis[c].x - o.x;
        line_[1][c] = axis[c].y - o.y;
        line_[2][c] = axis[c].z - o.z;
    }
}

int MeshSurfaces::texture_of(unsigned index, int *wrap_u, int *wrap_v)
{
    const aiMaterial &material = *scene_->mMaterials[index];
    aiString reference;
    aiTextureMapMode modes[3] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
    if (material.GetTexture(aiTextureType_BASE_COLOR, 0, &reference, nullptr, nullptr, nullptr, nullptr, modes) !=
            AI_SUCCESS &&
        material.GetTexture(aiTextureType_DIFFUSE, 0, &reference, nullptr, nullptr, nullptr, nullptr, modes) !=
            AI_SUCCESS)
        return -1;
    *wrap_u = wrap_of(modes[0]);
    *wrap_v = wrap_of(modes[1]);
    Surfaces &surfaces = state_.surfaces;
    const std::string name(reference.C_Str());
    SurfaceTexture texture;
    std::string why;
    bool read;
    bool refused = false;
    std::string key;
    if (const aiTexture *embedded = scene_->GetEmbeddedTexture(reference.C_Str())) {
        // Not a path (no real path is relative): told apart from files.
        key = "embedded " + name + " in " + path_;
        for (std::size_t t = 0; t < surfaces.files.size(); t++)
            if (surfaces.files[t] == key)
                return static_cast<int>(t);
        read = embedded->mHeight == 0 ? read_embedded(reinterpret_cast<const unsigned char *>(embedded->pcData),
                                                      embedded->mWidth, &texture, &why)
                                      : read_texels(*embedded, &texture, &why);
    } else {
        const TexturePathResult where = ResolveTexturePath(folder_, name, &key, &why);
        if (where != TEXTURE_PATH_OK) {
            std::fprintf(stderr, "Mesh \"%s\": texture \"%s\" %s: %s; its material shows its base colour\n",
                         path_.c_str(), name.c_str(), where == TEXTURE_PATH_REFUSED ? "is refused" : "cannot be read",
                         why.c_str());
            return -1;
        }
        for (std::size_t t = 0; t < surfaces.files.size(); t++)
            if (surfaces.files[t] == key)
                return static_cast<int>(t);
        std::string real_folder;
        read = common::paths::RealPath(folder_.empty() ? std::string(".") : folder_, real_folder, why) &&
               read_file(real_folder, key, file_bytes_, &texture, &why, &refused);
    }
    if (!read) {
        std::fprintf(stderr, "Mesh \"%s\": texture \"%s\" %s: %s; its material shows its base colour\n", path_.c_str(),
                     name.c_str(), refused ? "is refused" : "cannot be read", why.c_str());
        return -1;
    }
    surfaces.textures.push_back(std::move(texture));
    surfaces.files.push_back(key);
    return static_cast<int>(surfaces.textures.size()) - 1;
}

int MeshSurfaces::group_of(const aiMesh &mesh)
{
    const auto found = groups_.find(&mesh);
    if (found != groups_.end())
        return found->second;
    SurfaceGroup group;
    group.id = id_;
    group.vertex_colours = mesh.mColors[0] != nullptr;
    group.normals = state_.params.smooth && mesh.mNormals != nullptr;
    const unsigned index = mesh.mMaterialIndex;
    if (index < scene_->mNumMaterials && scene_->mMaterials[index] != nullptr) {
        const aiMaterial &material = *scene_->mMaterials[index];
        aiString name;
        const bool made_up = material.Get(AI_MATKEY_NAME, name) == AI_SUCCESS &&
                             std::strcmp(name.C_Str(), AI_DEFAULT_MATERIAL_NAME) == 0;
        aiColor4D base;
        if (!made_up && material.Get(AI_MATKEY_BASE_COLOR, base) == AI_SUCCESS)
            group.factor = Vector3{base.r, base.g, base.b};
        if (!made_up && !flat_ && mesh.mTextureCoords[0] != nullptr)
            group.texture = texture_of(index, &group.wrap_u, &group.wrap_v);
    }
    group.surface_colour = !flat_ && (group.vertex_colours || group.texture >= 0);
    state_.surfaces.groups.push_back(group);
    const int g = static_cast<int>(state_.surfaces.groups.size()) - 1;
    groups_[&mesh] = g;
    return g;
}

void MeshSurfaces::add(const aiMesh &mesh, const double node[4][4], bool plain, const aiFace &face, unsigned k)
{
    if (!ok_)
        return;
    try {
        Surfaces &surfaces = state_.surfaces;
        const int g = group_of(mesh);
        const SurfaceGroup &group = surfaces.groups[static_cast<std::size_t>(g)];
        int attributes = -1;
        if (group.surface_colour || group.normals) {
            const unsigned corner[3] = {face.mIndices[0], face.mIndices[k + 1], face.mIndices[k + 2]};
            TriangleAttributes a{};
            // The map from the file's frame to the scene's: line options,
            // up axis, node transform; its columns m[c].
            double un[3][3];
            for (int c = 0; c < 3; c++) {
                const double n0 = plain ? (c == 0 ? 1.0 : 0.0) : node[0][c];
                const double n1 = plain ? (c == 1 ? 1.0 : 0.0) : node[1][c];
                const double n2 = plain ? (c == 2 ? 1.0 : 0.0) : node[2][c];
                // A y-up file: (x, y, z) -> (x, -z, y).
                un[0][c] = n0;
                un[1][c] = y_up_ ? -n2 : n1;
                un[2][c] = y_up_ ? n1 : n2;
            }
            double m[3][3];
            for (int r = 0; r < 3; r++)
                for (int c = 0; c < 3; c++)
                    m[r][c] = line_[r][0] * un[0][c] + line_[r][1] * un[1][c] + line_[r][2] * un[2][c];
            const Vector3 col[3] = {
                {m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}};
            const Vector3 cof[3] = {cross(col[1], col[2]), cross(col[2], col[0]), cross(col[0], col[1])};
            for (int v = 0; v < 3; v++) {
                const unsigned i = corner[v];
                if (group.vertex_colours) {
                    const aiColor4D &c = mesh.mColors[0][i];
                    a.colour[v][0] = c.r;
                    a.colour[v][1] = c.g;
                    a.colour[v][2] = c.b;
                }
                if (group.texture >= 0) {
                    a.uv[v][0] = mesh.mTextureCoords[0][i].x;
                    a.uv[v][1] = mesh.mTextureCoords[0][i].y;
                }
                if (group.normals) {
                    const aiVector3D &n = mesh.mNormals[i];
                    Vector3 w{n.x * cof[0].x + n.y * cof[1].x + n.z * cof[2].x,
                              n.x * cof[0].y + n.y * cof[1].y + n.z * cof[2].y,
                              n.x * cof[0].z + n.y * cof[1].z + n.z * cof[2].z};
                    const double length = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
                    if (length > 0 && std::isfinite(length))
                        w = Vector3{w.x / length, w.y / length, w.z / length};
                    else
                        w = Vector3{0, 0, 0};
                    a.normal[v][0] = static_cast<float>(w.x);
                    a.normal[v][1] = static_cast<float>(w.y);
                    a.normal[v][2] = static_cast<float>(w.z);
                }
            }
            surfaces.attributes.push_back(a);
            attributes = static_cast<int>(surfaces.attributes.size()) - 1;
        }
        surfaces.triangles.push_back(TriangleSurface{g, attributes});
    } catch (const std::bad_alloc &) {
        ok_ = false;
    }
}

} // namespace eqdepth
