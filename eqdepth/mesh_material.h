// What a mesh file says about the surfaces of its triangles, beside their
// vertices: vertex colours, texture coordinates and vertex normals, and
// its materials' base colours and base-colour (diffuse) textures. The
// mesh reader hands every triangle it keeps to MeshSurfaces, which fills
// the scene's side tables (State::surfaces) for the shading pass.
//
// Included only by mesh.cpp and mesh_material.cpp, the sources that see
// Assimp's types.
#ifndef EQDEPTH_MESH_MATERIAL_H
#define EQDEPTH_MESH_MATERIAL_H

#include "eqdepth/eqdepth.h"

#include <assimp/scene.h>

#include <cstdint>
#include <map>
#include <string>

namespace eqdepth {

// Resolves a texture reference of a mesh file against the folder of that
// file (folder empty: the current one): the reference must be relative and,
// after every symbolic link is followed, name a file inside that folder.
// TEXTURE_PATH_OK and *resolved = the file's real path; otherwise *why =
// the reason: TEXTURE_PATH_REFUSED for a reference that leads elsewhere,
// TEXTURE_PATH_MISSING for one that names nothing that exists.
enum TexturePathResult { TEXTURE_PATH_OK, TEXTURE_PATH_REFUSED, TEXTURE_PATH_MISSING };
TexturePathResult ResolveTexturePath(const std::string &folder, const std::string &reference, std::string *resolved,
                                     std::string *why);

class MeshSurfaces {
public:
    // For the mesh file path read into scene, with its line's options
    // (lower-cased, as TransformByString reads them), its up axis, and
    // whether the line asks for the flat colours (-colour flat or -c); a
    // texture file may have at most file_bytes.
    MeshSurfaces(State &state, const aiScene *scene, const std::string &path, const std::string &options, bool y_up,
                 bool flat, std::uint64_t file_bytes);
    // Triangle k of the face's fan, which the reader appended to the scene;
    // node is the node's transform (rows first), plain when the identity.
    void add(const aiMesh &mesh, const double node[4][4], bool plain, const aiFace &face, unsigned k);
    // false when memory ran out on the way.
    bool finish() const { return ok_; }

private:
    int group_of(const aiMesh &mesh);
    int texture_of(unsigned material, int *wrap_u, int *wrap_v);

    State &state_;
    const aiScene *scene_;
    std::string path_;
    std::string folder_;
    double line_[3][3]; // the linear part of the line's transform options
    bool y_up_;
    bool flat_;
    std::uint64_t file_bytes_;
    bool ok_ = true;
    int id_;
    std::map<const aiMesh *, int> groups_;
};

} // namespace eqdepth

#endif // EQDEPTH_MESH_MATERIAL_H
