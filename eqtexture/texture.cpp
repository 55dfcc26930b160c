// Texture extraction: each texture pixel averages an AA x AA grid of
// sub-samples taken at the lower-left corners of an even grid over the
// pixel. A sub-sample inside the polygon is carried back to its point on the
// polygon's plane and looked up in the spherical image along that
// direction. A pixel with k of its AA^2 sub-samples counted has alpha
// 255 k / AA^2, truncated. Its colours are, for PNG, the mean of the k
// colours (straight alpha, as PNG defines it, so that a viewer that blends
// by alpha does not darken the polygon's edges); for JPEG, which has no
// alpha, the sum of the k colours divided by AA^2 (premultiplied: the edge
// fades to the black outside). Both truncated; a fully covered pixel is the
// same either way.
//
// With an interpolation kernel (-i other than nearest) the sub-samples lie
// at the centres of the grid's cells instead, each is the photograph
// interpolated at its direction (rastrum's Sphere_Sample), and the colours
// (mean or premultiplied as above) are rounded and clamped to 0..255.
//
// RenderTexture lays out the texture's grid (TextureGrid) and runs one of
// the two samplings over its columns (TextureRun): NearestColumns, with
// the argument for its blocks beside it, or render_kernel. ProcessPoly
// then writes the texture and its vertex file under the names
// PolygonFileNames gives.
#include "eqtexture/eqtexture.h"
#include "common/input_check.h"
#include "common/metadata.h"
#include "common/parallel.h"
#include "eqtexture/direction_pixels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace eqtexture {

using common::OutputFile;
using common::angles::double2;

namespace {

// Sub-samples of a block of texture pixels (see NearestColumns): a few
// kilobytes, so that the block stays in the first-level cache.
constexpr int BLOCK_SAMPLES = 256;
// Above this level a pixel's sub-samples alone would fill a block (and
// AA * AA may not even fit an int): such pixels are done one sub-sample at
// a time by the plain loop.
constexpr int MAX_BLOCK_ANTIALIAS = 16;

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
    const common::metadata::Metadata &colour_profile = state.colour_profile;
    OutputFile file(path, OUTPUT_MESSAGES);
    if (!file.is_open())
        return false;
    bool written = true;
    if (params.format == OUTPUT_JPEG)
        JPEG_Write(file.get(), texture, width, height, 100); // upright; alpha dropped
    else
        written = PNG_Write(file.get(), texture, width, height, 0) == PNG_RESULT_OK; // upright
    if (!file.close_stream(written))
        return false;
    // The profile goes in before the texture takes its name.
    std::string error;
    if (colour_profile && !common::metadata::Write(*colour_profile, file, error)) {
        if (!error.empty()) // (a failed read or write is reported by file)
            std::fprintf(stderr, "Error writing the colour profile into \"%s\": %s\n", path.c_str(), error.c_str());
        return false;
    }
    return file.commit();
}

// One line per vertex, in data-file order: its position in texture pixels
// from the left and from the bottom edge.
bool write_vertex_file(const std::string &path, const TextureLayout &layout)
{
    OutputFile file(path, OUTPUT_MESSAGES);
    if (!file.is_open())
        return false;
    for (const std::array<int, 2> &pixel : VertexPixels(layout))
        std::fprintf(file.get(), "%d %d\n", pixel[0], pixel[1]);
    return file.finish();
}

// The coefficients of the spherical image for a prefiltered kernel, made
// once (rows, then column lines, split among the threads; each line is
// filtered alone, so the split does not change them) and kept in the state.
void prepare_coefficients(State &state, int threads)
{
    const int kernel = state.params.kernel;
    if (!Sphere_Kernel_Prefiltered(kernel) || state.coefficient_kernel == kernel || !state.spherical)
        return;
    const int w = state.sph_w, h = state.sph_h;
    state.coefficients.assign(static_cast<std::size_t>(Sphere_Coefficient_Count(w, h)), 0.0f);
    float *c = state.coefficients.data();
    const BitmapPixel *pixels = state.spherical.get();
    common::parallel::for_chunks(h, threads, [&](int, int first, int last) {
        Sphere_Prefilter_Rows(pixels, w, h, kernel, c, first, last);
    });
    common::parallel::for_chunks(Sphere_Prefilter_Column_Lines(w), threads, [&](int, int first, int last) {
        Sphere_Prefilter_Columns(c, w, h, kernel, first, last);
    });
    state.coefficient_kernel = kernel;
}

// The sub-sample grid of one texture over the polygon's plane, and what
// both samplings read beside it: the frame, the form of the output and the
// thread count. A sub-sample at frame position (x, z) stands for the point
// x right + depth normal + z up, the plane being placed at the lowest y.
struct TextureGrid {
    std::vector<PlaneTriangle> triangles;
    int aa;         // sub-samples along each side of a pixel, at least 1
    double samples; // AA^2
    double xmin, xmax, zmin, zmax;
    double depth;
    double scale;
    Vector3 right, normal, up;
    int width, height;
    bool straight; // PNG's straight alpha; JPEG's colours are premultiplied
    int threads;   // the columns are split into this many contiguous runs

    bool outside(double x, double z) const { return z > zmax || x > xmax || x < xmin || z < zmin; }
    Vector3 on_plane(double x, double z) const
    {
        return Vector3{x * right.x + depth * normal.x + z * up.x, x * right.y + depth * normal.y + z * up.y,
                       x * right.z + depth * normal.z + z * up.z};
    }
};

TextureGrid texture_grid(const Params &params, const Polygon &polygon, const TextureLayout &layout)
{
    TextureGrid grid;
    grid.triangles = plane_triangles(polygon, layout.frame);
    grid.aa = params.antialias > 1 ? params.antialias : 1;
    grid.samples = static_cast<double>(static_cast<long long>(grid.aa) * grid.aa);
    grid.xmin = layout.min.x;
    grid.xmax = layout.max.x;
    grid.zmin = layout.min.z;
    grid.zmax = layout.max.z;
    grid.depth = layout.min.y;
    grid.scale = layout.scale;
    grid.right = polygon.right;
    grid.normal = polygon.normal;
    grid.up = polygon.up;
    grid.width = layout.width;
    grid.height = layout.height;
    grid.straight = params.format == OUTPUT_PNG;
    grid.threads = std::min(common::parallel::thread_count(params.threads), layout.width);
    return grid;
}

// Verbose mode marks every spherical pixel sampled in the debug image.
// Threads may sample the same pixel, so each raises a flag and the marks
// are drawn after they are done; a mark is the same whoever makes it.
// Without an image to mark nothing is flagged.
class SampledMarks {
public:
    SampledMarks(BitmapPixel *image, int width, int height)
        : image_(image),
          flags_(image != nullptr ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0)
    {
    }
    bool active() const { return !flags_.empty(); }
    void raise(std::size_t index) { flags_[index].store(1, std::memory_order_relaxed); }
    void draw() const
    {
        for (std::size_t k = 0; k < flags_.size(); k++)
            if (flags_[k].load(std::memory_order_relaxed))
                image_[k] = BitmapPixel{255, 0, 0, 0};
    }

private:
    BitmapPixel *image_;
    std::vector<std::atomic<unsigned char>> flags_;
};

// One texture's columns on grid.threads threads, with what the threads
// share: a pixel is the same whichever thread computes it, and the messages
// come out in the order of the single loop (column by column).
struct TextureRun {
    TextureRun(const State &state, const TextureGrid &shape, common::parallel::Progress *line)
        : grid(shape), progress(line), messages(shape.threads, line == nullptr || !line->enabled()),
          marks(state.params.verbose ? state.debug_image.get() : nullptr, state.sph_w, state.sph_h)
    {
    }
    // Runs columns(chunk, first, last) over the texture's columns, split into
    // contiguous runs; then clears the progress line, prints the messages
    // held back and draws the marks.
    template <class Columns>
    void run(Columns columns)
    {
        common::parallel::for_chunks(grid.width, grid.threads, columns);
        if (progress != nullptr)
            progress->clear();
        messages.flush();
        marks.draw();
    }
    // Moves the progress line (if any) past column i.
    void column_done(int i) const
    {
        if (progress != nullptr)
            progress->advance(column_share(i + 1, grid.width) - column_share(i, grid.width));
    }

    const TextureGrid &grid;
    common::parallel::Progress *progress;
    common::parallel::OrderedMessages messages;
    SampledMarks marks;
};

// Sub-samples interpolated by one call of Sphere_Sample.
constexpr int KERNEL_SAMPLE_BUFFER = 256;

// What one texture pixel gathers with an interpolating kernel: the sums of
// its sub-samples' values and how many lay inside the polygon.
struct KernelSums {
    double colour[3];
    std::uint64_t inside;
};

// The texture with an interpolating kernel: columns split among the threads
// as the nearest path splits them, each pixel's sub-samples (a outer, b
// inner) at the centres of the AA x AA cells, queued and interpolated in
// groups, their values added in that order. The impossible cases print the
// nearest path's messages: a sub-sample outside the bounds, and a direction
// that is not a number (Transform2 gives its pixel for the message).
void render_kernel(State &state, const TextureGrid &grid, BitmapPixel *texture, common::parallel::Progress *progress)
{
    const Params &params = state.params;
    const int aa = grid.aa;
    const int width = grid.width, height = grid.height, sph_w = state.sph_w, sph_h = state.sph_h;
    prepare_coefficients(state, grid.threads);
    const SphereImage image{state.spherical.get(),
                            Sphere_Kernel_Prefiltered(params.kernel) ? state.coefficients.data() : nullptr, sph_w,
                            sph_h, params.kernel};
    TextureRun run(state, grid, progress);

    run.run([&](int chunk, int first, int last) {
        std::vector<KernelSums> sums(static_cast<std::size_t>(height));
        double lon[KERNEL_SAMPLE_BUFFER], lat[KERNEL_SAMPLE_BUFFER];
        float rgb[3 * KERNEL_SAMPLE_BUFFER];
        int owner[KERNEL_SAMPLE_BUFFER];
        int queued = 0;
        auto flush = [&]() {
            if (queued == 0 || image.pixels == nullptr)
                return;
            Sphere_Sample(&image, queued, lon, lat, rgb);
            for (int s = 0; s < queued; s++)
                for (int ch = 0; ch < 3; ch++)
                    sums[static_cast<std::size_t>(owner[s])].colour[ch] += rgb[3 * s + ch];
            queued = 0;
        };
        for (int i = first; i < last; i++) {
            std::fill(sums.begin(), sums.end(), KernelSums{{0, 0, 0}, 0});
            for (int j = 0; j < height; j++)
                for (int a = 0; a < aa; a++) {
                    const double x = grid.xmin + (i + (a + 0.5) / aa) / grid.scale;
                    for (int b = 0; b < aa; b++) {
                        const double z = grid.zmin + (j + (b + 0.5) / aa) / grid.scale;
                        if (grid.outside(x, z)) {
                            run.messages.print(chunk, "Process() - Unexpected x,z values, should not happen\n");
                            continue;
                        }
                        if (!inside_any(grid.triangles, x, z))
                            continue;
                        const Vector3 p = grid.on_plane(x, z);
                        // Transform2's angles, by near_atan2 (within 1e-8 radians).
                        const double l = common::angles::near_atan2(p.x, p.y);
                        const double t = common::angles::near_atan2(p.z, std::sqrt(p.x * p.x + p.y * p.y));
                        if (!std::isfinite(l) || !std::isfinite(t) || image.pixels == nullptr) {
                            int u = 0, v = 0;
                            Transform2(state, p, &u, &v);
                            run.messages.print(chunk,
                                               "Process() - Out of bounds coordinate (%d,%d), should not happen\n", u,
                                               v);
                            continue;
                        }
                        if (run.marks.active()) {
                            int u = 0, v = 0;
                            Transform2(state, p, &u, &v);
                            if (u >= 0 && v >= 0 && u < sph_w && v < sph_h)
                                run.marks.raise(static_cast<std::size_t>(v) * sph_w + u);
                        }
                        sums[static_cast<std::size_t>(j)].inside++;
                        lon[queued] = l;
                        lat[queued] = t;
                        owner[queued] = j;
                        if (++queued == KERNEL_SAMPLE_BUFFER)
                            flush();
                    }
                }
            flush();
            for (int j = 0; j < height; j++) {
                const KernelSums &s = sums[static_cast<std::size_t>(j)];
                // Straight alpha divides by the sub-samples inside, JPEG's
                // premultiplied colours by all of them.
                const double divisor = grid.straight && s.inside > 0 ? static_cast<double>(s.inside) : grid.samples;
                texture[static_cast<std::size_t>(j) * static_cast<std::size_t>(width) + i] = BitmapPixel{
                    Sphere_Channel_To_Byte(s.colour[0] / divisor), Sphere_Channel_To_Byte(s.colour[1] / divisor),
                    Sphere_Channel_To_Byte(s.colour[2] / divisor),
                    static_cast<unsigned char>(static_cast<double>(s.inside * 255) / grid.samples)};
            }
            run.column_done(i);
        }
    });
}

// The sub-samples of one block of pixels, placed (their directions and
// whether they lie inside) and then their spherical pixels: buffers of one
// thread, with room for a copy of an odd last sub-sample.
struct BlockSamples {
    explicit BlockSamples(std::size_t capacity)
        : dx(capacity), dy(capacity), dz(capacity), inside(capacity), us(capacity), vs(capacity)
    {
    }
    std::vector<double> dx, dy, dz;
    std::vector<unsigned char> inside;
    std::vector<int> us, vs;
};

// The documented sampling, nearest: every sub-sample inside the polygon, at
// the lower-left corners of the AA x AA grid over a pixel, takes the
// spherical pixel its direction falls in (Transform2).
//
// Pixels go in blocks down a column. A block's sub-samples are first placed
// (their positions, whether they lie inside, their directions), then their
// spherical pixels are found two at a time (DirectionPixels2, which is
// Transform2 lane by lane), then they are added up in plain_pixel's order.
// A block in which a sub-sample would print one of the impossible cases'
// messages is done again by plain_pixel, so that the messages and pixels
// are the plain ones; the first two steps print nothing and change nothing,
// so repeating the block is safe.
class NearestColumns {
public:
    NearestColumns(const State &state, BitmapPixel *texture, TextureRun &run)
        : state_(state), grid_(run.grid), texture_(texture), run_(run), source_(state.spherical.get()),
          blocks_(grid_.aa <= MAX_BLOCK_ANTIALIAS),
          block_(blocks_ ? std::max(1, BLOCK_SAMPLES / (grid_.aa * grid_.aa)) : 1),
          capacity_(blocks_ ? static_cast<std::size_t>(block_) * static_cast<std::size_t>(grid_.aa * grid_.aa) + 1
                            : 0)
    {
    }

    // Columns first .. last - 1, on the thread of the given chunk.
    void columns(int chunk, int first, int last)
    {
        const int aa = grid_.aa, height = grid_.height;
        BlockSamples s(capacity_);
        for (int i = first; i < last; i++) {
            for (int j0 = 0; j0 < height; j0 += block_) {
                const int j1 = std::min(height, j0 + block_);
                if (source_ == nullptr || !blocks_ || !place_block(i, j0, j1, s)) {
                    for (int j = j0; j < j1; j++)
                        plain_pixel(chunk, i, j);
                    continue;
                }
                int t = 0;
                for (int j = j0; j < j1; j++) {
                    std::uint64_t sum[4] = {0, 0, 0, 0};
                    for (int k = 0; k < aa * aa; k++, t++)
                        if (s.inside[t])
                            add(s.us[t], s.vs[t], sum);
                    store(i, j, sum);
                }
            }
            run_.column_done(i);
        }
    }

private:
    double subsample_x(int i, int a) const
    {
        return grid_.xmin + (i + static_cast<double>(a) / grid_.aa) / grid_.scale;
    }
    double subsample_z(int j, int b) const
    {
        return grid_.zmin + (j + static_cast<double>(b) / grid_.aa) / grid_.scale;
    }

    // A pixel's sums: red, green, blue and alpha (255 a sub-sample counted).
    // 64-bit sums hold 255 x AA^2 for every level up to 2^28 (32-bit ones
    // would overflow past 4104).
    void add(int u, int v, std::uint64_t sum[4])
    {
        const std::size_t index = static_cast<std::size_t>(v) * static_cast<std::size_t>(state_.sph_w) + u;
        const BitmapPixel s = source_[index];
        sum[0] += s.red;
        sum[1] += s.green;
        sum[2] += s.blue;
        sum[3] += 255;
        if (run_.marks.active())
            run_.marks.raise(index);
    }

    void store(int i, int j, const std::uint64_t sum[4]) const
    {
        // Straight alpha divides the colours by the samples counted
        // (alpha / 255 of them); with every sub-sample counted that is the
        // same double as samples, so the pixel is the same.
        const double samples = grid_.samples;
        const double divisor = grid_.straight && sum[3] > 0 ? static_cast<double>(sum[3] / 255) : samples;
        texture_[static_cast<std::size_t>(j) * static_cast<std::size_t>(grid_.width) + i] =
            BitmapPixel{static_cast<unsigned char>(sum[0] / divisor), static_cast<unsigned char>(sum[1] / divisor),
                        static_cast<unsigned char>(sum[2] / divisor), static_cast<unsigned char>(sum[3] / samples)};
    }

    // One pixel, sub-sample by sub-sample, with the messages of the
    // impossible cases.
    void plain_pixel(int chunk, int i, int j)
    {
        const int sph_w = state_.sph_w, sph_h = state_.sph_h;
        std::uint64_t sum[4] = {0, 0, 0, 0};
        for (int a = 0; a < grid_.aa; a++) {
            const double x = subsample_x(i, a);
            for (int b = 0; b < grid_.aa; b++) {
                const double z = subsample_z(j, b);
                if (grid_.outside(x, z)) {
                    run_.messages.print(chunk, "Process() - Unexpected x,z values, should not happen\n");
                    continue;
                }
                if (!inside_any(grid_.triangles, x, z))
                    continue;
                int u = 0, v = 0;
                Transform2(state_, grid_.on_plane(x, z), &u, &v);
                // Only a direction that is not a number (a vertex
                // coordinate that is not) falls outside the image.
                if (u < 0 || v < 0 || u >= sph_w || v >= sph_h || source_ == nullptr) {
                    run_.messages.print(chunk, "Process() - Out of bounds coordinate (%d,%d), should not happen\n", u,
                                        v);
                    continue;
                }
                add(u, v, sum);
            }
        }
        store(i, j, sum);
    }

    // Places the sub-samples of pixels j0 .. j1 - 1 of column i and finds
    // their spherical pixels. False, with nothing printed or changed, when
    // one of them would print an impossible case's message.
    bool place_block(int i, int j0, int j1, BlockSamples &s) const
    {
        const int aa = grid_.aa, sph_w = state_.sph_w, sph_h = state_.sph_h;
        int count = 0;
        for (int j = j0; j < j1; j++)
            for (int a = 0; a < aa; a++) {
                const double x = subsample_x(i, a);
                for (int b = 0; b < aa; b++, count++) {
                    const double z = subsample_z(j, b);
                    if (grid_.outside(x, z))
                        return false;
                    s.inside[count] = inside_any(grid_.triangles, x, z);
                    const Vector3 p = s.inside[count] ? grid_.on_plane(x, z) : Vector3{1, 0, 0};
                    s.dx[count] = p.x;
                    s.dy[count] = p.y;
                    s.dz[count] = p.z;
                }
            }
        // An odd sub-sample last runs beside a copy of itself.
        s.dx[count] = s.dx[count - 1];
        s.dy[count] = s.dy[count - 1];
        s.dz[count] = s.dz[count - 1];
        for (int t = 0; t < count; t += 2)
            eqtexture::detail::DirectionPixels2(double2{s.dx[t], s.dx[t + 1]}, double2{s.dy[t], s.dy[t + 1]},
                                                double2{s.dz[t], s.dz[t + 1]}, sph_w, sph_h, &s.us[t], &s.vs[t]);
        for (int t = 0; t < count; t++)
            if (s.inside[t] && (s.us[t] < 0 || s.vs[t] < 0 || s.us[t] >= sph_w || s.vs[t] >= sph_h))
                return false;
        return true;
    }

    const State &state_;
    const TextureGrid &grid_;
    BitmapPixel *texture_;
    TextureRun &run_;
    const BitmapPixel *source_;
    const bool blocks_;          // blocks are used: AA at most MAX_BLOCK_ANTIALIAS
    const int block_;            // pixels a block
    const std::size_t capacity_; // sub-samples a block, and one more
};

void render_nearest(const State &state, const TextureGrid &grid, BitmapPixel *texture,
                    common::parallel::Progress *progress)
{
    TextureRun run(state, grid, progress);
    NearestColumns nearest(state, texture, run);
    run.run([&](int chunk, int first, int last) { nearest.columns(chunk, first, last); });
}

} // namespace

std::vector<std::array<int, 2>> VertexPixels(const TextureLayout &layout)
{
    std::vector<std::array<int, 2>> pixels;
    pixels.reserve(layout.frame.size());
    for (const Vector3 &f : layout.frame)
        pixels.push_back({TruncateToInt((f.x - layout.min.x) * layout.scale),
                          TruncateToInt((f.z - layout.min.z) * layout.scale)});
    return pixels;
}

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
    common::metadata::Metadata &colour_profile = state.colour_profile;
    // JPEG, PNG, TIFF or TGA, chosen by the file's first bytes; greyscale,
    // CMYK and 16-bit files arrive as 8-bit RGB.
    // A folder opens for reading but reads as nothing: it is refused as a
    // name that cannot be opened, with the system's reason.
    BitmapPixel *pixels = nullptr;
    int format = PANORAMA_TGA;
    const std::string problem = name[0] != '\0' ? common::input::open_problem(name) : "";
    const int result =
        problem.empty() ? Panorama_Read(name, &pixels, &sph_w, &sph_h, &format) : PANORAMA_READ_CANNOT_OPEN;
    state.spherical.reset(pixels);
    state.coefficients.clear();
    state.coefficient_kernel = -1;
    colour_profile.reset();
    if (result == PANORAMA_READ_CANNOT_OPEN) {
        if (params.verbose)
            std::fprintf(stderr, "   ReadImage() - failed to open image\n");
        if (!problem.empty())
            std::fprintf(stderr, "Cannot open equirectangular image \"%s\": %s\n", name, problem.c_str());
        return RESULT_FAILED;
    }
    if (result == PANORAMA_READ_NO_MEMORY) {
        // A size above the pixel limit was refused, and the limit named, by
        // the reader: nothing failed to be allocated.
        if (!Panorama_Over_Pixel_Limit(sph_w, sph_h))
            std::fprintf(stderr, "Error allocating a %d x %d bitmap for the equirectangular image\n", sph_w, sph_h);
    }
    if (result == PANORAMA_READ_FAILED) {
        const std::string why = common::input::unreadable_image(name, "eqtexture");
        if (!why.empty())
            std::fprintf(stderr, "Equirectangular image \"%s\" %s\n", name, why.c_str());
    }
    if (result != PANORAMA_READ_OK)
        return RESULT_FAILED;
    // The textures' colours mean what the image's do: they carry its colour
    // profile (and nothing else of its metadata, which describes the whole
    // photograph). Metadata that cannot be read leaves the textures without.
    if (format != PANORAMA_TGA) {
        std::string error;
        const common::metadata::Metadata record = common::metadata::Read(name, error);
        if (record && common::metadata::HasColourProfile(*record))
            colour_profile = common::metadata::ColourProfileOnly(*record);
    }
    return RESULT_OK;
}

void RenderTexture(State &state, const Polygon &polygon, const TextureLayout &layout, BitmapPixel *texture,
                   common::parallel::Progress *progress)
{
    const TextureGrid grid = texture_grid(state.params, polygon, layout);
    if (state.params.kernel != SPHERE_KERNEL_NEAREST)
        render_kernel(state, grid, texture, progress);
    else
        render_nearest(state, grid, texture, progress);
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

PolygonFiles PolygonFileNames(const Params &params, const Polygon &polygon)
{
    const std::string base = OutputName(polygon.name);
    return PolygonFiles{base + (params.format == OUTPUT_JPEG ? ".jpg" : ".png"), base + ".txt"};
}

int MakeTexture(State &state, double largest, const Polygon &polygon, TextureLayout *layout, OwnedBitmap *texture,
                common::parallel::Progress *progress)
{
    if (SizeTexture(state, largest, polygon, layout) != RESULT_OK)
        return PROCESS_NO_TEXTURE;
    texture->reset(Create_Bitmap(layout->width, layout->height));
    if (!*texture) {
        std::fprintf(stderr, "Error allocating a %d x %d texture for polygon \"%s\"\n", layout->width,
                     layout->height, polygon.name.c_str());
        return PROCESS_FAILED;
    }
    RenderTexture(state, polygon, *layout, texture->get(), progress);
    return PROCESS_WRITTEN;
}

int ProcessPoly(State &state, double largest, const Polygon &polygon, common::parallel::Progress *progress)
{
    TextureLayout layout;
    OwnedBitmap texture;
    const int made = MakeTexture(state, largest, polygon, &layout, &texture, progress);
    if (made != PROCESS_WRITTEN)
        return made;

    const PolygonFiles files = PolygonFileNames(state.params, polygon);
    bool ok = write_texture(state, files.texture, texture.get(), layout.width, layout.height);
    ok = write_vertex_file(files.vertices, layout) && ok;
    return ok ? PROCESS_WRITTEN : PROCESS_FAILED;
}

} // namespace eqtexture
