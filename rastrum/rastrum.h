// rastrum: a small image library for equirectangular panoramas.
//
// A bitmap is a bare block of width x height BitmapPixel values, row-major,
// with row 0 the BOTTOM row of the picture. Width and height never travel
// with the pixels: every call takes them beside the pointer. Readers store
// the first (top) scanline of a file in row height - 1; writers that emit
// rows top-first start from row height - 1.
//
// Streams are opened and closed by the caller (binary mode); only the TIFF
// adapter takes file names, because libtiff opens its files itself.
//
// Result conventions differ by family and are part of each interface; the
// enums below name the documented numbers.
//
// Every reader that fills a caller's bitmap has a twin named with "_Sized"
// that takes the width and height the caller allocated and reads exactly
// that: a file of any other size (one that changed between the size query
// and the read, or the wrong file) is refused before a single pixel is
// stored, with a message on standard error and the code given beside each
// twin. Otherwise a twin behaves as the reader it is named after. The plain
// readers trust their caller to have allocated the size the file holds.
#ifndef RASTRUM_RASTRUM_H
#define RASTRUM_RASTRUM_H

#include <cstdint>
#include <cstdio>

// ------------------------------------------------------------------------
// Bitmap model
// ----------------------------------------------------------------------

// One pixel: red, green, blue, alpha in this order in memory.
struct BitmapPixel {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
    unsigned char alpha; // 255 is opaque
};
static_assert(sizeof(BitmapPixel) == 4, "BitmapPixel must be 4 bytes");

// New, uncleared storage for width x height pixels; null when the size is
// zero, negative, holds 2^31 pixels or more, or the allocation fails.
BitmapPixel *Create_Bitmap(int width, int height);
// Releases a bitmap from Create_Bitmap; null is accepted.
void Destroy_Bitmap(BitmapPixel *bitmap);
// 1 when all four bytes are equal, else 0.
int Same_BitmapPixel(BitmapPixel a, BitmapPixel b);
// Sets every pixel to colour; nothing when width < 1 or height < 1.
void Erase_Bitmap(BitmapPixel *bitmap, int width, int height, BitmapPixel colour);
// Stores colour at (x, y) and returns 1 when inside; 0 and no change otherwise.
int Draw_Pixel(BitmapPixel *bitmap, int width, int height, int x, int y, BitmapPixel colour);
// The pixel at (x, y), or opaque black (0, 0, 0, 255) outside the bitmap.
BitmapPixel Get_Pixel(const BitmapPixel *bitmap, int width, int height, int x, int y);

// ------------------------------------------------------------------------
// Resampling
// ----------------------------------------------------------------------

// The cubic B-spline kernel R(x); 0 for |x| >= 2.
double BiCubicR(double x);
// Scales src (srcwidth x srcheight) into dst (dstwidth x dstheight), every
// destination pixel from the 4 x 4 source pixels around its sample point.
// Nothing is written when either bitmap has no pixels.
void BiCubicScale(const BitmapPixel *src, int srcwidth, int srcheight, BitmapPixel *dst, int dstwidth, int dstheight);
// Gaussian-weighted scaling; sigma in source pixels, 0 gives nearest
// neighbour. Channel sums above 255 (small sigma) are stored as 255. A
// window takes at most 2049 samples a side (the whole window of a sigma up
// to 256); a wider one is cut to the samples nearest the sample point.
void GaussianScale(const BitmapPixel *src, int srcwidth, int srcheight, BitmapPixel *dst, int dstwidth, int dstheight,
                   double sigma);

// ------------------------------------------------------------------------
// Sampling an equirectangular image with an interpolation kernel
//
// The image covers the whole sphere: column 0 starts at longitude -pi and
// the last column ends at +pi, row 0 (the bottom) starts at latitude -pi/2
// and the top row ends at +pi/2. Pixel centres lie at longitude
// ((i + 0.5) / width) 2 pi - pi and latitude ((j + 0.5) / height) pi - pi/2,
// so a position at a centre gives that pixel back exactly (bilinear,
// bicubic, lanczos3: their weights there are 1 and 0) or within rounding
// (the prefiltered B-splines). The taps of a kernel wrap around the
// +-180 degree seam, and rows beyond a pole are the rows on the other side
// of it: row height + k is row height - 1 - k half-way round the sphere
// (longitude + pi), and row -1 - k is row k half-way round (an image of odd
// width has no column half-way round: there a column's own rows are
// mirrored). Only red, green and blue are sampled.
// ----------------------------------------------------------------------

// The kernels.
enum SphereKernel {
    SPHERE_KERNEL_NEAREST = 0,  // the pixel the position falls in
    SPHERE_KERNEL_BILINEAR = 1, // 2 x 2 pixels, linear weights
    SPHERE_KERNEL_BICUBIC = 2,  // 4 x 4 pixels, Keys' cubic with a = -0.5
    SPHERE_KERNEL_LANCZOS3 = 3, // 6 x 6 pixels, sinc windowed by sinc(x / 3), weights summing to 1
    SPHERE_KERNEL_BSPLINE3 = 4, // 4 x 4 prefiltered coefficients, cubic B-spline
    SPHERE_KERNEL_BSPLINE5 = 5, // 6 x 6 prefiltered coefficients, quintic B-spline ("best")
};
enum SphereResult {
    SPHERE_OK = 0,
    SPHERE_BAD_ARGUMENT = 1, // a size below 1, a kernel that is not one, a null pointer
};

// The kernel a name gives: "nearest", "bilinear", "bicubic", "lanczos3",
// "bspline3", "bspline5", or "best" (the quintic B-spline); -1 for any other
// text (and null).
int Sphere_Kernel_From_Name(const char *name);
// The name of a kernel; null when the number is not a kernel.
const char *Sphere_Kernel_Name(int kernel);
// Every name Sphere_Kernel_From_Name takes, for messages:
// "nearest, bilinear, bicubic, lanczos3, bspline3, bspline5, best".
const char *Sphere_Kernel_List(void);
// 1 when the kernel samples prefiltered coefficients (Sphere_Prefilter),
// 0 when it samples the pixels themselves.
int Sphere_Kernel_Prefiltered(int kernel);

// Floats of the coefficient buffer of a width x height image: three a
// pixel (red, green, blue, row-major, row 0 at the bottom) and one more
// that is never read as a value; -1 when a size is below 1.
long long Sphere_Coefficient_Count(int width, int height);
// The coefficients of a prefiltered kernel, in two stages that may be split
// among threads: first every row (rows [first_row, last_row) a call), then
// every column line (lines [first_line, last_line) of
// Sphere_Prefilter_Column_Lines(width) a call) once every row is done. The
// rows are filtered around the sphere (periodic in longitude); a column
// line runs up one column, over the pole, down the column half-way round and
// under the other pole back to its start (periodic too), so that the
// coefficients hold the image's continuation over the poles. An odd width
// has no column half-way round: each column is then continued by itself
// mirrored. With pixels null the rows are read from coefficients itself,
// which then holds the values (three floats a pixel, as the coefficients:
// samples of more than 8 bits) and is filtered in place. SPHERE_OK, or
// SPHERE_BAD_ARGUMENT with nothing written.
int Sphere_Prefilter_Rows(const BitmapPixel *pixels, int width, int height, int kernel, float *coefficients,
                          int first_row, int last_row);
int Sphere_Prefilter_Column_Lines(int width);
int Sphere_Prefilter_Columns(float *coefficients, int width, int height, int kernel, int first_line, int last_line);
// Both stages over the whole image (pixels not null).
int Sphere_Prefilter(const BitmapPixel *pixels, int width, int height, int kernel, float *coefficients);

// What Sphere_Sample reads: the pixels, and for a prefiltered kernel the
// coefficients Sphere_Prefilter made of them (else null). Pixels may be
// null: coefficients then holds the values themselves for a kernel that is
// not prefiltered (three floats a pixel, 0 .. 65535 for 16-bit samples), or
// the coefficients Sphere_Prefilter_Rows (pixels null) and
// Sphere_Prefilter_Columns made of such values in place; either way a buffer
// of Sphere_Coefficient_Count floats. Not kept by the library beyond a call.
struct SphereImage {
    const BitmapPixel *pixels;
    const float *coefficients;
    int width;
    int height;
    int kernel;
};
// The image at count positions given by longitude and latitude (radians;
// any longitude, wrapped; a latitude beyond a pole continues over it; a
// position that is not finite reads as longitude 0, latitude 0): three
// floats a position in rgb, red, green, blue, neither rounded nor clamped
// (a kernel with negative lobes may ring below 0 or above 255). The same
// positions give the same values on every call. SPHERE_OK, or
// SPHERE_BAD_ARGUMENT with nothing written.
int Sphere_Sample(const SphereImage *image, int count, const double *longitude, const double *latitude, float *rgb);
// A sampled value as a byte: rounded to nearest, clamped to 0..255 (not a
// number gives 0).
unsigned char Sphere_Channel_To_Byte(double value);

// ------------------------------------------------------------------------
// Vector and rotation helpers (angles in radians)
// ----------------------------------------------------------------------

struct Vector3 {
    double x;
    double y;
    double z;
};

Vector3 CrossProduct(Vector3 p1, Vector3 p2);
double DotProduct(Vector3 p1, Vector3 p2);
Vector3 VectorAdd(Vector3 p1, Vector3 p2);
double Modulus(Vector3 p);
// Unit length in place; a zero (or not-a-number) length gives (0, 0, 0).
void Normalise(Vector3 *p);
// (x, y cos t + z sin t, z cos t - y sin t): clockwise about +x.
Vector3 RotateX(Vector3 p, double theta);
// (x cos t + z sin t, y, z cos t - x sin t): counter-clockwise about +y.
Vector3 RotateY(Vector3 p, double theta);
// (x cos t + y sin t, y cos t - x sin t, z): clockwise about +z.
Vector3 RotateZ(Vector3 p, double theta);

// ------------------------------------------------------------------------
// Image writer: the library's own layouts, chosen by a format code.
// The code's magnitude selects the layout; a code above 0 writes bitmap row 0
// first, a code of 0 or below writes row height - 1 first.
// ----------------------------------------------------------------------

// Format codes of Write_Bitmap (pass the negative of a code to write the
// rows top-first). Any other magnitude, like 0 and 10, writes nothing.
enum WriteBitmapFormat {
    WRITE_BITMAP_TGA24 = 1,        // TGA type 2, blue green red
    WRITE_BITMAP_PPM = 2,          // binary PPM (P6), red green blue
    WRITE_BITMAP_HEADER48_RGB = 3, // fixed 48-byte big-endian header, then red green blue
    WRITE_BITMAP_RAW_GREY = 4,     // no header, (red + green + blue) / 3
    WRITE_BITMAP_TIFF = 5,         // big-endian uncompressed RGB TIFF
    WRITE_BITMAP_EPS_COLOUR = 6,   // Encapsulated PostScript, hexadecimal RGB
    WRITE_BITMAP_EPS_GREY = 7,     // Encapsulated PostScript, hexadecimal grey
    WRITE_BITMAP_RAW_RGB = 8,      // no header, red green blue
    WRITE_BITMAP_BMP = 9,          // 24-bit BMP, rows padded to 4 bytes
    WRITE_BITMAP_NOTHING = 10,     // writes nothing at all
    WRITE_BITMAP_TGA32 = 11,       // TGA type 2, blue green red alpha
    WRITE_BITMAP_TGA24_RLE = 12,   // TGA type 10, run-length, 3 bytes a pixel
    WRITE_BITMAP_TGA32_RLE = 13,   // TGA type 10, run-length, 4 bytes a pixel
};

// Writes the whole bitmap in the layout of |format|; reports nothing. Writes
// nothing at all for a negative width or height, or for a size the layout's
// header cannot hold (above 65535 in the TGA, 48-byte and TIFF headers; a
// TIFF or BMP file of 4 GiB or more).
void Write_Bitmap(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int format);
// Run-length encodes one row into TGA packets of 1..128 pixels; bytes is 3
// (blue green red) or 4 (and alpha). Pixels are equal when all four bytes are.
void WriteTGACompressedRow(FILE *fptr, const BitmapPixel *row, int width, int bytes);
// One byte for each pair of hexadecimal digits; an odd last digit is read alone.
void BM_WriteHexString(FILE *fptr, const char *hex);
// value as four bytes, most significant first, stored in buffer then written.
void BM_WriteLongInt(FILE *fptr, unsigned char *buffer, std::int32_t value);

// ------------------------------------------------------------------------
// TGA reader
// ----------------------------------------------------------------------

// Reads uncompressed and run-length true-colour and greyscale files and
// uncompressed colour-mapped files of 8, 16, 24 or 32 bits a pixel.
enum TgaReadResult {
    TGA_READ_OK = 0,
    TGA_READ_BAD_IMAGE_TYPE = 1, // image type not 1, 2, 3, 10 or 11
    TGA_READ_BAD_DEPTH = 2,      // pixel depth not 8, 16, 24 or 32
    TGA_READ_BAD_MAP_TYPE = 3,   // colour-map type above 1
    TGA_READ_SHORT_PIXELS = 4,   // pixel data ended early (or cannot be reached)
    TGA_READ_SHORT_MAP = 5,      // colour map ended early
    TGA_READ_SHORT_PACKET = 6,   // a value inside a raw run-length packet is missing
    TGA_READ_PACKET_OVERRUN = 7, // a run-length packet reaches past the last pixel;
                                 // the pixels up to the last one are stored
    TGA_READ_EMPTY_MAP = 8,      // colour-mapped image whose map length is 0 or
                                 // negative as a signed 16-bit value (32768 or more)
    TGA_READ_BAD_MAP_ENTRY = 9,  // colour-mapped image whose entry size is not 8..39 bits
    TGA_READ_SHORT_HEADER = 10,  // the x-origin or y-origin field is incomplete
    TGA_READ_NO_MEMORY = 11,     // no memory for the colour map
    TGA_READ_SIZE_DIFFERS = 12,  // TGA_Read_Sized: the file is not width x height
};

// 1 if the name holds ".tga" in any mix of case, else 0.
int IsTGA(const char *name);
// Width, height and depth (bits a pixel) from the header, then rewinds the
// stream; all three are 0 when the header is incomplete.
void TGA_Info(FILE *fptr, int *width, int *height, int *depth);
// Fills a bitmap of width x height pixels (as TGA_Info gave them) and stores
// the size; returns TGA_READ_OK or another TgaReadResult.
int TGA_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
int TGA_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height);
// Converts one stored value of n bytes (1 grey, 2 five bits a channel,
// 3 blue green red, 4 and alpha); any other n leaves the pixel unchanged.
void TGA_MergeBytes(BitmapPixel *pixel, const unsigned char *bytes, int n);

// ------------------------------------------------------------------------
// PPM (16-bit), BMP and RAW (16-bit) formats
// ----------------------------------------------------------------------

// One pixel of a 16-bit image: red, green, blue.
struct BitmapPixel16 {
    std::uint16_t red;
    std::uint16_t green;
    std::uint16_t blue;
};
static_assert(sizeof(BitmapPixel16) == 6, "BitmapPixel16 must be 6 bytes");

// PPM_Info, PPM_Read, PPM_Write, RAW_Read, RAW_Write, BMP_Info and the
// byte helpers: 1 success, 0 failure.
enum PpmRawResult {
    PPM_RAW_FAILED = 0,
    PPM_RAW_OK = 1,
};

// BMP_Read: 0 success, else what was short or refused.
enum BmpReadResult {
    BMP_READ_OK = 0,
    BMP_READ_HEADER = 1,       // header or palette short, or sizes refused
    BMP_READ_PIXELS = 2,       // pixel data short
    BMP_READ_SIZE_DIFFERS = 3, // BMP_Read_Sized: the file is not width x height
};

// 1 when the name holds ".ppm" in any mix of case.
int IsPPM(const char *name);
// Size and maximum value of a binary PPM with 16-bit samples; rewinds.
int PPM_Info(FILE *fptr, int *width, int *height, int *maximum);
// Samples two bytes each, most significant first; top file row into row height - 1.
int PPM_Read(FILE *fptr, BitmapPixel16 *image, int *width, int *height, int *maximum);
// PPM_RAW_FAILED when the file is not width x height.
int PPM_Read_Sized(FILE *fptr, BitmapPixel16 *image, int width, int height, int *maximum);
int PPM_Write(FILE *fptr, const BitmapPixel16 *image, int width, int height, int maximum);
// Magnitudes of the width and height fields and the bits per pixel; rewinds.
int BMP_Info(FILE *fptr, int *width, int *height, int *bits);
// Uncompressed 8-, 24- and 32-bit BMP into red, green, blue; alpha untouched.
int BMP_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
int BMP_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height);
// 1 when the name holds ".raw" or ".rgb" in any mix of case.
int IsRAW(const char *name);
// Headerless rows of red, green, blue 16-bit samples, top row first;
// swap non-zero exchanges the two bytes of every sample.
int RAW_Read(FILE *fptr, BitmapPixel16 *image, int width, int height, int swap);
// A RAW file's size is its length: PPM_RAW_FAILED, with nothing stored, when
// the rest of a seekable stream is not exactly width x height x 6 bytes (no
// bytes at all for a width or height below 1).
int RAW_Read_Sized(FILE *fptr, BitmapPixel16 *image, int width, int height, int swap);
// Samples in the machine's byte order; 0 when a write failed.
int RAW_Write(FILE *fptr, const BitmapPixel16 *image, int width, int height);
int Read_UShort(FILE *fptr, unsigned char *buffer, int swap);
int Write_UShort(FILE *fptr, std::uint16_t value, int swap);
int Read_UInt(FILE *fptr, unsigned char *buffer, int swap);

// ------------------------------------------------------------------------
// JPEG adapter (libjpeg). Fatal codec errors end the process with the
// codec's own message.
// ----------------------------------------------------------------------

enum JpegReadResult {
    JPEG_READ_OK = 0,
    JPEG_READ_NOT_RGB = 1,      // not a three-component image
    JPEG_READ_NO_MEMORY = 2,    // no memory for the row buffer
    JPEG_READ_SIZE_DIFFERS = 3, // the _Sized readers: the image is not width x height
    JPEG_READ_TRUNCATED = 4,    // the file ends before its last row
    JPEG_READ_TOO_LARGE = 5,    // more pixels than the library's limit (RASTRUM_MAX_PIXELS)
};

int IsJPEG(const char *name);
// Always 1; reads the header only (no scanline is decoded), reports the
// size and components of the default output and rewinds.
int JPEG_Info(FILE *fptr, int *width, int *height, int *depth);
int JPEG_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
// As JPEG_Read, and also greyscale (red = green = blue) and CMYK or YCCK
// files (inks inverted when the file has an Adobe marker), as RGB.
int JPEG_Read_RGB(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
int JPEG_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height);
int JPEG_Read_RGB_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height);
// Always 1. Quality above 0 writes the picture upright, 0 or below upside down.
int JPEG_Write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int quality);
// As JPEG_Write; full_chroma non-zero keeps one chroma sample a pixel (4:4:4)
// instead of the codec's default sampling. Always 1.
int JPEG_Write_Sampled(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int quality, int full_chroma);

// ------------------------------------------------------------------------
// PNG adapter (libpng): 0 success, 1 failure (2 from the _Sized readers
// for an image of another size).
// ----------------------------------------------------------------------

enum PngResult {
    PNG_RESULT_OK = 0,
    PNG_RESULT_FAILED = 1,       // codec objects not created, or a codec error
    PNG_RESULT_SIZE_DIFFERS = 2, // the _Sized readers: the image is not width x height
};

int IsPNG(const char *name);
int PNG_Info(FILE *fptr, int *width, int *height, int *depth);
int PNG_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
// As PNG_Read, but 16-bit samples are scaled with rounding (v * 255 / 65535)
// instead of keeping their high byte.
int PNG_Read_Rounded(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
int PNG_Read_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height);
int PNG_Read_Rounded_Sized(FILE *fptr, BitmapPixel *bitmap, int width, int height);
int PNG_Write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int flip);
// One 16-bit grey sample a pixel, in host byte order, rows from the top.
int PNG_WriteGrey16(FILE *fptr, const std::uint16_t *samples, int width, int height);
// 16-bit RGBA: four samples a pixel (red, green, blue, alpha) in host byte
// order, row 0 at the bottom, as a bitmap. The reader expands any PNG to it
// (8-bit samples v become v * 257, a missing alpha 65535) into a buffer of
// width x height x 4 samples from PNG_Info's size; the writer writes a
// 16-bit RGBA PNG. PNG_RESULT_OK or PNG_RESULT_FAILED.
int PNG_Read_RGBA16(FILE *fptr, std::uint16_t *samples, int width, int height);
int PNG_Write_RGBA16(FILE *fptr, const std::uint16_t *samples, int width, int height);

// ------------------------------------------------------------------------
// TIFF adapter (libtiff): 1 success, 0 failure. Takes file names.
// ----------------------------------------------------------------------

int IsTIFF(const char *name);
int TIFF_Info(const char *name, int *width, int *height, int *depth, int *bits);
// Fills a bitmap of the size TIFF_Info reported for the same name.
int TIFF_Read(const char *name, BitmapPixel *bitmap);
// 0 also when the file is no longer width x height (it changed after TIFF_Info).
int TIFF_Read_Sized(const char *name, BitmapPixel *bitmap, int width, int height);
int TIFF_Write(const char *name, const BitmapPixel *bitmap, int width, int height);
// samples: width x height pixels of three 16-bit values, row 0 at the bottom.
int TIFF_Write16(const char *name, const BitmapPixel16 *samples, int width, int height);
// 8-bit RGB (alpha 0) or RGB with unassociated alpha (alpha non-zero), top
// row first, LZW with the horizontal predictor. 1 written, 0 failed (also
// for a size below 1 x 1).
int TIFF_Write_RGB(const char *name, const BitmapPixel *bitmap, int width, int height, int alpha);
// 16-bit RGBA samples as PNG_Read_RGBA16 holds them. The reader takes
// 16-bit RGB or RGBA (unassociated or associated alpha, read as it is
// stored), or grey with black at 0 with or without alpha (grey g read as
// red = green = blue = g), with contiguous samples of a width x height
// file, any compression libtiff reads; 0 for anything else. The writer writes RGB
// with unassociated alpha, top row first, LZW with the horizontal
// predictor. 1 success, 0 failure.
int TIFF_Read_RGBA16(const char *name, std::uint16_t *samples, int width, int height);
int TIFF_Write_RGBA16(const char *name, const std::uint16_t *samples, int width, int height);

// ------------------------------------------------------------------------
// Any panorama: the format is chosen by the file's first bytes (JPEG, PNG,
// TIFF; TGA when none matches) and the image arrives as 8-bit RGB with alpha.
// ----------------------------------------------------------------------

enum PanoramaFormat {
    PANORAMA_TGA = 0,
    PANORAMA_JPEG = 1,
    PANORAMA_PNG = 2,
    PANORAMA_TIFF = 3,
};

enum PanoramaReadResult {
    PANORAMA_READ_OK = 0,
    PANORAMA_READ_CANNOT_OPEN = 1, // the file cannot be opened
    PANORAMA_READ_FAILED = 2,      // the reader refused the file or read another size
    PANORAMA_READ_NO_MEMORY = 3,   // no memory for a bitmap of the size in the header
};

// The format whose signature starts the stream; rewinds it.
int Panorama_Format(FILE *fptr);
// Opens and reads the named file into a new bitmap from Create_Bitmap, which
// the caller releases with Destroy_Bitmap. The format is stored once the file
// is open, the size once the header is read (so also with NO_MEMORY); the
// bitmap only on success. Fatal JPEG codec errors end the process, as in
// JPEG_Read.
int Panorama_Read(const char *name, BitmapPixel **bitmap, int *width, int *height, int *format);
// The most pixels the readers take from a file (RASTRUM_MAX_PIXELS when it
// holds a whole number above 0, else 2^30). A file that declares more, and
// fewer than 2^31, is refused by Panorama_Read with PANORAMA_READ_NO_MEMORY
// after a message on standard error that names the limit.
unsigned long long Panorama_Pixel_Limit(void);
// 1 when a file declaring width x height pixels is one Panorama_Read refuses
// for the limit above (it then named the limit: nothing failed to be
// allocated), else 0.
int Panorama_Over_Pixel_Limit(int width, int height);

// ------------------------------------------------------------------------
// Drawing and pixel transforms
// ----------------------------------------------------------------------

// Draw_ModLine modes; any other mode writes every point.
enum ModLineMode {
    MODLINE_OVER_DARKER = 1,   // paint over pixels no brighter than the colour
    MODLINE_OVER_BRIGHTER = 2, // paint over pixels no darker than the colour
};

// Draw_Marker types; any other type draws nothing.
enum MarkerType {
    MARKER_SQUARE = 0, // filled, side 2 * size + 1
    MARKER_DISC = 1,   // filled, radius size
    MARKER_CIRCLE = 2, // outline, one point a degree
};

// Flip_Bitmap modes; any other mode does nothing.
enum FlipMode {
    FLIP_UPSIDE_DOWN = 0,
    FLIP_LEFT_RIGHT = 1,
};

// Every point is clipped to the bitmap; all four bytes of colour are stored.
void Draw_Line(BitmapPixel *bitmap, int width, int height, int x1, int y1, int x2, int y2, BitmapPixel colour);
void Draw_ModLine(BitmapPixel *bitmap, int width, int height, int x1, int y1, int x2, int y2, BitmapPixel colour,
                  int mode);
int Draw_Marker(BitmapPixel *bitmap, int width, int height, int x, int y, BitmapPixel colour, int type, int size);
BitmapPixel Scale_Pixel(BitmapPixel pixel, double factor);
void Flip_Bitmap(BitmapPixel *bitmap, int width, int height, int mode);
BitmapPixel YUV_to_Bitmap(int y, int u, int v);

#endif // RASTRUM_RASTRUM_H
