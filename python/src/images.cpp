// rastrum.read, rastrum.write and the Metadata record they carry: the
// library's readers and writers and the programs' metadata adapter.
//
// Read: JPEG, PNG, TIFF and TGA as the programs read them (by the file's
// first bytes, every picture as 8-bit RGB with alpha), and binary PPM with
// 16-bit samples. Written: what the programs write, chosen by the final
// extension as eqrotate chooses it.
#include "binding.h"
#include "images.h"

#include "common/metadata.h"
#include "common/owned.h"
#include "eqrotate/eqrotate.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <memory>
#include <vector>

namespace rastrum::python {

namespace {

// Messages of a file written by rastrum.write, in eqrotate's words.
const rastrum::OutputMessages WRITE_MESSAGES = {"Failed to create output image", false,
                                                "Failed to write output image"};

const char *const FORMAT_NAMES[] = {"tga", "jpeg", "png", "tiff"};

bool starts_with_ppm(const std::string &path)
{
    rastrum::OwnedFile file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    char head[2] = {0, 0};
    return std::fread(head, 1, 2, file.get()) == 2 && head[0] == 'P' && head[1] == '6';
}

// A binary PPM of 16-bit samples as uint16 H x W x 3.
py::tuple read_ppm16(const std::string &path)
{
    std::string text;
    int width = 0, height = 0, maximum = 0;
    std::vector<BitmapPixel16> samples;
    const int status = captured(text, [&]() -> int {
        rastrum::OwnedFile file(std::fopen(path.c_str(), "rb"));
        if (!file)
            return 1;
        if (PPM_Info(file.get(), &width, &height, &maximum) != PPM_RAW_OK || width < 1 || height < 1 ||
            static_cast<long long>(width) * height >= (1LL << 31))
            return 2;
        try {
            samples.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        } catch (const std::bad_alloc &) {
            return 3;
        }
        return PPM_Read_Sized(file.get(), samples.data(), width, height, &maximum) == PPM_RAW_OK ? 0 : 2;
    });
    if (status == 1)
        raise_failure(Failure::Os, "", "Failed to open image \"" + path + "\": " + std::strerror(errno));
    if (status == 3)
        raise_failure(Failure::Memory, text, "Failed to allocate memory for image \"" + path + "\"");
    if (status != 0)
        raise_failure(Failure::Os, text + "Failed to read ppm image \"" + path + "\"", "");
    warn_captured(text);
    py::array_t<std::uint16_t> array(
        {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), py::ssize_t{3}});
    std::uint16_t *out = array.mutable_data();
    {
        py::gil_scoped_release release;
        for (int r = 0; r < height; r++) {
            const BitmapPixel16 *row = samples.data() + static_cast<std::size_t>(height - 1 - r) * width;
            for (int x = 0; x < width; x++, out += 3) {
                out[0] = row[x].red;
                out[1] = row[x].green;
                out[2] = row[x].blue;
            }
        }
    }
    auto meta = std::make_unique<Metadata>();
    meta->record = rastrum::metadata::Empty();
    meta->format = "ppm";
    meta->bits = 16;
    meta->maximum = maximum;
    return py::make_tuple(array, py::cast(std::move(meta)));
}

py::tuple read_image(const py::handle &path_object)
{
    const std::string path = path_argument(path_object);
    if (starts_with_ppm(path))
        return read_ppm16(path);
    std::string text;
    BitmapPixel *pixels = nullptr;
    int width = 0, height = 0, format = PANORAMA_TGA;
    const int result =
        captured(text, [&]() { return Panorama_Read(path.c_str(), &pixels, &width, &height, &format); });
    const rastrum::OwnedBitmap bitmap(pixels);
    switch (result) {
    case PANORAMA_READ_OK:
        break;
    case PANORAMA_READ_CANNOT_OPEN:
        raise_failure(Failure::Os, "", "Failed to open image \"" + path + "\": " + std::strerror(errno));
    case PANORAMA_READ_NO_MEMORY:
        raise_failure(Failure::Memory, text,
                      "Failed to allocate memory for image \"" + path + "\" of " + std::to_string(width) + " x " +
                          std::to_string(height));
    default:
        raise_failure(Failure::Os, text + "Failed to read " + FORMAT_NAMES[format] + " image \"" + path + "\"", "");
    }
    warn_captured(text);
    // A TGA file holds no metadata; that of the others is carried as the
    // programs carry it, and a file whose metadata cannot be read is warned
    // about and read without, as eqrotate does.
    auto meta = std::make_unique<Metadata>();
    meta->format = FORMAT_NAMES[format];
    if (format != PANORAMA_TGA) {
        std::string error;
        meta->record = rastrum::metadata::Read(path, error);
        if (!meta->record)
            warn_captured("Warning: the metadata of \"" + path + "\" cannot be read (" + error +
                          ") and is not copied");
    }
    if (!meta->record)
        meta->record = rastrum::metadata::Empty();
    // JPEG holds no alpha; the other formats keep theirs.
    const int channels = format == PANORAMA_JPEG ? 3 : 4;
    py::array_t<std::uint8_t> array = array_from_bitmap(bitmap.get(), width, height, channels);
    return py::make_tuple(array, py::cast(std::move(meta)));
}

// Writes 8-bit pictures as eqrotate writes its output: 0, or the kind of
// failure after its message.
int write_picture(const std::string &path, int format, const BitmapPixel *image, int width, int height,
                  int channels, int quality)
{
    if (format == eqrotate::OUTPUT_TIFF)
        return TIFF_Write_RGB(path.c_str(), image, width, height, channels == 4) == 1 ? 0 : 1;
    rastrum::OutputFile file(path, WRITE_MESSAGES);
    if (!file.is_open())
        return 1;
    bool written = true;
    if (format == eqrotate::OUTPUT_JPEG && quality == 0)
        JPEG_Write(file.get(), image, width, height, 100);
    else if (format == eqrotate::OUTPUT_JPEG)
        // A quality of 90 or more keeps the full chroma resolution.
        JPEG_Write_Sampled(file.get(), image, width, height, quality, quality >= 90);
    else if (format == eqrotate::OUTPUT_PNG)
        written = PNG_Write(file.get(), image, width, height, 0) == PNG_RESULT_OK;
    else
        Write_Bitmap(file.get(), image, width, height,
                     channels == 4 ? WRITE_BITMAP_TGA32_RLE : WRITE_BITMAP_TGA24_RLE);
    return file.finish(written) ? 0 : 1;
}

// 16-bit pictures: H x W grey as PNG (eqdepth's metric PNG), H x W x 3 as
// TIFF (eqdepth's depth map) or binary PPM.
void write_samples16(const std::string &path, const py::array &object)
{
    const std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    const auto is = [&](const char *a, const char *b) {
        return strcasecmp(extension.c_str(), a) == 0 || (b != nullptr && path.size() >= 5 &&
                                                         strcasecmp(path.c_str() + path.size() - 5, b) == 0);
    };
    const py::array_t<std::uint16_t> array = py::reinterpret_borrow<py::array_t<std::uint16_t>>(object);
    const bool grey = array.ndim() == 2;
    if (!(grey || (array.ndim() == 3 && array.shape(2) == 3)) || array.shape(0) < 1 || array.shape(1) < 1 ||
        array.shape(0) * array.shape(1) >= (py::ssize_t{1} << 31))
        throw py::value_error("a uint16 picture must be H x W (grey, PNG) or H x W x 3 (TIFF, PPM)");
    const int height = static_cast<int>(array.shape(0));
    const int width = static_cast<int>(array.shape(1));
    const int format = is(".png", nullptr) ? 0 : is(".tif", ".tiff") ? 1 : is(".ppm", nullptr) ? 2 : -1;
    if (format < 0 || (format == 0) != grey)
        throw py::value_error("uint16 pictures are written as .png (H x W grey), .tif/.tiff or .ppm (H x W x 3)");
    std::string text;
    const bool ok = captured(text, [&]() {
        if (format == 0) {
            std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height);
            const auto in = array.unchecked<2>();
            for (int r = 0; r < height; r++)
                for (int x = 0; x < width; x++)
                    samples[static_cast<std::size_t>(r) * width + x] = in(r, x);
            rastrum::OutputFile file(path, WRITE_MESSAGES);
            if (!file.is_open())
                return false;
            return file.finish(PNG_WriteGrey16(file.get(), samples.data(), width, height) == PNG_RESULT_OK);
        }
        std::vector<BitmapPixel16> samples(static_cast<std::size_t>(width) * height);
        const auto in = array.unchecked<3>();
        for (int r = 0; r < height; r++)
            for (int x = 0; x < width; x++)
                samples[static_cast<std::size_t>(height - 1 - r) * width + x] =
                    BitmapPixel16{in(r, x, 0), in(r, x, 1), in(r, x, 2)};
        if (format == 1) {
            if (TIFF_Write16(path.c_str(), samples.data(), width, height) == 1)
                return true;
            std::fprintf(stderr, "Failed to write output image \"%s\"\n", path.c_str());
            return false;
        }
        rastrum::OutputFile file(path, WRITE_MESSAGES);
        if (!file.is_open())
            return false;
        return file.finish(PPM_Write(file.get(), samples.data(), width, height, 65535) == PPM_RAW_OK);
    });
    if (!ok)
        raise_failure(Failure::Os, text, "Failed to write output image \"" + path + "\"");
    warn_captured(text);
}

void write_image(const py::handle &path_object, const py::handle &object, const Metadata *meta,
                 const py::object &quality_object)
{
    const std::string path = path_argument(path_object);
    if (py::isinstance<py::array>(object) &&
        py::reinterpret_borrow<py::array>(object).dtype().is(py::dtype::of<std::uint16_t>())) {
        if (!quality_object.is_none())
            throw py::value_error("quality is for JPEG files only");
        write_samples16(path, py::reinterpret_borrow<py::array>(object));
        return;
    }
    const py::array_t<std::uint8_t> array = picture_array(object, "the picture");
    int format = eqrotate::FormatOfExtension(path);
    if (format < 0)
        throw py::value_error("\"" + path + "\" names no format: end it in .jpg, .jpeg, .png, .tif, .tiff or .tga "
                                            "(uint16 pictures: .png, .tif, .tiff or .ppm)");
    int quality = 0;
    if (!quality_object.is_none()) {
        quality = quality_object.cast<int>();
        if (format != eqrotate::OUTPUT_JPEG)
            throw py::value_error("quality is for JPEG files only");
        if (quality < 1 || quality > 100)
            throw py::value_error("Bad JPEG quality, must be 1 to 100");
    }
    const int height = static_cast<int>(array.shape(0));
    const int width = static_cast<int>(array.shape(1));
    const int channels = static_cast<int>(array.shape(2));
    if (format == eqrotate::OUTPUT_TGA && (width > eqrotate::MAX_TGA_SIZE || height > eqrotate::MAX_TGA_SIZE))
        throw py::value_error("Output image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " is too large for TGA, at most 65535 x 65535");
    std::string text;
    const int failed = captured(text, [&]() {
        const rastrum::OwnedBitmap bitmap = bitmap_from_array(array);
        if (!bitmap)
            return 2;
        if (write_picture(path, format, bitmap.get(), width, height, channels, quality) != 0)
            return 1;
        if (meta == nullptr || format == eqrotate::OUTPUT_TGA)
            return 0;
        std::string error;
        if (rastrum::metadata::Write(*meta->record, path, error))
            return 0;
        std::fprintf(stderr, "Failed to write the metadata of \"%s\": %s\n", path.c_str(), error.c_str());
        return 1;
    });
    if (failed == 2)
        raise_failure(Failure::Memory, text, "Failed to malloc output image");
    if (failed != 0)
        raise_failure(Failure::Os, text, "Failed to write output image \"" + path + "\"");
    warn_captured(text);
}

py::object pose_dict(const Metadata &meta)
{
    const rastrum::metadata::Pose pose = rastrum::metadata::GetPose(*meta.record);
    py::dict d;
    if (pose.has_heading)
        d["heading"] = pose.heading;
    if (pose.has_pitch)
        d["pitch"] = pose.pitch;
    if (pose.has_roll)
        d["roll"] = pose.roll;
    return std::move(d);
}

void set_pose(Metadata &meta, const py::dict &d)
{
    rastrum::metadata::Pose pose;
    for (const auto &item : d) {
        const std::string key = py::str(item.first).cast<std::string>();
        const double value = item.second.cast<double>();
        if (key == "heading") {
            pose.has_heading = true;
            pose.heading = value;
        } else if (key == "pitch") {
            pose.has_pitch = true;
            pose.pitch = value;
        } else if (key == "roll") {
            pose.has_roll = true;
            pose.roll = value;
        } else {
            throw py::value_error("a pose holds \"heading\", \"pitch\" and \"roll\" (degrees), not \"" + key + "\"");
        }
    }
    rastrum::metadata::SetPose(*meta.record, pose);
}

} // namespace

void init_images(py::module_ &m)
{
    py::class_<Metadata>(m, "Metadata", R"doc(
The metadata of an image file, carried from a file that rastrum.read read to
one that rastrum.write writes, as the programs carry it: EXIF, XMP (with the
GPano tags that mark a panorama and hold the camera's pose), IPTC and the ICC
colour profile. The EXIF thumbnail is dropped on writing (it shows the old
picture) and the EXIF pixel dimensions take the new file's size.

Metadata() makes an empty record.
)doc")
        .def(py::init([]() {
            auto meta = std::make_unique<Metadata>();
            meta->record = rastrum::metadata::Empty();
            return meta;
        }))
        .def_readonly("format", &Metadata::format,
                      "The format of the file read: \"jpeg\", \"png\", \"tiff\", \"tga\" or \"ppm\" (\"\" for a "
                      "record made by Metadata()).")
        .def_readonly("bits", &Metadata::bits, "Bits a sample of the array read: 8, or 16 for PPM.")
        .def_readonly("maximum", &Metadata::maximum, "The PPM file's maximum sample value; 255 for the others.")
        .def_property(
            "pose", &pose_dict, &set_pose,
            "The camera pose of the GPano tags, a dict of \"heading\", \"pitch\" and \"roll\" in degrees (only "
            "those present). Setting it writes the tags given and removes the others.")
        .def_property_readonly(
            "has_colour_profile", [](const Metadata &meta) { return rastrum::metadata::HasColourProfile(*meta.record); },
            "True when the record holds an ICC colour profile.")
        .def(
            "mark_equirectangular",
            [](Metadata &meta, int width, int height) {
                if (width < 1 || height < 1)
                    throw py::value_error("a panorama's width and height must be at least 1");
                rastrum::metadata::MarkEquirectangular(*meta.record, width, height);
            },
            py::arg("width"), py::arg("height"),
            "Sets the GPano tags of a whole equirectangular panorama of width x height (other GPano tags stay).")
        .def(
            "remove_panorama", [](Metadata &meta) { rastrum::metadata::RemovePanorama(*meta.record); },
            "Removes every GPano tag: the picture is no equirectangular panorama (Hammer, Mollweide).")
        .def("__repr__", [](const Metadata &meta) {
            return "<rastrum.Metadata format=\"" + meta.format + "\" bits=" + std::to_string(meta.bits) + ">";
        });

    m.def("read", &read_image, py::arg("path"), R"doc(
Reads an image file: (array, meta).

JPEG, PNG, TIFF and TGA files are recognised by their first bytes, as the
programs read them, and every one arrives as 8-bit RGB: greyscale as
R = G = B, CMYK and YCCK JPEG converted, 16-bit PNG and TIFF samples v as
round(v * 255 / 65535). The array is uint8, H x W x 3 for JPEG (no alpha) and
H x W x 4 for PNG, TIFF and TGA (with their alpha), row 0 the top. A binary
PPM (P6) arrives as uint16 H x W x 3 with its 16-bit samples.

meta is a rastrum.Metadata holding the file's EXIF, XMP, IPTC and ICC
profile (empty for TGA and PPM); pass it to rastrum.write to carry them.

Raises OSError when the file cannot be opened or its content is refused
(with the reader's message), MemoryError when the picture does not fit.
A fatal error inside the JPEG codec ends the process, as it ends the
programs.
)doc");

    m.def("write", &write_image, py::arg("path"), py::arg("array"), py::arg("meta") = nullptr,
          py::arg("quality") = py::none(), R"doc(
Writes an image file in the format its final extension names, as eqrotate
writes its output.

uint8 H x W x 3 or H x W x 4 (row 0 the top):
  .jpg/.jpeg  JPEG, quality 100 with the codec's default chroma sampling,
              or quality 1..100 (90 and above keep full chroma, 4:4:4);
              alpha is dropped.
  .png        8-bit RGBA PNG (alpha 255 for three channels).
  .tif/.tiff  8-bit RGB TIFF, LZW, with unassociated alpha for four
              channels.
  .tga        run-length TGA, 24 or 32 bits a pixel.
uint16: H x W as 16-bit grey .png (eqdepth's metric PNG); H x W x 3 as
16-bit .tif/.tiff (eqdepth's depth map) or binary .ppm.

meta (a rastrum.Metadata) is written into JPEG, PNG and TIFF files after the
picture; TGA holds none. Raises ValueError for a picture or name refused and
OSError (with the program's message) when the file cannot be written.
)doc");
}

} // namespace rastrum::python
