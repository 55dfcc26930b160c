/*
 * Texture extraction: each texture pixel averages an AA x AA grid of
 * sub-samples taken at the lower-left corners of an even grid over the
 * pixel. A sub-sample inside the polygon is carried back to its point on the
 * polygon's plane and looked up in the spherical image along that
 * direction. A pixel with k of its AA^2 sub-samples counted has alpha
 * 255 k / AA^2, truncated. Its colours are, for PNG, the mean of the k
 * colours (straight alpha, as PNG defines it, so that a viewer that blends
 * by alpha does not darken the polygon's edges); for JPEG, which has no
 * alpha, the sum of the k colours divided by AA^2 (premultiplied: the edge
 * fades to the black outside). Both truncated; a fully covered pixel is the
 * same either way.
 */
#include "eqtexture/eqtexture.h"
#include "common/metadata.h"
#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace eqtexture {

using rastrum::OutputFile;

namespace {

// A triangle of the polygon in frame coordinates (x, z), with its three
// edges (a, b) as a and b - a, in the order (t0, t1), (t1, t2), (t2, t0).
struct PlaneTriangle {
    double ax[3];
    double az[3];
    double dx[3];
    double dz[3];
};

std::vector<PlaneTriangle> plane_triangles(const Polygon &polygon, const std::vector<Vector3> &frame)
{
    std::vector<PlaneTriangle> result;
    result.reserve(polygon.triangles.size());
    for (const Triangle &t : polygon.triangles) {
        PlaneTriangle pt{};
        for (int edge = 0; edge < 3; edge++) {
            const Vector3 &a = frame[t[edge]];
            const Vector3 &b = frame[t[(edge + 1) % 3]];
            pt.ax[edge] = a.x;
            pt.az[edge] = a.z;
            pt.dx[edge] = b.x - a.x;
            pt.dz[edge] = b.z - a.z;
        }
        result.push_back(pt);
    }
    return result;
}

// The point is inside a triangle when no edge has it on its right
// (e < 0); points on an edge are inside.
bool inside_any(const std::vector<PlaneTriangle> &triangles, double x, double z)
{
    for (const PlaneTriangle &t : triangles) {
        bool inside = true;
        for (int edge = 0; edge < 3 && inside; edge++)
            inside = !(t.dx[edge] * (z - t.az[edge]) - t.dz[edge] * (x - t.ax[edge]) < 0);
        if (inside)
            return true;
    }
    return false;
}

// The progress units of the first `columns` of a texture `width` wide:
// each texture counts POLYGON_PROGRESS_UNITS.
std::int64_t column_share(int columns, int width)
{
    return static_cast<std::int64_t>(columns) * POLYGON_PROGRESS_UNITS / width;
}

bool write_texture(const State &state, const std::string &path, const BitmapPixel *texture, int width, int height)
{
    const Params &params = state.params;
    const rastrum::metadata::Metadata &colour_profile = state.colour_profile;
    OutputFile file(path, OUTPUT_MESSAGES);
    if (!file.is_open())
        return false;
    bool written = true;
    if (params.format == OUTPUT_JPEG)
        JPEG_Write(file.get(), texture, width, height, 100); // upright; alpha dropped
    else
        written = PNG_Write(file.get(), texture, width, height, 0) == PNG_RESULT_OK; // upright
    if (!file.finish(written))
        return false;
    if (!colour_profile)
        return true;
    std::string error;
    if (rastrum::metadata::Write(*colour_profile, path, error))
        return true;
    std::fprintf(stderr, "Error writing the colour profile into \"%s\": %s\n", path.c_str(), error.c_str());
    return false;
}

// One line per vertex, in data-file order: its position in texture pixels
// from the left and from the bottom edge.
bool write_vertex_file(const std::string &path, const TextureLayout &layout)
{
    OutputFile file(path, OUTPUT_MESSAGES);
    if (!file.is_open())
        return false;
    for (const Vector3 &f : layout.frame)
        std::fprintf(file.get(), "%d %d\n", TruncateToInt((f.x - layout.min.x) * layout.scale),
                     TruncateToInt((f.z - layout.min.z) * layout.scale));
    return file.finish();
}

} // namespace

int PointInside(Vector3 p, const Polygon &polygon)
{
    std::vector<Vector3> frame;
    frame.reserve(polygon.vertices.size());
    for (const Vector3 &vertex : polygon.vertices)
        frame.push_back(Transform1(vertex, polygon));
    return inside_any(plane_triangles(polygon, frame), p.x, p.z) ? 1 : 0;
}

int ReadImage(State &state, const char *name)
{
    const Params &params = state.params;
    int &sph_w = state.sph_w;
    int &sph_h = state.sph_h;
    rastrum::metadata::Metadata &colour_profile = state.colour_profile;
    // JPEG, PNG, TIFF or TGA, chosen by the file's first bytes; greyscale,
    // CMYK and 16-bit files arrive as 8-bit RGB.
    BitmapPixel *pixels = nullptr;
    int format = PANORAMA_TGA;
    const int result = Panorama_Read(name, &pixels, &sph_w, &sph_h, &format);
    state.spherical.reset(pixels);
    colour_profile.reset();
    if (result == PANORAMA_READ_CANNOT_OPEN) {
        if (params.verbose)
            std::fprintf(stderr, "   ReadImage() - failed to open image\n");
        return RESULT_FAILED;
    }
    if (result == PANORAMA_READ_NO_MEMORY)
        std::fprintf(stderr, "Error allocating a %d x %d bitmap for the equirectangular image\n", sph_w, sph_h);
    if (result != PANORAMA_READ_OK)
        return RESULT_FAILED;
    // The textures' colours mean what the image's do: they carry its colour
    // profile (and nothing else of its metadata, which describes the whole
    // photograph). Metadata that cannot be read leaves the textures without.
    if (format != PANORAMA_TGA) {
        std::string error;
        const rastrum::metadata::Metadata record = rastrum::metadata::Read(name, error);
        if (record && rastrum::metadata::HasColourProfile(*record))
            colour_profile = rastrum::metadata::ColourProfileOnly(*record);
    }
    return RESULT_OK;
}

void RenderTexture(State &state, const Polygon &polygon, const TextureLayout &layout, BitmapPixel *texture,
                   rastrum::parallel::Progress *progress)
{
    const Params &params = state.params;
    const OwnedBitmap &spherical = state.spherical;
    const OwnedBitmap &debugimage = state.debugimage;
    const int sph_w = state.sph_w;
    const int sph_h = state.sph_h;
    const std::vector<PlaneTriangle> triangles = plane_triangles(polygon, layout.frame);
    const int aa = params.antialias > 1 ? params.antialias : 1;
    const double samples = static_cast<double>(static_cast<long long>(aa) * aa);
    const double xmin = layout.min.x, xmax = layout.max.x;
    const double zmin = layout.min.z, zmax = layout.max.z;
    const double depth = layout.min.y; // the plane is placed at the lowest y
    const double scale = layout.scale;
    const Vector3 right = polygon.right, normal = polygon.normal, up = polygon.up;
    const int width = layout.width, height = layout.height;
    const BitmapPixel *source = spherical.get();
    const bool straight = params.format == OUTPUT_PNG;
    // Verbose mode marks every spherical pixel sampled. Threads may sample
    // the same pixel, so each raises a flag and the marks are drawn after
    // they are done; a mark is the same whoever makes it.
    std::vector<std::atomic<unsigned char>> sampled(params.verbose && debugimage
                                                        ? static_cast<std::size_t>(sph_w) * static_cast<std::size_t>(sph_h)
                                                        : 0);

    // Columns are split into contiguous runs, one a thread. A pixel is the
    // same whichever thread computes it, and the messages come out in the
    // order of the single loop (column by column).
    const int threads = std::min(rastrum::parallel::thread_count(params.threads), width);
    rastrum::parallel::OrderedMessages messages(threads, progress == nullptr || !progress->enabled());
    auto columns = [&](int chunk, int first, int last) {
        for (int i = first; i < last; i++) {
            for (int j = 0; j < height; j++) {
                // 64-bit sums hold 255 x AA^2 for every level up to 2^28
                // (32-bit ones would overflow past 4104).
                std::uint64_t red = 0, green = 0, blue = 0, alpha = 0;
                for (int a = 0; a < aa; a++) {
                    const double x = xmin + (i + static_cast<double>(a) / aa) / scale;
                    for (int b = 0; b < aa; b++) {
                        const double z = zmin + (j + static_cast<double>(b) / aa) / scale;
                        if (z > zmax || x > xmax || x < xmin || z < zmin) {
                            messages.print(chunk, "Process() - Unexpected x,z values, should not happen\n");
                            continue;
                        }
                        if (!inside_any(triangles, x, z))
                            continue;
                        const Vector3 p{x * right.x + depth * normal.x + z * up.x,
                                        x * right.y + depth * normal.y + z * up.y,
                                        x * right.z + depth * normal.z + z * up.z};
                        int u = 0, v = 0;
                        Transform2(state, p, &u, &v);
                        // Only a direction that is not a number (a vertex
                        // coordinate that is not) falls outside the image.
                        if (u < 0 || v < 0 || u >= sph_w || v >= sph_h || source == nullptr) {
                            messages.print(chunk, "Process() - Out of bounds coordinate (%d,%d), should not happen\n",
                                           u, v);
                            continue;
                        }
                        const std::size_t index = static_cast<std::size_t>(v) * static_cast<std::size_t>(sph_w) + u;
                        const BitmapPixel s = source[index];
                        red += s.red;
                        green += s.green;
                        blue += s.blue;
                        alpha += 255;
                        if (!sampled.empty())
                            sampled[index].store(1, std::memory_order_relaxed);
                    }
                }
                // Straight alpha divides the colours by the samples counted
                // (alpha / 255 of them); with every sub-sample counted that
                // is the same double as samples, so the pixel is the same.
                const double divisor = straight && alpha > 0 ? static_cast<double>(alpha / 255) : samples;
                texture[static_cast<std::size_t>(j) * static_cast<std::size_t>(width) + i] = BitmapPixel{
                    static_cast<unsigned char>(red / divisor), static_cast<unsigned char>(green / divisor),
                    static_cast<unsigned char>(blue / divisor), static_cast<unsigned char>(alpha / samples)};
            }
            if (progress != nullptr)
                progress->advance(column_share(i + 1, width) - column_share(i, width));
        }
    };
    rastrum::parallel::for_chunks(width, threads, columns);
    if (progress != nullptr)
        progress->clear();
    messages.flush();
    BitmapPixel *marks = debugimage.get();
    for (std::size_t k = 0; k < sampled.size(); k++)
        if (sampled[k].load(std::memory_order_relaxed))
            marks[k] = BitmapPixel{255, 0, 0, 0};
}

std::string OutputName(const std::string &name)
{
    // The last "." cuts the name, but not one in the first character: a
    // name that begins with "." keeps it.
    std::string cut = name;
    for (std::size_t k = cut.size(); k-- > 1;)
        if (cut[k] == '.') {
            cut.resize(k);
            break;
        }
    return cut;
}

int ProcessPoly(State &state, double largest, const Polygon &polygon, rastrum::parallel::Progress *progress)
{
    TextureLayout layout;
    if (SizeTexture(state, largest, polygon, &layout) != RESULT_OK)
        return PROCESS_NO_TEXTURE;
    OwnedBitmap texture(Create_Bitmap(layout.width, layout.height));
    if (!texture) {
        std::fprintf(stderr, "Error allocating a %d x %d texture for polygon \"%s\"\n", layout.width, layout.height,
                     polygon.name.c_str());
        return PROCESS_FAILED;
    }
    RenderTexture(state, polygon, layout, texture.get(), progress);

    const std::string base = OutputName(polygon.name);
    const char *extension = state.params.format == OUTPUT_JPEG ? ".jpg" : ".png";
    bool ok = write_texture(state, base + extension, texture.get(), layout.width, layout.height);
    ok = write_vertex_file(base + ".txt", layout) && ok;
    return ok ? PROCESS_WRITTEN : PROCESS_FAILED;
}

} // namespace eqtexture
