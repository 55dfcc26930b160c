// JPEG adapter over libjpeg (IJG interface, 8-bit samples).
//
// Reads any image the codec can decode to three 8-bit components (a YCbCr
// file arrives as RGB); greyscale and four-component images are refused by
// JPEG_Read and turned into RGB by JPEG_Read_RGB. Writes baseline RGB-input
// JPEG with the codec's defaults (JPEG_Write), or with the chroma sampling
// chosen by the caller (JPEG_Write_Sampled).
//
// The codec's standard error manager is used on purpose: a fatal codec error
// (not a JPEG, a corrupt header, an image it cannot produce) prints the
// codec's message and ends the process. There is therefore no setjmp here.
// Two checks ride on it (JpegGuard): a file whose data ends before its last
// row (the codec warns that the file or the scan's data ended, then would
// make up grey rows) is refused by the reader as JPEG_READ_TRUNCATED, and a progressive file of more scans than
// RASTRUM_MAX_JPEG_SCANS (default 500; an ordinary file has about ten, and
// every scan costs a pass over the whole image) is a fatal codec error with
// its own message, as libjpeg-turbo's own tools limit scans. The readers
// also refuse a file above the library's pixel limit before decoding.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

int IsJPEG(const char *name)
{
    static const char *const extensions[] = {".jpg", ".jpeg", nullptr};
    return rastrum::detail::name_has_extension(name, extensions);
}

namespace {

constexpr long DEFAULT_MAX_SCANS = 500;

// The message the scan limit ends the process with, in the codec's own
// message table (codes from JPEG_FIRST_MESSAGE on are the adapter's).
constexpr int JPEG_FIRST_MESSAGE = 1000;
constexpr int JPEG_MESSAGE_TOO_MANY_SCANS = JPEG_FIRST_MESSAGE;
const char *const JPEG_MESSAGES[] = {"JPEG file has more than %d scans, the limit (RASTRUM_MAX_JPEG_SCANS)"};

// The standard error manager with two watchers: the codec's warning that the
// data ended early is noted, and the scans read are counted. errors comes
// first, so that the codec's err pointer is also the guard's.
struct JpegGuard {
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    void (*codec_emit)(j_common_ptr, int);
    long max_scans;
    bool truncated;
};

JpegGuard &guard_of(j_common_ptr cinfo)
{
    return *reinterpret_cast<JpegGuard *>(cinfo->err);
}

void jpeg_note_message(j_common_ptr cinfo, int level)
{
    // The file ended, or the data of the scan ended at a marker (its end
    // of image, say) before the last block: the codec makes up the rest.
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
        guard_of(cinfo).truncated = true;
    guard_of(cinfo).codec_emit(cinfo, level);
}

void jpeg_count_scans(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    const JpegGuard &guard = guard_of(cinfo);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > guard.max_scans) {
        cinfo->err->msg_code = JPEG_MESSAGE_TOO_MANY_SCANS;
        cinfo->err->msg_parm.i[0] = static_cast<int>(guard.max_scans);
        (*cinfo->err->error_exit)(cinfo);
    }
}

void jpeg_attach_guard(jpeg_decompress_struct &cinfo, JpegGuard &guard)
{
    cinfo.err = jpeg_std_error(&guard.errors);
    guard.codec_emit = guard.errors.emit_message;
    guard.errors.emit_message = jpeg_note_message;
    guard.errors.addon_message_table = JPEG_MESSAGES;
    guard.errors.first_addon_message = JPEG_FIRST_MESSAGE;
    guard.errors.last_addon_message =
        JPEG_FIRST_MESSAGE + static_cast<int>(sizeof JPEG_MESSAGES / sizeof *JPEG_MESSAGES) - 1;
    guard.progress = jpeg_progress_mgr{};
    guard.progress.progress_monitor = jpeg_count_scans;
    const std::uint64_t scans = rastrum::detail::limit_from_environment("RASTRUM_MAX_JPEG_SCANS", DEFAULT_MAX_SCANS);
    guard.max_scans = static_cast<long>(scans < INT_MAX ? scans : INT_MAX);
    guard.truncated = false;
}

// Guarded error manager, decompression object on the stream, header with an
// image required; then, when the size is within the pixel limit,
// decompression started with the default output settings (so a YCbCr file
// arrives as RGB). False (with the object still to destroy) when the size
// is refused.
bool jpeg_begin_decompress(jpeg_decompress_struct &cinfo, JpegGuard &guard, FILE *fptr)
{
    jpeg_attach_guard(cinfo, guard);
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &guard.progress;
    jpeg_stdio_src(&cinfo, fptr);
    jpeg_read_header(&cinfo, TRUE);
    if (!rastrum::detail::within_pixel_limit("JPEG", cinfo.image_width, cinfo.image_height))
        return false;
    jpeg_start_decompress(&cinfo);
    return true;
}

} // namespace

int JPEG_Info(FILE *fptr, int *width, int *height, int *depth)
{
    // The header alone gives the size: the output dimensions and components
    // that decompression with the default settings would produce, without
    // decoding a single scanline.
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fptr);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_calc_output_dimensions(&cinfo);

    *width = static_cast<int>(cinfo.output_width);
    *height = static_cast<int>(cinfo.output_height);
    *depth = cinfo.output_components * 8;

    jpeg_destroy_decompress(&cinfo);
    std::rewind(fptr);
    return 1;
}

namespace {

// One decoded scanline of 1, 3 or 4 components into RGBA. Four components
// are CMYK (a YCCK file arrives as CMYK from the codec). Files with an Adobe
// marker store the inks inverted (255 = no ink), as Photoshop writes them;
// others store them plainly. Red = (1 - C)(1 - K), rounded, as ImageMagick
// converts CMYK without a colour profile.
void jpeg_scanline_to_rgb(const JSAMPLE *in, int components, bool inverted, BitmapPixel *out, int width)
{
    for (int x = 0; x < width; x++) {
        if (components == 1) {
            out[x] = BitmapPixel{in[x], in[x], in[x], 255};
        } else if (components == 3) {
            out[x] = BitmapPixel{in[3 * x], in[3 * x + 1], in[3 * x + 2], 255};
        } else {
            const JSAMPLE *p = in + 4 * x;
            const unsigned k = inverted ? p[3] : 255u - p[3];
            unsigned char rgb[3];
            for (int c = 0; c < 3; c++) {
                const unsigned v = inverted ? p[c] : 255u - p[c];
                rgb[c] = static_cast<unsigned char>((v * k + 127) / 255);
            }
            out[x] = BitmapPixel{rgb[0], rgb[1], rgb[2], 255};
        }
    }
}

// Decodes every scanline of a 1-, 3- or 4-component image into the bitmap,
// top scanline into row height - 1. A fatal codec error ends the process
// from inside the codec (the standard error manager calls exit), so nothing
// here is ever jumped over. Once the data has ended (the codec would make
// up the rest) the read stops: JPEG_READ_TRUNCATED.
int jpeg_read_any_pixels(jpeg_decompress_struct &cinfo, const JpegGuard &guard, BitmapPixel *bitmap, int width,
                         int height)
{
    const int components = cinfo.output_components;
    std::vector<JSAMPLE> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(components));
    } catch (const std::bad_alloc &) {
        return JPEG_READ_NO_MEMORY;
    }
    const bool inverted = cinfo.saw_Adobe_marker != 0;
    JSAMPROW rows[1] = {buffer.data()};
    long target = static_cast<long>(height) - 1;
    while (cinfo.output_scanline < cinfo.output_height) {
        // A multi-scan file is read whole before the first row: its end is
        // known before any row is stored.
        if (!guard.truncated)
            jpeg_read_scanlines(&cinfo, rows, 1);
        if (guard.truncated) {
            std::fprintf(stderr, "JPEG file ends before its last row: its data stops at row %u of %u\n",
                         static_cast<unsigned>(cinfo.output_scanline), static_cast<unsigned>(cinfo.output_height));
            return JPEG_READ_TRUNCATED;
        }
        if (target >= 0)
            jpeg_scanline_to_rgb(buffer.data(), components, inverted,
                                 bitmap + static_cast<std::size_t>(target) * static_cast<std::size_t>(width), width);
        target--;
    }
    return JPEG_READ_OK;
}

// The reader of JPEG_Read (three components only), JPEG_Read_RGB (one,
// three or four) and their _Sized twins. The size is stored before any test,
// so that the caller sees it even when the read is refused.
int jpeg_read(FILE *fptr, BitmapPixel *bitmap, const rastrum::detail::Capacity &capacity, int *width, int *height,
              bool any_components)
{
    jpeg_decompress_struct cinfo;
    JpegGuard guard;
    if (!jpeg_begin_decompress(cinfo, guard, fptr)) {
        *width = static_cast<int>(cinfo.image_width);
        *height = static_cast<int>(cinfo.image_height);
        jpeg_destroy_decompress(&cinfo);
        return JPEG_READ_TOO_LARGE;
    }

    *width = static_cast<int>(cinfo.output_width);
    *height = static_cast<int>(cinfo.output_height);

    const int components = cinfo.output_components;
    const bool accepted = components == 3 || (any_components && (components == 1 || components == 4));
    if (!accepted) {
        jpeg_destroy_decompress(&cinfo);
        return JPEG_READ_NOT_RGB;
    }
    if (!rastrum::detail::fits_capacity(capacity, "JPEG", cinfo.output_width, cinfo.output_height)) {
        jpeg_destroy_decompress(&cinfo);
        return JPEG_READ_SIZE_DIFFERS;
    }
    const int result = jpeg_read_any_pixels(cinfo, guard, bitmap, *width, *height);
    if (result != JPEG_READ_OK) {
        jpeg_destroy_decompress(&cinfo);
        return result;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return JPEG_READ_OK;
}

} // namespace

int JPEG_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height)
{
    return jpeg_read(fptr, bitmap, rastrum::detail::unknown_capacity(), width, height, false);
}

int JPEG_Read_RGB(FILE *fptr, BitmapPixel *bitmap, int *width, int *height)
{
    return jpeg_read(fptr, bitmap, rastrum::detail::unknown_capacity(), width, height, true);
}

int JPEG_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height)
{
    int read_width = 0, read_height = 0;
    return jpeg_read(fptr, bitmap, rastrum::detail::capacity_of(width, height), &read_width, &read_height, false);
}

int JPEG_Read_RGB_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height)
{
    int read_width = 0, read_height = 0;
    return jpeg_read(fptr, bitmap, rastrum::detail::capacity_of(width, height), &read_width, &read_height, true);
}

namespace {

// The writer of JPEG_Write and JPEG_Write_Sampled; full_chroma asks for one
// chroma sample a pixel (4:4:4) instead of the codec's default sampling.
int jpeg_write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int quality, bool full_chroma)
{
    std::vector<JSAMPLE> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(width > 0 ? width : 0) * 3);
    } catch (const std::bad_alloc &) {
        return 1;
    }

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, fptr);

    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // The magnitude of the quality; the codec clamps it into 1..100 itself.
    const int magnitude = quality == INT_MIN ? INT_MAX : std::abs(quality);
    jpeg_set_quality(&cinfo, magnitude, TRUE);
    if (full_chroma)
        for (int c = 0; c < cinfo.num_components; c++) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    jpeg_start_compress(&cinfo, TRUE);

    JSAMPROW rows[1] = {buffer.data()};
    // Quality above 0: top row (height - 1) first, so the file is upright.
    long row = quality > 0 ? static_cast<long>(height) - 1 : 0;
    const long step = quality > 0 ? -1 : 1;
    while (cinfo.next_scanline < cinfo.image_height) {
        const BitmapPixel *in = bitmap + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
        JSAMPLE *out = buffer.data();
        for (int x = 0; x < width; x++, out += 3) {
            out[0] = in[x].red;
            out[1] = in[x].green;
            out[2] = in[x].blue;
        }
        jpeg_write_scanlines(&cinfo, rows, 1);
        row += step;
    }

    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 1;
}

} // namespace

int JPEG_Write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int quality)
{
    return jpeg_write(fptr, bitmap, width, height, quality, false);
}

int JPEG_Write_Sampled(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int quality, int full_chroma)
{
    return jpeg_write(fptr, bitmap, width, height, quality, full_chroma != 0);
}
