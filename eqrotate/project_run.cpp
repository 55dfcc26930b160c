// The run of eqrotate through the projections: the input's own projection
// (a cube map's faces, a fisheye or perspective picture, a partial
// panorama), the output's size, the rendering, the output's metadata and
// its files (six of them for the faces layout).
#include "eqrotate/projections.h"
#include "common/same_file.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace eqrotate {

namespace {

using Bitmap = common::OwnedBitmap;

// The name of a face's file: the suffix before the extension.
std::string face_name(const std::string &name, int face)
{
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0))
        return name + FaceSuffix(face);
    return name.substr(0, dot) + FaceSuffix(face) + name.substr(dot);
}

// The name of face f of a faces input whose front face's name has "_front"
// at `at`.
std::string input_face_name(const std::string &front, std::size_t at, int face)
{
    return front.substr(0, at) + FaceSuffix(face) + front.substr(at + std::strlen(FaceSuffix(FACE_FRONT)));
}

// A cube input in the faces layout: the other five faces, found by
// replacing "_front" in the input's name, unless the caller holds them in
// memory already (job.faces has six entries; the caller has checked their
// sizes). False after a message.
bool read_faces(const Params &params, int inwidth, int inheight, ProjectionJob &job)
{
    if (job.faces.size() == 6)
        return true;
    const std::string &name = params.inputname;
    const std::size_t at = name.rfind(FaceSuffix(FACE_FRONT));
    if (at == std::string::npos) {
        std::fprintf(stderr, "Cube face \"%s\" is not named as a front face (\"_front\")\n", name.c_str());
        return false;
    }
    if (inwidth != inheight) {
        std::fprintf(stderr, "Cube face \"%s\" of %d x %d is not square\n", name.c_str(), inwidth, inheight);
        return false;
    }
    job.faces.resize(6);
    for (int f = 0; f < 6; f++) {
        if (f == FACE_FRONT)
            continue;
        const std::string other = input_face_name(name, at, f);
        int format = 0, width = 0, height = 0;
        job.faces[f] = ReadImageFile(other, format, width, height);
        if (!job.faces[f])
            return false;
        if (width != inwidth || height != inheight) {
            std::fprintf(stderr, "Cube face \"%s\" is %d x %d, not %d x %d as the front face\n", other.c_str(), width,
                         height, inwidth, inheight);
            return false;
        }
    }
    return true;
}

// The files the run reads: the input, and the other five faces of a faces
// input (when its name says where they are).
std::vector<std::string> input_files(const Params &params)
{
    std::vector<std::string> names{params.inputname};
    const std::size_t at = params.inputname.rfind(FaceSuffix(FACE_FRONT));
    if (params.source == SOURCE_CUBE && params.inlayout == LAYOUT_FACES && at != std::string::npos)
        for (int f = 0; f < 6; f++)
            if (f != FACE_FRONT)
                names.push_back(input_face_name(params.inputname, at, f));
    return names;
}

// The files the run writes: the output, or the six faces of the faces
// layout (in CubeFace order).
std::vector<std::string> output_files(const Params &params, const OutputChoice &out)
{
    if (params.view != VIEW_CUBE || params.layout != LAYOUT_FACES)
        return {out.name};
    std::vector<std::string> names;
    for (int f = 0; f < 6; f++)
        names.push_back(face_name(out.name, f));
    return names;
}

// True, after a message, when an output file would replace a file the run
// reads (under any name or link): checked before anything is rendered, so
// that no output is written at all.
bool overwrites_input(const Params &params, const OutputChoice &out)
{
    const std::vector<std::string> inputs = input_files(params);
    for (const std::string &written : output_files(params, out))
        for (const std::string &read : inputs)
            if (common::same_file(written, read)) {
                std::fprintf(stderr, "Output image \"%s\" would overwrite the spherical image \"%s\"\n",
                             written.c_str(), read.c_str());
                return true;
            }
    return false;
}

// The checks of an input in its own projection. False after a message.
bool check_input(const Params &params, int inwidth, int inheight, ProjectionJob &job)
{
    if (params.source == SOURCE_CUBE) {
        if (params.inlayout == LAYOUT_FACES)
            return read_faces(params, inwidth, inheight, job);
        int columns, rows;
        LayoutSize(params.inlayout, columns, rows);
        if (inwidth % columns != 0 || inheight % rows != 0 || inwidth / columns != inheight / rows) {
            std::fprintf(stderr, "Cube map \"%s\" of %d x %d is not a layout of %d x %d square faces\n",
                         params.inputname.c_str(), inwidth, inheight, columns, rows);
            return false;
        }
        return true;
    }
    const double high = params.source == SOURCE_FISHEYE ? 360 : 180;
    if (params.infov > 0 && (params.infov > high || (params.source == SOURCE_RECT && params.infov >= high))) {
        std::fprintf(stderr, "Bad field of view -infov %g, must be %s %g degrees\n", params.infov,
                     params.source == SOURCE_RECT ? "below" : "at most", high);
        return false;
    }
    return true;
}

// The smallest rectangle (columns [x0, x1), rows [y0, y1) from the bottom)
// holding every pixel with some coverage; false when none has any.
bool covered_box(const ProjectedImage &image, int &x0, int &y0, int &x1, int &y1)
{
    x0 = image.width;
    y0 = image.height;
    x1 = y1 = 0;
    for (int j = 0; j < image.height; j++)
        for (int i = 0; i < image.width; i++)
            if (image.coverage[static_cast<std::size_t>(j) * image.width + i] > 0) {
                x0 = std::min(x0, i);
                x1 = std::max(x1, i + 1);
                y0 = std::min(y0, j);
                y1 = std::max(y1, j + 1);
            }
    return x1 > x0 && y1 > y0;
}

// Columns [x0, x0 + width) and rows [y0, y0 + height) of 16-bit samples.
std::vector<std::uint16_t> cut16(const std::vector<std::uint16_t> &samples, int imagewidth, int x0, int y0, int width,
                                 int height)
{
    std::vector<std::uint16_t> part(static_cast<std::size_t>(width) * height * 4);
    for (int j = 0; j < height; j++)
        std::copy_n(samples.begin() + (static_cast<std::ptrdiff_t>(y0 + j) * imagewidth + x0) * 4,
                    static_cast<std::ptrdiff_t>(width) * 4, part.begin() + static_cast<std::ptrdiff_t>(j) * width * 4);
    return part;
}

// Columns [x0, x0 + width) and rows [y0, y0 + height) of a picture as a new one.
Bitmap cut(const BitmapPixel *image, int imagewidth, int x0, int y0, int width, int height)
{
    Bitmap part(Create_Bitmap(width, height));
    if (!part)
        return part;
    for (int j = 0; j < height; j++)
        std::memcpy(part.get() + static_cast<std::size_t>(j) * width,
                    image + static_cast<std::size_t>(y0 + j) * imagewidth + x0, sizeof(BitmapPixel) * width);
    return part;
}

// The output's metadata: GPano tags of the whole panorama or of the cut part
// for an equirectangular output, none for every other projection; the pose
// tags as the plain run keeps them.
void describe(const Params &params, common::metadata::Record &record, const FinalRotations &final, int kind,
              int fullwidth, int fullheight, int x0, int top, int width, int height)
{
    if (kind != VIEW_EQUIRECT) {
        common::metadata::RemovePanorama(record);
        return;
    }
    common::metadata::MarkEquirectangularPart(record, fullwidth, fullheight, width, height, x0, top);
    DescribePose(params, record, final);
}

} // namespace

std::vector<std::uint16_t> ReadSixteenBits(const Params &params, int informat, int outformat, int inwidth,
                                           int inheight)
{
    std::vector<std::uint16_t> samples;
    if ((outformat != OUTPUT_PNG && outformat != OUTPUT_TIFF) ||
        (params.source == SOURCE_CUBE && params.inlayout == LAYOUT_FACES))
        return samples;
    const char *name = params.inputname.c_str();
    bool sixteen = false;
    if (informat == PANORAMA_PNG) {
        common::OwnedFile file(std::fopen(name, "rb"));
        int w = 0, h = 0, depth = 0;
        sixteen = file && PNG_Info(file.get(), &w, &h, &depth) == PNG_RESULT_OK && depth == 16;
        if (sixteen) {
            samples.resize(static_cast<std::size_t>(inwidth) * inheight * 4);
            if (PNG_Read_RGBA16(file.get(), samples.data(), inwidth, inheight) != PNG_RESULT_OK)
                samples.clear();
        }
    } else if (informat == PANORAMA_TIFF) {
        int w = 0, h = 0, depth = 0, bits = 0;
        sixteen = TIFF_Info(name, &w, &h, &depth, &bits) == 1 && bits == 16;
        if (sixteen) {
            samples.resize(static_cast<std::size_t>(inwidth) * inheight * 4);
            if (TIFF_Read_RGBA16(name, samples.data(), inwidth, inheight) != 1)
                samples.clear();
        }
    }
    if (sixteen && samples.empty())
        std::fprintf(stderr, "Warning: the 16-bit samples of \"%s\" cannot be read: the output has 8 bits\n", name);
    return samples;
}

PartialPanorama ReadPartialPanorama(const Params &params, int informat, const common::metadata::Record *metadata,
                                    int inwidth, int inheight)
{
    PartialPanorama part;
    if (params.source != SOURCE_EQUIRECT || informat == PANORAMA_TGA)
        return part;
    common::metadata::Metadata own;
    if (metadata == nullptr) {
        // Read here only for the tags: a file whose metadata cannot be read
        // is taken as a whole panorama, as before.
        std::string error;
        own = common::metadata::Read(params.inputname, error);
        metadata = own.get();
        if (metadata == nullptr)
            return part;
    }
    const common::metadata::Crop crop = common::metadata::GetCrop(*metadata);
    if (!crop.has_crop || (crop.width >= crop.full_width && crop.height >= crop.full_height))
        return part;
    if (!(crop.width > 0 && crop.height > 0 && crop.left >= 0 && crop.top >= 0 && crop.width <= crop.full_width &&
          crop.top + crop.height <= crop.full_height)) {
        std::fprintf(stderr,
                     "Warning: the GPano cropped area of \"%s\" does not fit its full panorama: it is read as the "
                     "whole sphere\n",
                     params.inputname.c_str());
        return part;
    }
    // The tags' pixels may differ from the picture's (a resized file): they
    // are scaled to the picture.
    const double sx = inwidth / crop.width, sy = inheight / crop.height;
    part.partial = true;
    part.full_width = crop.full_width * sx;
    part.full_height = crop.full_height * sy;
    part.left = crop.left * sx;
    part.top = crop.top * sy;
    return part;
}

bool PrepareProjection(const Params &params, ProjectionJob &job)
{
    if (!check_input(params, job.in_width, job.in_height, job))
        return false;
    if (params.source == SOURCE_EQUIRECT && !job.part.partial) {
        const std::string stretched = StretchWarning(params.inputname, job.in_width, job.in_height);
        if (!stretched.empty())
            std::fprintf(stderr, "%s\n", stretched.c_str());
    }
    return ChooseGeometry(params, job, job.output);
}

ImagePart KeptPart(const Params &params, const ProjectionJob &job, const ProjectedImage &image)
{
    ImagePart part{0, 0, image.width, image.height};
    if (!params.crop || (job.output.kind == VIEW_CUBE && job.output.layout == LAYOUT_FACES))
        return part;
    if (!covered_box(image, part.x0, part.y0, part.x1, part.y1)) {
        std::fputs("Warning: the input covers nothing of the output: it is not cut\n", stderr);
        part = ImagePart{0, 0, image.width, image.height};
    }
    return part;
}

int RunProjections(const Params &params, const OutputChoice &out, const BitmapPixel *input, int inwidth, int inheight,
                   common::metadata::Record *metadata, const PartialPanorama &part,
                   const std::vector<std::uint16_t> &input16, common::parallel::Share progress)
{
    ProjectionJob job;
    job.input = input;
    job.input16 = input16.empty() ? nullptr : input16.data();
    job.in_width = inwidth;
    job.in_height = inheight;
    job.part = part;
    if (overwrites_input(params, out) || !PrepareProjection(params, job))
        return EQROTATE_FAILED;
    const Geometry &g = job.output;
    if (out.format == OUTPUT_TGA && (g.width > MAX_TGA_SIZE || g.height > MAX_TGA_SIZE)) {
        std::fprintf(stderr, "Output image of %d x %d is too large for TGA, at most %d x %d\n", g.width, g.height,
                     MAX_TGA_SIZE, MAX_TGA_SIZE);
        return EQROTATE_FAILED;
    }
    if (params.debug) {
        std::fprintf(stderr, "Output image\n");
        std::fprintf(stderr, "   Dimensions: %d x %d\n", g.width, g.height);
        std::fprintf(stderr, "   Antialiasing: %d\n", EffectiveAntialias(params));
    }
    // The parts of the run's line, by the pixels each touches, as in the
    // plain run: decoding the input (done), the search, the rendering and
    // encoding the output files.
    const int n = EffectiveAntialias(params);
    const double decode = static_cast<double>(inwidth) * inheight;
    const double pixels = static_cast<double>(g.width) * g.height;
    const double search = params.linesearch ? pixels : 0;
    const double whole = decode + search + pixels * n * n + 2 * pixels;
    auto share = [&](double from, double to) {
        const double span = progress.to - progress.from;
        return common::parallel::Share{progress.whole, progress.from + span * from / whole,
                                        progress.from + span * to / whole};
    };
    if (progress.whole != nullptr)
        progress.whole->reach(share(0, decode).to);
    FinalRotations final = ChooseRotations(params, metadata, inwidth, inheight, share(decode, decode + search));
    job.rotations = final.rotations;
    job.keep_alpha = out.format == OUTPUT_PNG || out.format == OUTPUT_TIFF;
    job.progress = share(decode + search, whole - 2 * pixels);
    const common::parallel::Share writing = share(whole - 2 * pixels, whole);
    ProjectedImage image;
    if (!RenderProjection(params, job, image))
        return EQROTATE_FAILED;

    if (g.kind == VIEW_CUBE && g.layout == LAYOUT_FACES) {
        // The six faces are written together, all or none.
        std::vector<Bitmap> faces(6);
        std::vector<std::vector<std::uint16_t>> samples(6);
        std::vector<OutputPicture> pictures;
        const std::vector<std::string> names = output_files(params, out);
        for (int f = 0; f < 6; f++) {
            faces[f] = cut(image.pixels.get(), image.width, f * g.face, 0, g.face, g.face);
            if (!faces[f]) {
                std::fputs("Failed to malloc output image\n", stderr);
                return EQROTATE_FAILED;
            }
            if (!image.samples.empty())
                samples[f] = cut16(image.samples, image.width, f * g.face, 0, g.face, g.face);
            pictures.push_back(OutputPicture{OutputChoice{names[f], out.format}, faces[f].get(),
                                             samples[f].empty() ? nullptr : samples[f].data(), g.face, g.face});
        }
        if (metadata)
            describe(params, *metadata, final, g.kind, 0, 0, 0, 0, 0, 0);
        return WriteOutputFiles(params, pictures, job.keep_alpha, metadata, writing);
    }

    const ImagePart kept = KeptPart(params, job, image);
    const int x0 = kept.x0, y0 = kept.y0, x1 = kept.x1, y1 = kept.y1;
    Bitmap cropped;
    const BitmapPixel *picture = image.pixels.get();
    std::vector<std::uint16_t> samples = std::move(image.samples);
    if (x1 - x0 != image.width || y1 - y0 != image.height) {
        if (!samples.empty())
            samples = cut16(samples, image.width, x0, y0, x1 - x0, y1 - y0);
        cropped = cut(image.pixels.get(), image.width, x0, y0, x1 - x0, y1 - y0);
        if (!cropped) {
            std::fputs("Failed to malloc output image\n", stderr);
            return EQROTATE_FAILED;
        }
        picture = cropped.get();
    }
    if (metadata)
        describe(params, *metadata, final, g.kind, image.width, image.height, x0, image.height - y1, x1 - x0, y1 - y0);
    return WriteOutputFiles(params,
                            {OutputPicture{out, picture, samples.empty() ? nullptr : samples.data(), x1 - x0, y1 - y0}},
                            job.keep_alpha, metadata, writing);
}

} // namespace eqrotate
