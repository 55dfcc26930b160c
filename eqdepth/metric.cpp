// Metric depth files: the depth buffer as it is, with no grey mapping.
//
// "<base>_depth.exr": OpenEXR, one channel "Z" of 32-bit floats, ZIP
// compressed (lossless), each value the depth buffer's float bit for bit:
// the radial distance from the camera in scene units, averaged over the
// pixel's sub-samples as the renderer stores it (at -a above 1 a pixel on
// a silhouette averages in its misses as 0). Pixels that nothing hit are
// +infinity. Row 0 of the file is the top of the picture.
//
// "<base>_depth.png": 16-bit grey PNG, the same depths times a unit scale
// (scene units taken as metres: 1000 for millimetres) rounded to the
// nearest integer, 0 where nothing was hit, 65535 for anything further.
//
// "<base>_normal.exr" (-normals): channels R, G, B of 32-bit floats, the
// unit normal (x, y, z) of the surface each pixel's centre sample hits, in
// the scene frame, facing the camera; 0 where nothing is hit.
//
// "<base>_id.png" (-ids): 16-bit grey, the id of the model line each
// pixel's centre sample hits, 0 where nothing is hit; "<base>_id.exr"
// instead (one UINT channel "ID") when the model has more than 65535 ids.
// "<base>_id.txt" lists them, one line "ID LINE KEYWORD [MESH FILE]" each.
//
// This is the only source that includes OpenEXR's headers.
#include "eqdepth/eqdepth.h"
#include "common/parallel.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfStdIO.h>
#include <ImfThreading.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <exception>
#include <limits>
#include <new>

namespace eqdepth {

namespace {

// Buffer row of file row r: the buffer's row 0 is the bottom.
std::size_t buffer_row(const DepthParams &params, int r)
{
    return static_cast<std::size_t>(params.height - 1 - r);
}

// One channel of an EXR file: its name, type and the upright values
// (stride bytes from one pixel to the next, rows of width pixels).
struct ExrChannel {
    const char *name;
    Imf::PixelType type;
    const char *base;
    std::size_t stride;
};

// A ZIP-compressed scan-line EXR file of the channels, made in memory. The
// blocks of rows are compressed on OpenEXR's global threads when
// SetOutputThreads gave it some: each block is compressed on its own and
// the blocks are written in row order, so the bytes are those of one
// thread.
void encode_exr(int w, int h, const std::vector<ExrChannel> &channels, EncodedFile *file)
{
    file->made = true;
    try {
        Imf::StdOSStream stream;
        {
            // The offset table is filled in when the OutputFile closes.
            Imf::Header header(w, h);
            for (const ExrChannel &c : channels)
                header.channels().insert(c.name, Imf::Channel(c.type));
            header.compression() = Imf::ZIP_COMPRESSION;
            Imf::OutputFile out(stream, header);
            Imf::FrameBuffer frame;
            for (const ExrChannel &c : channels)
                frame.insert(c.name, Imf::Slice(c.type, const_cast<char *>(c.base), c.stride,
                                                c.stride * static_cast<std::size_t>(w)));
            out.setFrameBuffer(frame);
            out.writePixels(h);
        }
        file->bytes = stream.str();
    } catch (const std::bad_alloc &) {
        file->error = "out of memory";
    } catch (const std::exception &e) {
        file->error = e.what();
    }
}

// Writes a file made in memory as a temporary file which then takes the
// name, so that a failure (a full disk) leaves the file under the name as
// it was.
int write_encoded(const std::string &name, const EncodedFile &file)
{
    if (!file.error.empty()) {
        std::fprintf(stderr, "Failed to write \"%s\": %s\n", name.c_str(), file.error.c_str());
        return DEPTH_FAILED;
    }
    common::OutputFile out(name, DUMP_MESSAGES);
    if (!out.is_open())
        return DEPTH_FAILED;
    const bool written = std::fwrite(file.bytes.data(), 1, file.bytes.size(), out.get()) == file.bytes.size();
    return out.finish(written) ? DEPTH_OK : DEPTH_FAILED;
}

// The depth buffer's EXR file: channel Z, upright.
void encode_depth(const State &state, EncodedFile *file)
{
    const DepthParams &params = state.params;
    const int w = params.width;
    const int h = params.height;
    std::vector<float> upright;
    try {
        upright.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    } catch (const std::bad_alloc &) {
        file->made = true;
        file->error = "out of memory";
        return;
    }
    for (int r = 0; r < h; r++) {
        const float *from = state.depthmap.data() + buffer_row(params, r) * static_cast<std::size_t>(w);
        float *to = upright.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
        for (int i = 0; i < w; i++)
            to[i] = MetricDepthValue(from[i]);
    }
    encode_exr(w, h, {{"Z", Imf::FLOAT, reinterpret_cast<const char *>(upright.data()), sizeof(float)}}, file);
}

// The buffer's rows (row 0 the bottom, per pixel count values) top first.
template <class T>
std::vector<T> upright(const std::vector<T> &buffer, int w, int h, std::size_t count)
{
    std::vector<T> out(buffer.size());
    const std::size_t row = static_cast<std::size_t>(w) * count;
    for (int r = 0; r < h; r++)
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(h - 1 - r) * row),
                  buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(h - r) * row),
                  out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * row));
    return out;
}

// The normal map's EXR file: channels B, G, R (OpenEXR's order), upright.
void encode_normals(const State &state, EncodedFile *file)
{
    const int w = state.params.width, h = state.params.height;
    std::vector<float> rows;
    try {
        rows = upright(state.normalmap, w, h, 3);
    } catch (const std::bad_alloc &) {
        file->made = true;
        file->error = "out of memory";
        return;
    }
    const char *base = reinterpret_cast<const char *>(rows.data());
    encode_exr(w, h,
               {{"B", Imf::FLOAT, base + 2 * sizeof(float), 3 * sizeof(float)},
                {"G", Imf::FLOAT, base + sizeof(float), 3 * sizeof(float)},
                {"R", Imf::FLOAT, base, 3 * sizeof(float)}},
               file);
}

int write_ids(const State &state, const std::string &base)
{
    const int w = state.params.width, h = state.params.height;
    const std::vector<std::string> &lines = state.surfaces.lines;
    std::vector<std::uint32_t> rows;
    try {
        rows = upright(state.idmap, w, h, 1);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Failed to write \"%s\": out of memory\n", OutputName(base, OUTPUT_ID_PNG).c_str());
        return DEPTH_FAILED;
    }
    if (lines.size() > 65535) {
        EncodedFile file;
        encode_exr(w, h, {{"ID", Imf::UINT, reinterpret_cast<const char *>(rows.data()), sizeof(std::uint32_t)}},
                   &file);
        if (write_encoded(OutputName(base, OUTPUT_ID_EXR), file) != DEPTH_OK)
            return DEPTH_FAILED;
    } else {
        const std::vector<std::uint16_t> samples(rows.begin(), rows.end());
        common::OutputFile file(OutputName(base, OUTPUT_ID_PNG), DUMP_MESSAGES);
        if (!file.is_open())
            return DEPTH_FAILED;
        const bool written = PNG_WriteGrey16(file.get(), samples.data(), w, h) == PNG_RESULT_OK;
        if (!file.finish(written))
            return DEPTH_FAILED;
    }
    common::OutputFile table(OutputName(base, OUTPUT_ID_TABLE), DUMP_MESSAGES);
    if (!table.is_open())
        return DEPTH_FAILED;
    bool written = true;
    for (std::size_t id = 1; id <= lines.size(); id++)
        written = std::fprintf(table.get(), "%zu %s\n", id, lines[id - 1].c_str()) > 0 && written;
    return table.finish(written) ? DEPTH_OK : DEPTH_FAILED;
}

int write_png(const State &state, const std::string &name)
{
    const DepthParams &params = state.params;
    const int w = params.width;
    const int h = params.height;
    std::vector<std::uint16_t> samples;
    try {
        samples.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Failed to write \"%s\": out of memory\n", name.c_str());
        return DEPTH_FAILED;
    }
    for (int r = 0; r < h; r++) {
        const float *from = state.depthmap.data() + buffer_row(params, r) * static_cast<std::size_t>(w);
        std::uint16_t *to = samples.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
        for (int i = 0; i < w; i++)
            to[i] = MetricDepthSample(from[i], params.metricscale);
    }
    common::OutputFile file(name, DUMP_MESSAGES);
    if (!file.is_open())
        return DEPTH_FAILED;
    const bool written = PNG_WriteGrey16(file.get(), samples.data(), w, h) == PNG_RESULT_OK;
    return file.finish(written) ? DEPTH_OK : DEPTH_FAILED;
}

} // namespace

float MetricDepthValue(float depth)
{
    // The no-hit value of the buffer lies just above 1e32; hits never
    // come near 1e31 (the grey map draws the same line).
    return depth > 1e31f ? std::numeric_limits<float>::infinity() : depth;
}

std::uint16_t MetricDepthSample(float depth, double scale)
{
    if (depth > 1e31f)
        return 0;
    const double v = std::floor(static_cast<double>(depth) * scale + 0.5);
    if (!(v > 0))
        return 0;
    return v >= 65535 ? 65535 : static_cast<std::uint16_t>(v);
}

void SetOutputThreads(int threads)
{
    const int n = common::parallel::thread_count(threads);
    // OpenEXR's pool of 0 threads compresses on the calling thread; a pool
    // whose threads cannot all be started is given up for that.
    try {
        Imf::setGlobalThreadCount(n > 1 ? n : 0);
    } catch (const std::exception &) {
        try {
            Imf::setGlobalThreadCount(0);
        } catch (const std::exception &) {
        }
    }
}

void EncodeExrFiles(const State &state, ViewExrFiles *files)
{
    if (WritesOutput(state.params, OUTPUT_METRIC_EXR))
        encode_depth(state, &files->depth);
    if (WritesOutput(state.params, OUTPUT_NORMALS))
        encode_normals(state, &files->normals);
}

namespace {

// Writes the file made ahead when it was, or makes it now with encode.
int write_made(const State &state, const std::string &name, const EncodedFile *made,
               void (*encode)(const State &, EncodedFile *))
{
    EncodedFile own;
    if (made == nullptr || !made->made) {
        encode(state, &own);
        made = &own;
    }
    return write_encoded(name, *made);
}

} // namespace

int SaveNormalsAndIds(const State &state, const char *base, const ViewExrFiles *encoded)
{
    const DepthParams &params = state.params;
    if (WritesOutput(params, OUTPUT_NORMALS) &&
        write_made(state, OutputName(base, OUTPUT_NORMALS), encoded != nullptr ? &encoded->normals : nullptr,
                   encode_normals) != DEPTH_OK)
        return DEPTH_FAILED;
    if (WritesOutput(params, OUTPUT_ID_TABLE))
        return write_ids(state, base);
    return DEPTH_OK;
}

int SaveMetricDepth(const State &state, const char *base, const ViewExrFiles *encoded)
{
    const DepthParams &params = state.params;
    if (!WritesOutput(params, OUTPUT_METRIC_EXR))
        return DEPTH_OK;
    if (write_made(state, OutputName(base, OUTPUT_METRIC_EXR), encoded != nullptr ? &encoded->depth : nullptr,
                   encode_depth) != DEPTH_OK)
        return DEPTH_FAILED;
    if (WritesOutput(params, OUTPUT_METRIC_PNG))
        return write_png(state, OutputName(base, OUTPUT_METRIC_PNG));
    return DEPTH_OK;
}

} // namespace eqdepth
