// Small mesh files written byte by byte, one function per format, all from
// one list of triangles: OBJ, PLY (ASCII and binary little-endian), STL
// (ASCII and binary) and glTF 2.0 with its buffer embedded as base64; and
// the container of a binary glTF. The coordinates are written so that they
// read back as the same floats: "%.9g" in the text formats, the float bits
// in the binary ones. Used by the tests and by the fuzzer seed generator.
#ifndef RASTRUM_MESH_FILES_H
#define RASTRUM_MESH_FILES_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace meshfiles {

struct Corner {
    float x, y, z;
};
struct Tri {
    Corner a, b, c;
};

inline std::string text_float(float v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
    return buffer;
}

inline std::string text_corner(const Corner &p)
{
    return text_float(p.x) + " " + text_float(p.y) + " " + text_float(p.z);
}

inline void put_u32(std::string &out, std::uint32_t v)
{
    for (int k = 0; k < 4; k++)
        out += static_cast<char>((v >> (8 * k)) & 0xff);
}

inline void put_float(std::string &out, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(out, bits);
}

inline void put_corner(std::string &out, const Corner &p)
{
    put_float(out, p.x);
    put_float(out, p.y);
    put_float(out, p.z);
}

// One "v" line per corner, one face per triangle; mtl names a material
// library and the material used (with material "m"), when given.
inline std::string obj(const std::vector<Tri> &tris, const std::string &mtl = "")
{
    std::string out = mtl.empty() ? "" : "mtllib " + mtl + "\nusemtl m\n";
    for (const Tri &t : tris)
        for (const Corner &p : {t.a, t.b, t.c})
            out += "v " + text_corner(p) + "\n";
    for (std::size_t i = 0; i < tris.size(); i++) {
        const std::string n = std::to_string(3 * i + 1);
        out += "f " + n + " " + std::to_string(3 * i + 2) + " " + std::to_string(3 * i + 3) + "\n";
    }
    return out;
}

inline std::string ply(const std::vector<Tri> &tris, bool binary)
{
    std::string out = std::string("ply\nformat ") + (binary ? "binary_little_endian" : "ascii") +
                      " 1.0\nelement vertex " + std::to_string(3 * tris.size()) +
                      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                      std::to_string(tris.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const Tri &t : tris)
        for (const Corner &p : {t.a, t.b, t.c}) {
            if (binary)
                put_corner(out, p);
            else
                out += text_corner(p) + "\n";
        }
    for (std::uint32_t i = 0; i < tris.size(); i++) {
        if (binary) {
            out += '\3';
            for (std::uint32_t k = 0; k < 3; k++)
                put_u32(out, 3 * i + k);
        } else {
            out +=
                "3 " + std::to_string(3 * i) + " " + std::to_string(3 * i + 1) + " " + std::to_string(3 * i + 2) + "\n";
        }
    }
    return out;
}

inline std::string stl(const std::vector<Tri> &tris, bool binary)
{
    if (!binary) {
        std::string out = "solid fixture\n";
        for (const Tri &t : tris) {
            out += "facet normal 0 0 0\nouter loop\n";
            for (const Corner &p : {t.a, t.b, t.c})
                out += "vertex " + text_corner(p) + "\n";
            out += "endloop\nendfacet\n";
        }
        return out + "endsolid fixture\n";
    }
    // An 80-byte header that does not start with "solid", the count, then
    // per triangle a normal, three corners and two attribute bytes.
    std::string out(80, 'b');
    put_u32(out, static_cast<std::uint32_t>(tris.size()));
    for (const Tri &t : tris) {
        put_corner(out, Corner{0, 0, 0});
        for (const Corner &p : {t.a, t.b, t.c})
            put_corner(out, p);
        out += std::string(2, '\0');
    }
    return out;
}

inline std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// One node (with the given extra node properties, such as a translation),
// one mesh, one primitive: unsigned 32-bit indices after the positions.
inline std::string gltf(const std::vector<Tri> &tris, const std::string &node_extra = "")
{
    std::string buffer;
    Corner lo = tris.empty() ? Corner{0, 0, 0} : tris[0].a, hi = lo;
    for (const Tri &t : tris)
        for (const Corner &p : {t.a, t.b, t.c}) {
            put_corner(buffer, p);
            lo = Corner{p.x < lo.x ? p.x : lo.x, p.y < lo.y ? p.y : lo.y, p.z < lo.z ? p.z : lo.z};
            hi = Corner{p.x > hi.x ? p.x : hi.x, p.y > hi.y ? p.y : hi.y, p.z > hi.z ? p.z : hi.z};
        }
    const std::size_t positions = buffer.size();
    for (std::uint32_t i = 0; i < 3 * tris.size(); i++)
        put_u32(buffer, i);
    const std::string n = std::to_string(3 * tris.size());
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
           "\"nodes\":[{\"mesh\":0" +
           node_extra +
           "}],"
           "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1,\"mode\":4}]}],"
           "\"buffers\":[{\"byteLength\":" +
           std::to_string(buffer.size()) + ",\"uri\":\"data:application/octet-stream;base64," + base64(buffer) +
           "\"}],"
           "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":" +
           std::to_string(positions) + "},{\"buffer\":0,\"byteOffset\":" + std::to_string(positions) +
           ",\"byteLength\":" + std::to_string(buffer.size() - positions) +
           "}],"
           "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" +
           n + ",\"type\":\"VEC3\",\"min\":[" + text_float(lo.x) + "," + text_float(lo.y) + "," + text_float(lo.z) +
           "],\"max\":[" + text_float(hi.x) + "," + text_float(hi.y) + "," + text_float(hi.z) +
           "]},"
           "{\"bufferView\":1,\"componentType\":5125,\"count\":" +
           n + ",\"type\":\"SCALAR\"}]}\n";
}

// A binary glTF 2.0 container: json as its JSON chunk (padded with spaces)
// and bin as its binary chunk (padded with zeros), which a buffer without
// a uri names.
inline std::string glb(std::string json, std::string bin)
{
    while (json.size() % 4 != 0)
        json += ' ';
    while (bin.size() % 4 != 0)
        bin += '\0';
    std::string out = "glTF";
    put_u32(out, 2);
    put_u32(out, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    put_u32(out, static_cast<std::uint32_t>(json.size()));
    out += "JSON" + json;
    put_u32(out, static_cast<std::uint32_t>(bin.size()));
    return out + std::string("BIN\0", 4) + bin;
}

} // namespace meshfiles

#endif
