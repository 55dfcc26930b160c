// TIFF adapter over libtiff, which opens and closes its files itself, so
// these functions take file names.
//
// Writes four layouts, all LZW-compressed, RGB, contiguous, their tags set
// in one place (tiff_set_tags, from a TiffLayout). TIFF_Write (8-bit RGBA
// from a bitmap) and TIFF_Write16 (16-bit RGB from a buffer of
// BitmapPixel16) write orientation 4: the first row in the file is the
// bottom row of the picture, which is the bitmap's row 0. TIFF_Write_RGB
// (8-bit RGB, or RGB with unassociated alpha) and TIFF_Write_RGBA16 (16-bit
// RGB with unassociated alpha) write the layout other programs expect of a
// picture: top row first (orientation 1), with horizontal differencing.
// Reads anything libtiff's RGBA image reader understands, as 8-bit RGBA
// (unassociated alpha kept straight, as PNG files are read; a strip that
// cannot be read fails the read), and the plain 16-bit layouts as 16-bit
// RGBA (TIFF_Read_RGBA16). All functions return 1 on success and 0 on
// failure; libtiff's own handlers print its messages.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <tiffio.h>

int IsTIFF(const char *name)
{
    // ".tif" also matches ".tiff".
    static const char *const extensions[] = {".tif", nullptr};
    return rastrum::detail::name_has_extension(name, extensions);
}

int TIFF_Info(const char *name, int *width, int *height, int *depth, int *bits)
{
    TIFF *tif = TIFFOpen(name, "r");
    if (tif == nullptr)
        return 0;
    // libtiff refuses to open a file whose first directory lacks ImageWidth
    // or ImageLength; BitsPerSample and SamplesPerPixel may be absent, and
    // then take the TIFF defaults (1 and 1), as every TIFF reader does.
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint16_t bps = 1;
    std::uint16_t spp = 1;
    const bool sized =
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFClose(tif);
    // A size that does not fit the bitmap's signed 32-bit sizes is refused
    // rather than reported as a negative number.
    if (!sized || w > INT32_MAX || h > INT32_MAX)
        return 0;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    *depth = static_cast<int>(spp) * static_cast<int>(bps);
    *bits = static_cast<int>(bps);
    return 1;
}

namespace {

// libtiff's RGBA reader multiplies colours by an unassociated (straight)
// alpha, so that a pixel (127, 0, 128) at alpha 128 would arrive as
// (64, 0, 64). The bitmap holds straight alpha, as PNG files are read: the
// file's extra samples are relabelled associated in the directory held in
// memory (the file is open for reading only), and the samples pass as
// stored.
void tiff_read_alpha_straight(TIFF *tif)
{
    std::uint16_t count = 0;
    const std::uint16_t *kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) != 1 || kinds == nullptr || count == 0)
        return;
    std::vector<std::uint16_t> relabelled(kinds, kinds + count);
    bool changed = false;
    for (std::uint16_t &kind : relabelled)
        if (kind == EXTRASAMPLE_UNASSALPHA) {
            kind = EXTRASAMPLE_ASSOCALPHA;
            changed = true;
        }
    if (changed)
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, relabelled.data());
}

// Reads the whole image through libtiff's RGBA reader, origin at the lower
// left as in the bitmap, straight into the bitmap: each pixel arrives as a
// packed 32-bit value (red in bits 0-7 ... alpha in bits 24-31) and is
// turned into a BitmapPixel where it lies, so no second image-sized buffer
// is held. The reader stops at the first strip or tile it cannot read: a
// damaged file is refused, not filled with rows copied from elsewhere. The
// file is opened again by name after TIFF_Info, so what it holds now is
// compared with the size the caller was told, when the caller says it.
int tiff_read_raster(TIFF *tif, BitmapPixel *bitmap, const rastrum::detail::Capacity &capacity)
{
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1)
        return 0;
    const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;
    // The bitmap holds fewer than 2^31 pixels, so nothing larger can be read.
    if (w == 0 || h == 0 || pixels >= (std::uint64_t{1} << 31) || bitmap == nullptr)
        return 0;
    if (!rastrum::detail::fits_capacity(capacity, "TIFF", w, h))
        return 0;
    if (!rastrum::detail::within_pixel_limit("TIFF", w, h))
        return 0;
    tiff_read_alpha_straight(tif);
    char message[1024] = "";
    TIFFRGBAImage image;
    if (TIFFRGBAImageOK(tif, message) != 1 || TIFFRGBAImageBegin(&image, tif, 1, message) != 1) {
        std::fprintf(stderr, "TIFF file cannot be read as RGBA: %s\n", message);
        return 0;
    }
    image.req_orientation = ORIENTATION_BOTLEFT;
    static_assert(sizeof(BitmapPixel) == sizeof(std::uint32_t), "a pixel is one packed 32-bit value");
    // The bitmap's memory (from malloc, so aligned for 32-bit values) holds
    // the packed values first; libtiff only writes to it.
    auto *raster = reinterpret_cast<std::uint32_t *>(bitmap);
    const int got = TIFFRGBAImageGet(&image, raster, w, h);
    TIFFRGBAImageEnd(&image);
    if (got != 1) {
        std::fprintf(stderr, "TIFF file has strips or tiles that cannot be read\n");
        return 0;
    }
    for (std::uint64_t i = 0; i < pixels; i++) {
        std::uint32_t v;
        std::memcpy(&v, &bitmap[i], sizeof v);
        bitmap[i] = BitmapPixel{static_cast<unsigned char>(TIFFGetR(v)), static_cast<unsigned char>(TIFFGetG(v)),
                                static_cast<unsigned char>(TIFFGetB(v)), static_cast<unsigned char>(TIFFGetA(v))};
    }
    return 1;
}

// How a writer lays out its file. Every layout is LZW-compressed, RGB,
// contiguous; bits is 8 or 16 a sample, samples 3 or 4 a pixel.
struct TiffLayout {
    int bits;
    int samples;
    bool predictor;    // horizontal differencing before LZW
    bool bottom_first; // orientation 4 (bitmap row 0 first) instead of 1 (top row first)
    bool alpha;        // the fourth sample is unassociated alpha, said by ExtraSamples
};

// The one place the tags are set, in the order TIFF_Write has always set
// them, the other writers' tags fitted in (libtiff stores the directory
// sorted by tag, so the order of setting does not reach the file).
// Orientation is set to 1 first and then, for a file written bottom row
// first, to 4: the second setting is the one stored. Returns the rows a
// strip holds, TIFFDefaultStripSize's choice.
std::uint32_t tiff_set_tags(TIFF *tif, int width, int height, const TiffLayout &layout)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    if (layout.predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (layout.bottom_first)
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    if (layout.alpha) {
        const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tif, TIFFTAG_SOFTWARE, TIFFGetVersion());
    const std::uint32_t rows_per_strip = TIFFDefaultStripSize(tif, 0);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    return rows_per_strip;
}

// Every writer's file: opened by name, tagged, its rows written by
// write_rows(tif, rows_per_strip) (1 when every row went out), then
// flushed and closed. Returns 1 when the rows and the directory were
// written.
template <typename WriteRows>
int tiff_write_file(const char *name, int width, int height, const TiffLayout &layout, WriteRows write_rows)
{
    TIFF *tif = TIFFOpen(name, "w");
    if (tif == nullptr)
        return 0;
    const std::uint32_t rows_per_strip = tiff_set_tags(tif, width, height, layout);
    int ok = write_rows(tif, rows_per_strip);
    // The directory is written on flush; a failure there is a failed file.
    if (TIFFFlush(tif) != 1)
        ok = 0;
    TIFFClose(tif);
    return ok;
}

// The file of TIFF_Write and TIFF_Write16: rows in memory order (bitmap
// row 0 first, orientation 4), one strip of TIFFDefaultStripSize rows at a
// time; pixel_bytes is 4 or 6.
int tiff_write_bottom_first(const char *name, const void *pixels, int width, int height, int bits, int samples,
                            int pixel_bytes)
{
    if (width < 0 || height < 0)
        return 0;
    const TiffLayout layout{bits, samples, false, true, false};
    return tiff_write_file(name, width, height, layout, [&](TIFF *tif, std::uint32_t rows_per_strip) {
        const auto *bytes = static_cast<const unsigned char *>(pixels);
        const std::int64_t row_bytes = static_cast<std::int64_t>(width) * pixel_bytes;
        const std::int64_t r = std::max<std::int64_t>(rows_per_strip, 1);
        for (std::int64_t row = 0; row < height; row += r) {
            const std::int64_t rows = std::min<std::int64_t>(r, height - row);
            // libtiff does not write through the pointer; its API is not const.
            void *data = const_cast<unsigned char *>(bytes + row * row_bytes);
            if (TIFFWriteEncodedStrip(tif, static_cast<std::uint32_t>(row / r), data,
                                      static_cast<tmsize_t>(rows * row_bytes)) < 0)
                return 0;
        }
        return 1;
    });
}

// Writes rows top-first (file row y is bitmap row height - 1 - y) through
// one row buffer of `values` samples, which fill(row, bitmap_row) makes
// afresh for each row: the codec may change the buffer it is given (the
// predictor works in place). The buffer is the only C++ object here;
// libtiff reports failures by result.
template <typename Sample, typename Fill>
int tiff_write_top_first(TIFF *tif, int height, std::size_t values, Fill fill)
{
    std::vector<Sample> row;
    try {
        row.resize(values);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (int y = 0; y < height; y++) {
        fill(row.data(), height - 1 - y);
        if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) != 1)
            return 0;
    }
    return 1;
}

int tiff_read(const char *name, BitmapPixel *bitmap, const rastrum::detail::Capacity &capacity)
{
    TIFF *tif = TIFFOpen(name, "r");
    if (tif == nullptr)
        return 0;
    const int result = tiff_read_raster(tif, bitmap, capacity);
    TIFFClose(tif);
    return result;
}

} // namespace

int TIFF_Read(const char *name, BitmapPixel *bitmap)
{
    return tiff_read(name, bitmap, rastrum::detail::unknown_capacity());
}

int TIFF_Read_Sized(const char *name, BitmapPixel *bitmap, int width, int height)
{
    return tiff_read(name, bitmap, rastrum::detail::capacity_of(width, height));
}

int TIFF_Write(const char *name, const BitmapPixel *bitmap, int width, int height)
{
    return tiff_write_bottom_first(name, bitmap, width, height, 8, 4, 4);
}

int TIFF_Write16(const char *name, const BitmapPixel16 *samples, int width, int height)
{
    return tiff_write_bottom_first(name, samples, width, height, 16, 3, 6);
}

int TIFF_Write_RGB(const char *name, const BitmapPixel *bitmap, int width, int height, int alpha)
{
    if (width < 1 || height < 1 || bitmap == nullptr)
        return 0;
    const int samples = alpha ? 4 : 3;
    const TiffLayout layout{8, samples, true, false, alpha != 0};
    return tiff_write_file(name, width, height, layout, [&](TIFF *tif, std::uint32_t) {
        const std::size_t values = static_cast<std::size_t>(width) * static_cast<std::size_t>(samples);
        return tiff_write_top_first<unsigned char>(tif, height, values, [&](unsigned char *out, int row) {
            const BitmapPixel *in = bitmap + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
            for (int x = 0; x < width; x++, out += samples) {
                out[0] = in[x].red;
                out[1] = in[x].green;
                out[2] = in[x].blue;
                if (samples == 4)
                    out[3] = in[x].alpha;
            }
        });
    });
}

int TIFF_Read_RGBA16(const char *name, std::uint16_t *samples, int width, int height)
{
    if (samples == nullptr || width < 1 || height < 1)
        return 0;
    TIFF *tif = TIFFOpen(name, "r");
    if (tif == nullptr)
        return 0;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = 0, orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // Only the plain layouts: RGB with or without alpha, grey (black at 0)
    // with or without alpha; a file in any other is read in 8 bits instead.
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
    const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    int ok = w == static_cast<std::uint32_t>(width) && h == static_cast<std::uint32_t>(height) && bps == 16 &&
             (grey || rgb) && planar == PLANARCONFIG_CONTIG &&
             (orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_BOTLEFT) &&
             TIFFScanlineSize64(tif) == static_cast<std::uint64_t>(w) * spp * 2;
    std::vector<std::uint16_t> line;
    if (ok) {
        try {
            line.resize(static_cast<std::size_t>(w) * spp);
        } catch (const std::bad_alloc &) {
            ok = 0;
        }
    }
    for (std::uint32_t r = 0; ok && r < h; r++) {
        if (TIFFReadScanline(tif, line.data(), r, 0) != 1) {
            ok = 0;
            break;
        }
        // File row r is bitmap row height - 1 - r, or row r when the file
        // starts at the bottom.
        const std::uint32_t row = orientation == ORIENTATION_BOTLEFT ? r : h - 1 - r;
        std::uint16_t *out = samples + static_cast<std::size_t>(row) * w * 4;
        for (std::uint32_t i = 0; i < w; i++) {
            const std::uint16_t *in = &line[static_cast<std::size_t>(i) * spp];
            if (grey) {
                out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = in[0];
                out[4 * i + 3] = spp == 2 ? in[1] : 0xffff;
            } else {
                for (int c = 0; c < 4; c++)
                    out[4 * i + c] = c < spp ? in[c] : 0xffff;
            }
        }
    }
    TIFFClose(tif);
    return ok;
}

int TIFF_Write_RGBA16(const char *name, const std::uint16_t *samples, int width, int height)
{
    if (width < 1 || height < 1 || samples == nullptr)
        return 0;
    return tiff_write_file(name, width, height, TiffLayout{16, 4, true, false, true}, [&](TIFF *tif, std::uint32_t) {
        const std::size_t values = static_cast<std::size_t>(width) * 4;
        return tiff_write_top_first<std::uint16_t>(tif, height, values, [&](std::uint16_t *out, int row) {
            const std::uint16_t *source = samples + static_cast<std::size_t>(row) * width * 4;
            std::copy(source, source + values, out);
        });
    });
}
