// rastrum.read, rastrum.write and the Metadata record they carry: the
// library's readers and writers and the programs' metadata adapter.
//
// Read: JPEG, PNG, TIFF and TGA as the programs read them (by the file's
// first bytes, every picture as 8-bit RGB with alpha), 16-bit PNG and TIFF
// also in 16 bits as eqrotate reads them for a 16-bit output, and binary
// PPM with 16-bit samples. Written: what the programs write, chosen by the
// final extension as eqrotate chooses it, through a temporary file renamed
// over the name once the picture and its metadata are in it.
#include "binding.h"
#include "images.h"

#include "common/metadata.h"
#include "common/owned.h"
#include "eqrotate/eqrotate.h"
#include "eqrotate/projections.h"
#include "rastrum/internal.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <strings.h>
#include <sys/stat.h>
#include <memory>
#include <vector>

namespace rastrum::python {

namespace {

// Messages of a file written by rastrum.write, in eqrotate's words.
const common::OutputMessages WRITE_MESSAGES = {"Failed to create output image", false,
                                                "Failed to write output image"};

// Indexed by the PANORAMA_ format codes in read_sixteen and read_image, so the order of the names
// must follow the values of those codes. The same strings become Metadata.format in Python.
const char *const FORMAT_NAMES[] = {"tga", "jpeg", "png", "tiff"};

// A file that cannot be opened, or one of fewer than two bytes, gives false here without a
// message. read_image then goes on to the other readers, and those report the failure.
bool starts_with_ppm(const std::string &path)
{
    common::OwnedFile file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    char head[2] = {0, 0};
    return std::fread(head, 1, 2, file.get()) == 2 && head[0] == 'P' && head[1] == '6';
}

// Makes the (array, meta) pair that each successful read returns. bits and maximum describe the
// samples in the array, not necessarily those in the file: a 16-bit PNG read in 8 bits gets 8 and
// 255.
py::tuple image_and_meta(const py::array &array, const char *format, int bits, int maximum,
                         common::metadata::Metadata record)
{
    auto meta = std::make_unique<Metadata>();
    // A null record, from a format without metadata or a file whose metadata could not be read,
    // becomes an empty one. The pose and panorama methods dereference meta.record without a test,
    // so it must not stay null.
    meta->record = record ? std::move(record) : common::metadata::Empty();
    meta->format = format;
    meta->bits = bits;
    meta->maximum = maximum;
    // The unique_ptr is moved into the cast, which makes the Python object the owner of the
    // record.
    return py::make_tuple(array, py::cast(std::move(meta)));
}

// The metadata of a JPEG, PNG or TIFF file, as eqrotate reads it: a file
// whose metadata cannot be read is warned about and read without.
common::metadata::Metadata file_metadata(const std::string &path)
{
    std::string error;
    // A null result means failure, with the reason in error. It is not fatal: the picture has been
    // read by then, and the null goes on to image_and_meta, which replaces it.
    common::metadata::Metadata record = common::metadata::Read(path, error);
    if (!record)
        warn_captured("Warning: the metadata of \"" + path + "\" cannot be read (" + error + ") and is not copied");
    return record;
}

// Raises the failure of a file that could not be opened.
[[noreturn]] void cannot_open(const std::string &path, int error)
{
    // error is the errno saved by the caller directly after the failed call. Reading errno here
    // instead could give the value of some later call.
    raise_failure(Failure::Os, "", "Failed to open image \"" + path + "\": " + std::strerror(error));
}

// A binary PPM of 16-bit samples as uint16 H x W x 3.
py::tuple read_ppm16(const std::string &path)
{
    // Filled with what the reader prints while captured runs. It serves as the error text when the
    // read fails and as a warning when it succeeds.
    std::string text;
    int width = 0, height = 0, maximum = 0;
    std::vector<BitmapPixel16> samples;
    int error = 0;
    // 0 read, 1 not opened, 2 refused, 3 no memory (or above the limit).
    const int status = captured(text, [&]() -> int {
        // The work inside captured reports its outcome as a number, and the Python exceptions are
        // raised after captured has returned, when the file is closed and the text is complete.
        common::OwnedFile file(std::fopen(path.c_str(), "rb"));
        if (!file) {
            // Saved at once, because closing down the capture may change errno before cannot_open
            // uses it.
            error = errno;
            return 1;
        }
        // The product is taken in 64 bits, as two int sides can overflow an int. 46340 x 46340 is
        // 2147395600 and passes; 65536 x 32768 is exactly 2^31 and is refused.
        if (PPM_Info(file.get(), &width, &height, &maximum) != PPM_RAW_OK || width < 1 || height < 1 ||
            static_cast<long long>(width) * height >= (1LL << 31))
            return 2;
        // The size the header declares is held to the readers' limit
        // before anything is allocated for it.
        if (!rastrum::detail::within_pixel_limit("PPM", static_cast<std::uint64_t>(width),
                                                 static_cast<std::uint64_t>(height)))
            return 3;
        // Six bytes a pixel follow the header: a file too short to hold
        // them is refused before they are allocated.
        const std::uint64_t needed = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 6;
        // For 1000 x 500 pixels needed is 3000000 bytes. The size compared with it includes the
        // header, so this is a lower bound: a file short by less than its header passes here and
        // is left to PPM_Read_Sized.
        struct stat st {};
        // The test applies to regular files, where st_size is the length of the content. If fstat
        // fails or the file is of another kind, the check is skipped and the read itself decides.
        if (::fstat(::fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) < needed) {
            std::fprintf(stderr, "PPM file declares %d x %d pixels (%llu bytes of samples) but holds %lld bytes\n",
                         width, height, static_cast<unsigned long long>(needed), static_cast<long long>(st.st_size));
            return 2;
        }
        // The exception is turned into status 3 here, so that running out of memory ends in the
        // same error, naming the file, as a picture above the pixel limit.
        try {
            samples.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        } catch (const std::bad_alloc &) {
            return 3;
        }
        // The sides found by PPM_Info are passed along because samples was sized from them.
        return PPM_Read_Sized(file.get(), samples.data(), width, height, &maximum) == PPM_RAW_OK ? 0 : 2;
    });
    if (status == 1)
        cannot_open(path, error);
    if (status == 3)
        raise_failure(Failure::Memory, text, "Failed to allocate memory for image \"" + path + "\"");
    // The reader's message is joined to the sentence that names the file, so the OSError carries
    // both; the branches above pass their sentence separately.
    if (status != 0)
        raise_failure(Failure::Os, text + "Failed to read ppm image \"" + path + "\"", "");
    warn_captured(text);
    py::array_t<std::uint16_t> array(
        {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), py::ssize_t{3}});
    // The pointer is fetched while the GIL is still held. After the release below, the loop
    // touches plain memory and no Python object.
    std::uint16_t *out = array.mutable_data();
    {
        py::gil_scoped_release release;
        for (int r = 0; r < height; r++) {
            // The samples have row 0 at the bottom and the array has it at the top, so the rows
            // are taken in reverse: with height 3, output rows 0, 1, 2 come from sample rows 2, 1,
            // 0.
            const BitmapPixel16 *row = samples.data() + static_cast<std::size_t>(height - 1 - r) * width;
            for (int x = 0; x < width; x++, out += 3) {
                out[0] = row[x].red;
                out[1] = row[x].green;
                out[2] = row[x].blue;
            }
        }
    }
    // The samples are handed on without scaling, so the maximum from the file's header goes with
    // them; a caller needs it to know what full brightness is. The null record becomes an empty
    // one.
    return image_and_meta(array, "ppm", 16, maximum, nullptr);
}

// A 16-bit PNG or TIFF file in its 16 bits, as eqrotate reads one for a
// 16-bit output (ReadSixteenBits): uint16 H x W x 4 (alpha 65535 where the
// file has none). None for a file of 8 bits or any other format, and for
// one whose 16-bit samples the reader does not take (after a warning):
// those are read in 8 bits.
py::object read_sixteen(const std::string &path)
{
    std::string text;
    int width = 0, height = 0, format = PANORAMA_TGA, error = 0;
    std::vector<std::uint16_t> samples;
    // 0 read (or not 16 bits: samples empty), 1 not opened, 3 above the limit.
    const int status = captured(text, [&]() -> int {
        // This stream serves to recognise the format and to read a PNG's header. TIFF_Info and
        // ReadSixteenBits are given the file's name instead.
        common::OwnedFile file(std::fopen(path.c_str(), "rb"));
        if (!file) {
            error = errno;
            return 1;
        }
        format = Panorama_Format(file.get());
        // The two header readers deliver the sample size in different places: for PNG the test is
        // on depth, for TIFF on bits, the last argument of TIFF_Info.
        int depth = 0, bits = 0;
        bool sixteen = false;
        if (format == PANORAMA_PNG)
            sixteen = PNG_Info(file.get(), &width, &height, &depth) == PNG_RESULT_OK && depth == 16;
        else if (format == PANORAMA_TIFF)
            sixteen = TIFF_Info(path.c_str(), &width, &height, &depth, &bits) == 1 && bits == 16;
        // Leaves samples empty, which makes read_image use the 8-bit reader. A header that cannot
        // be read takes this way too, so its error is reported by that reader and not here.
        if (!sixteen || width < 1 || height < 1)
            return 0;
        // Checked on the header's sides before ReadSixteenBits gets to allocate four 16-bit
        // samples, 8 bytes, a pixel.
        if (!rastrum::detail::within_pixel_limit(format == PANORAMA_PNG ? "PNG" : "TIFF",
                                                 static_cast<std::uint64_t>(width),
                                                 static_cast<std::uint64_t>(height)))
            return 3;
        eqrotate::Params params;
        eqrotate::Init(params);
        params.inputname = path;
        try {
            // OUTPUT_PNG is passed whatever the input format, standing for a 16-bit output in
            // general; no file is written here. The result holds four samples a pixel, bottom row
            // first, or is empty when the layout is not taken.
            samples = eqrotate::ReadSixteenBits(params, format, eqrotate::OUTPUT_PNG, width, height);
        } catch (const std::bad_alloc &) {
            return 3;
        }
        return 0;
    });
    if (status == 1)
        cannot_open(path, error);
    if (status == 3)
        raise_failure(Failure::Memory, text,
                      "Failed to allocate memory for image \"" + path + "\" of " + std::to_string(width) + " x " +
                          std::to_string(height));
    warn_captured(text);
    // Empty covers both a file that is not of 16 bits and one whose layout was refused; in the
    // second case the warning has just been given.
    if (samples.empty())
        return py::none();
    py::array_t<std::uint16_t> array(
        {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), py::ssize_t{4}});
    std::uint16_t *out = array.mutable_data();
    {
        py::gil_scoped_release release;
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        // Source and target both hold four uint16 a pixel, so whole rows are copied and just their
        // order is reversed. With height 2, output row 0 comes from sample row 1.
        for (int r = 0; r < height; r++)
            std::memcpy(out + static_cast<std::size_t>(r) * row,
                        samples.data() + static_cast<std::size_t>(height - 1 - r) * row, row * sizeof(std::uint16_t));
    }
    return image_and_meta(array, FORMAT_NAMES[format], 16, 65535, file_metadata(path));
}

// Tries the readers in a fixed order: PPM by its first two bytes, then the 16-bit reader if asked
// for, then the 8-bit reader. Each attempt opens the file anew.
py::tuple read_image(const py::handle &path_object, int bits)
{
    const std::string path = path_argument(path_object);
    if (bits != 8 && bits != 16)
        throw py::value_error("bits must be 8 or 16, not " + std::to_string(bits));
    // Comes before bits is looked at, so a PPM file gives uint16 even with bits=8. The check of
    // bits stands above it, so a bad value is refused for PPM files as well.
    if (starts_with_ppm(path))
        return read_ppm16(path);
    if (bits == 16) {
        py::object sixteen = read_sixteen(path);
        if (!sixteen.is_none())
            return sixteen.cast<py::tuple>();
    }
    std::string text;
    BitmapPixel *pixels = nullptr;
    // format starts at a valid code because the default case below uses it as an index into
    // FORMAT_NAMES, even after a failed read.
    int width = 0, height = 0, format = PANORAMA_TGA, error = 0;
    const int result = captured(text, [&]() {
        const int read = Panorama_Read(path.c_str(), &pixels, &width, &height, &format);
        // Kept inside the capture, straight after the read, for the message of cannot_open.
        error = errno;
        return read;
    });
    // Takes ownership before the switch, since the failing cases leave by an exception; the pixels
    // are then released on those paths as well as on success. After a failed open it holds the
    // null set above.
    const common::OwnedBitmap bitmap(pixels);
    switch (result) {
    case PANORAMA_READ_OK:
        break;
    case PANORAMA_READ_CANNOT_OPEN:
        // Does not return, so there is no fall through into the next case.
        cannot_open(path, error);
    case PANORAMA_READ_NO_MEMORY:
        raise_failure(Failure::Memory, text,
                      "Failed to allocate memory for image \"" + path + "\" of " + std::to_string(width) + " x " +
                          std::to_string(height));
    default:
        raise_failure(Failure::Os, text + "Failed to read " + FORMAT_NAMES[format] + " image \"" + path + "\"", "");
    }
    warn_captured(text);
    // A TGA file holds no metadata; that of the others is carried as the
    // programs carry it.
    common::metadata::Metadata record = format != PANORAMA_TGA ? file_metadata(path) : nullptr;
    // JPEG holds no alpha; the other formats keep theirs.
    const int channels = format == PANORAMA_JPEG ? 3 : 4;
    py::array_t<std::uint8_t> array = array_from_bitmap(bitmap.get(), width, height, channels);
    return image_and_meta(array, FORMAT_NAMES[format], 8, 255, std::move(record));
}

// Writes a file as the programs write theirs: picture writes the picture
// into the temporary file (through its stream, closing it, or by name on
// work_path() after close_stream()); then the metadata, when given, goes
// into it, and only then is it renamed over the name. False after a
// message naming the file.
bool write_through(const std::string &path, const common::metadata::Record *record,
                   const std::function<bool(common::OutputFile &)> &picture)
{
    // Nothing replaces the file under the name until commit() at the end. Each earlier return
    // therefore leaves an existing file as it was.
    common::OutputFile file(path, WRITE_MESSAGES);
    if (!file.is_open() || !picture(file))
        return false;
    if (record != nullptr) {
        std::string error;
        // Works on the temporary file by its name, so picture must have closed the stream before
        // it returns true; otherwise buffered picture data could still be written after the
        // metadata.
        if (!common::metadata::Write(*record, file.work_path(), error, file.path())) {
            std::fprintf(stderr, "Failed to write the metadata of \"%s\": %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return file.commit();
}

// A writer that opens its file by name (libtiff), on the temporary file.
bool by_name(common::OutputFile &file, const std::function<int(const char *)> &write)
{
    // The stream is closed first because write opens the same file a second time by name, and two
    // open handles could overwrite each other's data.
    if (!file.close_stream())
        return false;
    // Cleared so that the value given to fail() below comes from this write and not from an
    // earlier call. It stays 0 when the writer fails without a system error.
    errno = 0;
    if (write(file.work_path().c_str()) == 1)
        return true;
    file.fail(errno);
    return false;
}

// The formats of uint16 pictures.
enum Sixteen { SIXTEEN_PNG, SIXTEEN_TIFF, SIXTEEN_PPM };

// 16-bit pictures: H x W grey as PNG (eqdepth's metric PNG); H x W x 3 or
// 4 as 16-bit RGBA PNG, H x W x 4 as 16-bit RGBA TIFF (eqrotate's 16-bit
// outputs), H x W x 3 as 16-bit RGB TIFF (eqdepth's depth map) or binary
// PPM. The metadata goes into PNG and TIFF; a PPM file holds none.
void write_samples16(const std::string &path, const py::array &object, const Metadata *meta)
{
    // Holds the last four characters, which fits .png, .tif and .ppm. The five of .tiff are
    // compared separately below: scan.tiff ends in "tiff", which is not ".tif", but its last five
    // characters match. Case is ignored.
    const std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    const auto is = [&](const char *a, const char *b) {
        return strcasecmp(extension.c_str(), a) == 0 || (b != nullptr && path.size() >= 5 &&
                                                         strcasecmp(path.c_str() + path.size() - 5, b) == 0);
    };
    // Borrows the object without checking or converting its type, so the caller must have made
    // sure that it is a uint16 array, as write_image does with is_uint16_array.
    const py::array_t<std::uint16_t> array = py::reinterpret_borrow<py::array_t<std::uint16_t>>(object);
    const bool grey = array.ndim() == 2;
    const int channels = grey ? 1 : array.ndim() == 3 ? static_cast<int>(array.shape(2)) : 0;
    // The order of the tests matters: an array of one or four dimensions has channels 0 and is
    // refused before shape(1) is asked for, which a one-dimensional array does not have.
    if (!(grey || channels == 3 || channels == 4) || array.shape(0) < 1 || array.shape(1) < 1 ||
        array.shape(0) * array.shape(1) >= (py::ssize_t{1} << 31))
        throw py::value_error("a uint16 picture must be H x W (grey), H x W x 3 or H x W x 4");
    // The narrowing to int loses nothing: both sides are at least 1 and their product is below
    // 2^31, so each side is below 2^31 too.
    const int height = static_cast<int>(array.shape(0));
    const int width = static_cast<int>(array.shape(1));
    const int format = is(".png", nullptr) ? SIXTEEN_PNG : is(".tif", ".tiff") ? SIXTEEN_TIFF
                                                         : is(".ppm", nullptr) ? SIXTEEN_PPM : -1;
    if (format < 0 || (format == SIXTEEN_TIFF && grey) || (format == SIXTEEN_PPM && channels != 3))
        throw py::value_error("uint16 pictures are written as .png (H x W grey, H x W x 3 or 4), .tif/.tiff "
                              "(H x W x 3 or 4) or .ppm (H x W x 3)");
    // Refused rather than dropped silently, even when the record is empty. write_image differs for
    // TGA, where meta is accepted and not written.
    if (format == SIXTEEN_PPM && meta != nullptr)
        throw py::value_error("a PPM file holds no metadata: write it with meta=None, or as .png or .tif");
    const common::metadata::Record *record = meta != nullptr ? meta->record.get() : nullptr;
    std::string text;
    const bool ok = captured(text, [&]() {
        if (grey) {
            std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height);
            // unchecked follows the array's strides, so slices and transposed arrays are read
            // correctly, and it leaves out the bounds test on each access; the loops must stay
            // within the shape.
            const auto in = array.unchecked<2>();
            // Copied with row 0 at the top, as PNG_WriteGrey16 is given it. The colour branches
            // below turn the rows over, so the loops cannot be shared.
            for (int r = 0; r < height; r++)
                for (int x = 0; x < width; x++)
                    samples[static_cast<std::size_t>(r) * width + x] = in(r, x);
            return write_through(path, record, [&](common::OutputFile &file) {
                return file.close_stream(PNG_WriteGrey16(file.get(), samples.data(), width, height) == PNG_RESULT_OK);
            });
        }
        const auto in = array.unchecked<3>();
        // Takes colour PNG with three or four channels and TIFF with four. PPM with four channels
        // was refused above, so what remains after this branch is three-channel TIFF and PPM.
        if (format == SIXTEEN_PNG || channels == 4) {
            // The RGBA samples of eqrotate's 16-bit outputs, row 0 at the
            // bottom, written by the program's own writer.
            std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * 4);
            for (int r = 0; r < height; r++)
                for (int x = 0; x < width; x++) {
                    // Four samples a pixel, counted from the bottom row. In a 4 x 2 picture, r = 0
                    // and x = 1 give 4 * (1 * 4 + 1) = 20, the second pixel of the last row
                    // stored.
                    std::uint16_t *to = &samples[4 * (static_cast<std::size_t>(height - 1 - r) * width + x)];
                    for (int c = 0; c < 3; c++)
                        to[c] = in(r, x, c);
                    // A picture without alpha is made fully opaque, 65535 being the largest 16-bit
                    // value.
                    to[3] = channels == 4 ? in(r, x, 3) : 65535;
                }
            eqrotate::Params params;
            eqrotate::Init(params);
            const eqrotate::OutputChoice out{path, format == SIXTEEN_PNG ? eqrotate::OUTPUT_PNG : eqrotate::OUTPUT_TIFF};
            // The null pointer stands where write_image passes its 8-bit bitmap, as the picture is
            // in samples here. The alpha flag is true even for three channels, because the loop
            // above has filled in an alpha.
            return eqrotate::WriteOutputFile(params, out, nullptr, samples, width, height, true, record) ==
                   eqrotate::EQROTATE_OK;
        }
        std::vector<BitmapPixel16> samples(static_cast<std::size_t>(width) * height);
        for (int r = 0; r < height; r++)
            for (int x = 0; x < width; x++)
                samples[static_cast<std::size_t>(height - 1 - r) * width + x] =
                    BitmapPixel16{in(r, x, 0), in(r, x, 1), in(r, x, 2)};
        if (format == SIXTEEN_TIFF)
            return write_through(path, record, [&](common::OutputFile &file) {
                // TIFF_Write16 takes a file name, so it goes through by_name; the PPM writer below
                // uses the open stream.
                return by_name(file, [&](const char *name) { return TIFF_Write16(name, samples.data(), width, height); });
            });
        return write_through(path, nullptr, [&](common::OutputFile &file) {
            // The writer's result is passed to close_stream, so that both a failed write and a
            // failed close count as failure before the rename.
            return file.close_stream(PPM_Write(file.get(), samples.data(), width, height, 65535) == PPM_RAW_OK);
        });
    });
    if (!ok)
        raise_failure(Failure::Os, text, "Failed to write output image \"" + path + "\"");
    warn_captured(text);
}

// Splits on the array's type: uint16 pictures go to write_samples16, which has its own extensions
// and shapes, and everything else must pass picture_array as an 8-bit picture.
void write_image(const py::handle &path_object, const py::handle &object, const Metadata *meta,
                 const py::object &quality_object)
{
    const std::string path = path_argument(path_object);
    if (is_uint16_array(object)) {
        if (!quality_object.is_none())
            throw py::value_error("quality is for JPEG files only");
        write_samples16(path, py::reinterpret_borrow<py::array>(object), meta);
        return;
    }
    const py::array_t<std::uint8_t> array = picture_array(object, "the picture");
    // Negative when the extension is not known. That includes .ppm, which is taken for uint16
    // pictures alone, as the message says.
    int format = eqrotate::FormatOfExtension(path);
    if (format < 0)
        throw py::value_error("\"" + path + "\" names no format: end it in .jpg, .jpeg, .png, .tif, .tiff or .tga "
                                            "(uint16 pictures: .png, .tif, .tiff or .ppm)");
    eqrotate::Params params;
    eqrotate::Init(params);
    // With quality left at None the value set by Init stays. A given quality is checked for being
    // an integer first, then for a JPEG name, then for its range, so quality=0 with a .png name
    // complains of the format.
    if (!quality_object.is_none()) {
        params.quality = int_argument(quality_object, "quality");
        if (format != eqrotate::OUTPUT_JPEG)
            throw py::value_error("quality is for JPEG files only");
        if (params.quality < 1 || params.quality > 100)
            throw py::value_error("Bad JPEG quality, must be 1 to 100");
    }
    const int height = static_cast<int>(array.shape(0));
    const int width = static_cast<int>(array.shape(1));
    const int channels = static_cast<int>(array.shape(2));
    // A TGA header stores each side in 16 bits, so a larger side cannot be written down in it.
    if (format == eqrotate::OUTPUT_TGA && (width > eqrotate::MAX_TGA_SIZE || height > eqrotate::MAX_TGA_SIZE))
        throw py::value_error("Output image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " is too large for TGA, at most 65535 x 65535");
    std::string text;
    // Returns 0 for written, 1 for a failed write and 2 when there is no memory for the bitmap;
    // the exceptions follow after the capture.
    const int failed = captured(text, [&]() {
        const common::OwnedBitmap bitmap = bitmap_from_array(array);
        if (!bitmap)
            return 2;
        if (format == eqrotate::OUTPUT_TGA) {
            // TGA holds no metadata; four channels keep their alpha.
            const bool written = write_through(path, nullptr, [&](common::OutputFile &file) {
                Write_Bitmap(file.get(), bitmap.get(), width, height,
                             channels == 4 ? WRITE_BITMAP_TGA32_RLE : WRITE_BITMAP_TGA24_RLE);
                // Nothing is taken from Write_Bitmap as a result, so success is judged by closing
                // the stream.
                return file.close_stream();
            });
            return written ? 0 : 1;
        }
        // JPEG, PNG and TIFF as eqrotate writes its output, metadata and all.
        const eqrotate::OutputChoice out{path, format};
        // The reverse of the call in write_samples16: the bitmap is given and the vector of 16-bit
        // samples is empty. A null record means that no metadata is written.
        return eqrotate::WriteOutputFile(params, out, bitmap.get(), {}, width, height, channels == 4,
                                         meta != nullptr ? meta->record.get() : nullptr) == eqrotate::EQROTATE_OK
                   ? 0
                   : 1;
    });
    if (failed == 2)
        raise_failure(Failure::Memory, text, "Failed to malloc output image");
    if (failed != 0)
        raise_failure(Failure::Os, text, "Failed to write output image \"" + path + "\"");
    warn_captured(text);
}

// Builds a new dict at each access, so changing an entry of it, as in meta.pose["heading"] = 90,
// does not reach the record. The dict has to be assigned back to pose.
py::object pose_dict(const Metadata &meta)
{
    const common::metadata::Pose pose = common::metadata::GetPose(*meta.record);
    py::dict d;
    if (pose.has_heading)
        d["heading"] = pose.heading;
    if (pose.has_pitch)
        d["pitch"] = pose.pitch;
    if (pose.has_roll)
        d["roll"] = pose.roll;
    return std::move(d);
}

// Gathers the whole pose before touching the record, so an unknown key leaves the record as it
// was. Assigning {"heading": 90} to a record with all three angles leaves the heading alone.
void set_pose(Metadata &meta, const py::dict &d)
{
    common::metadata::Pose pose;
    for (const auto &item : d) {
        const std::string key = py::str(item.first).cast<std::string>();
        // Converted before the key is compared, so an entry with both an unknown key and a value
        // that is no number fails on the value.
        const double value = number_argument(item.second, "the pose's \"" + key + "\"");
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
    common::metadata::SetPose(*meta.record, pose);
}

} // namespace

// The class is registered before read and write, so that the signature pybind11 generates for
// write can show Metadata by its Python name.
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
            // Gives the record a value at once, which keeps the rule that meta.record is not null
            // for objects made in Python as well.
            auto meta = std::make_unique<Metadata>();
            meta->record = common::metadata::Empty();
            return meta;
        }))
        .def_readonly("format", &Metadata::format,
                      "The format of the file read: \"jpeg\", \"png\", \"tiff\", \"tga\" or \"ppm\" (\"\" for a "
                      "record made by Metadata()).")
        .def_readonly("bits", &Metadata::bits,
                      "Bits a sample of the array read: 8, or 16 for PPM and for 16-bit PNG and TIFF read with "
                      "bits=16.")
        .def_readonly("maximum", &Metadata::maximum,
                      "The largest sample value: the PPM file's maximum, 65535 for 16-bit PNG and TIFF, 255 for "
                      "the others.")
        .def_property(
            "pose", &pose_dict, &set_pose,
            "The camera pose of the GPano tags, a dict of \"heading\", \"pitch\" and \"roll\" in degrees (only "
            "those present). Setting it writes the tags given and removes the others.")
        .def_property_readonly(
            "has_colour_profile", [](const Metadata &meta) { return common::metadata::HasColourProfile(*meta.record); },
            "True when the record holds an ICC colour profile.")
        .def(
            "mark_equirectangular",
            [](Metadata &meta, int width, int height) {
                if (width < 1 || height < 1)
                    throw py::value_error("a panorama's width and height must be at least 1");
                common::metadata::MarkEquirectangular(*meta.record, width, height);
            },
            py::arg("width"), py::arg("height"),
            "Sets the GPano tags of a whole equirectangular panorama of width x height (other GPano tags stay).")
        .def(
            "mark_equirectangular_part",
            [](Metadata &meta, int full_width, int full_height, int width, int height, int left, int top) {
                // left + width is not held to full_width, while top + height is held to
                // full_height. In a 4000 x 2000 panorama, width 1000 at left 3500 is accepted, but
                // height 600 at top 1500 reaches 2100 and is refused.
                if (full_width < 1 || full_height < 1 || width < 1 || height < 1 || left < 0 || top < 0 ||
                    width > full_width || top + height > full_height)
                    throw py::value_error("a part of a panorama lies inside it: 1 <= width <= full_width, left >= 0, "
                                          "0 <= top <= full_height - height");
                common::metadata::MarkEquirectangularPart(*meta.record, full_width, full_height, width, height, left,
                                                           top);
            },
            py::arg("full_width"), py::arg("full_height"), py::arg("width"), py::arg("height"), py::arg("left"),
            py::arg("top"),
            "Sets the GPano tags of a part of an equirectangular panorama: a picture of width x height whose "
            "top-left corner lies at (left, top) in the whole panorama of full_width x full_height (the "
            "cropped-area tags that rastrum.rotate(meta=...) and eqrotate read).")
        .def(
            "remove_panorama", [](Metadata &meta) { common::metadata::RemovePanorama(*meta.record); },
            "Removes every GPano tag: the picture is no equirectangular panorama (Hammer, Mollweide).")
        .def("__repr__", [](const Metadata &meta) {
            return "<rastrum.Metadata format=\"" + meta.format + "\" bits=" + std::to_string(meta.bits) + ">";
        });

    m.def("read", &read_image, py::arg("path"), py::kw_only(), py::arg("bits") = 8, R"doc(
Reads an image file: (array, meta).

JPEG, PNG, TIFF and TGA files are recognised by their first bytes, as the
programs read them, and every one arrives as 8-bit RGB: greyscale as
R = G = B, CMYK and YCCK JPEG converted, 16-bit PNG and TIFF samples v as
round(v * 255 / 65535). The array is uint8, H x W x 3 for JPEG (no alpha) and
H x W x 4 for PNG, TIFF and TGA (with their alpha), row 0 the top. A binary
PPM (P6) arrives as uint16 H x W x 3 with its 16-bit samples, whatever bits.

bits=16: a PNG or TIFF file of 16-bit samples arrives as uint16 H x W x 4
(alpha 65535 where the file has none; meta.bits is 16), as eqrotate reads
it for a 16-bit output: TIFF in RGB, RGBA or grey (with or without alpha)
with contiguous samples (a 16-bit TIFF of another layout, planes apart for
one, is read in 8 bits after a RastrumWarning, as the program warns). Files of 8 bits, JPEG and TGA
arrive as with bits=8: check the dtype.

meta is a rastrum.Metadata holding the file's EXIF, XMP, IPTC and ICC
profile (empty for TGA and PPM); pass it to rastrum.write to carry them.

Raises OSError when the file cannot be opened or its content is refused
(with the reader's message), MemoryError when the picture does not fit or
declares more pixels than the readers' limit (RASTRUM_MAX_PIXELS, 2^30 by
default), ValueError for bits other than 8 and 16. A fatal error inside
the JPEG codec ends the process, as it ends the programs. The reader's
messages are captured (standard error is redirected while it runs), so
read, write, level and extract_textures run one at a time in a process,
whatever the threads calling them; the GIL is released while they wait
and work.
)doc");

    // The nullptr default shows as None in Python, and None arrives as a null pointer, so leaving
    // meta out and passing None are the same. Unlike bits in read, meta and quality may be given
    // by position.
    m.def("write", &write_image, py::arg("path"), py::arg("array"), py::arg("meta") = nullptr,
          py::arg("quality") = py::none(), R"doc(
Writes an image file in the format its final extension names, as eqrotate
writes its output: into a temporary file beside the name (NAME.tmp-XXXXXX),
picture and metadata, then renamed over the name, so that a failure leaves
an existing file as it was.

uint8 H x W x 3 or H x W x 4 (row 0 the top):
  .jpg/.jpeg  JPEG, quality 100 with the codec's default chroma sampling,
              or quality 1..100 (90 and above keep full chroma, 4:4:4);
              alpha is dropped.
  .png        8-bit RGBA PNG (alpha 255 for three channels).
  .tif/.tiff  8-bit RGB TIFF, LZW, with unassociated alpha for four
              channels.
  .tga        run-length TGA, 24 or 32 bits a pixel.
uint16:
  .png        H x W as 16-bit grey (eqdepth's metric PNG); H x W x 3 or
              H x W x 4 as 16-bit RGBA (alpha 65535 for three channels),
              as eqrotate writes a 16-bit output.
  .tif/.tiff  H x W x 4 as 16-bit RGBA, LZW, unassociated alpha (eqrotate's
              16-bit output); H x W x 3 as 16-bit RGB (eqdepth's depth map).
  .ppm        H x W x 3 as binary PPM (maximum 65535).

meta (a rastrum.Metadata) is written into JPEG, PNG and TIFF files after the
picture, 8 or 16 bits; TGA holds none and a TGA file is written without it;
a PPM file holds none either and meta with .ppm is a ValueError. Raises
ValueError for a picture or name refused and OSError (with the program's
message) when the file cannot be written. Runs one at a time in a process
(see read); the GIL is released while it waits and works.
)doc");
}

} // namespace rastrum::python
