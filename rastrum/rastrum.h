/*
 * rastrum: a small image library for equirectangular panoramas.
 *
 * A bitmap is a bare block of width x height BitmapPixel values, row-major,
 * with row 0 the BOTTOM row of the picture. Width and height never travel
 * with the pixels: every call takes them beside the pointer. Readers store
 * the first (top) scanline of a file in row height - 1; writers that emit
 * rows top-first start from row height - 1.
 *
 * Streams are opened and closed by the caller (binary mode); only the TIFF
 * adapter takes file names, because libtiff opens its files itself.
 *
 * Result conventions differ by family and are part of each interface; the
 * enums below name the documented numbers.
 */
#ifndef RASTRUM_RASTRUM_H
#define RASTRUM_RASTRUM_H

#include <cstdint>
#include <cstdio>

/* ------------------------------------------------------------------------
 * Bitmap model
 * ---------------------------------------------------------------------- */

/* One pixel: red, green, blue, alpha in this order in memory. */
struct BitmapPixel {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
    unsigned char alpha; /* 255 is opaque */
};
static_assert(sizeof(BitmapPixel) == 4, "BitmapPixel must be 4 bytes");

/* New, uncleared storage for width x height pixels; null when the size is
 * zero, negative, holds 2^31 pixels or more, or the allocation fails. */
BitmapPixel *Create_Bitmap(int width, int height);
/* Releases a bitmap from Create_Bitmap; null is accepted. */
void Destroy_Bitmap(BitmapPixel *bitmap);
/* 1 when all four bytes are equal, else 0. */
int Same_BitmapPixel(BitmapPixel a, BitmapPixel b);
/* Sets every pixel to colour; nothing when width < 1 or height < 1. */
void Erase_Bitmap(BitmapPixel *bitmap, int width, int height, BitmapPixel colour);
/* Stores colour at (x, y) and returns 1 when inside; 0 and no change otherwise. */
int Draw_Pixel(BitmapPixel *bitmap, int width, int height, int x, int y, BitmapPixel colour);
/* The pixel at (x, y), or opaque black (0, 0, 0, 255) outside the bitmap. */
BitmapPixel Get_Pixel(const BitmapPixel *bitmap, int width, int height, int x, int y);

/* ------------------------------------------------------------------------
 * Resampling
 * ---------------------------------------------------------------------- */

/* The cubic B-spline kernel R(x). */
double BiCubicR(double x);
/* Scales src (srcwidth x srcheight) into dst (dstwidth x dstheight). */
void BiCubicScale(const BitmapPixel *src, int srcwidth, int srcheight,
                  BitmapPixel *dst, int dstwidth, int dstheight);
/* Gaussian-weighted scaling; sigma in source pixels, 0 gives nearest neighbour. */
void GaussianScale(const BitmapPixel *src, int srcwidth, int srcheight,
                   BitmapPixel *dst, int dstwidth, int dstheight, double sigma);

/* ------------------------------------------------------------------------
 * Vector and rotation helpers (angles in radians)
 * ---------------------------------------------------------------------- */

struct Vector3 {
    double x;
    double y;
    double z;
};

Vector3 CrossProduct(Vector3 p1, Vector3 p2);
double DotProduct(Vector3 p1, Vector3 p2);
Vector3 VectorAdd(Vector3 p1, Vector3 p2);
double Modulus(Vector3 p);
/* Unit length in place; a zero (or not-a-number) length gives (0, 0, 0). */
void Normalise(Vector3 *p);
/* (x, y cos t + z sin t, z cos t - y sin t): clockwise about +x. */
Vector3 RotateX(Vector3 p, double theta);
/* (x cos t + z sin t, y, z cos t - x sin t): counter-clockwise about +y. */
Vector3 RotateY(Vector3 p, double theta);
/* (x cos t + y sin t, y cos t - x sin t, z): clockwise about +z. */
Vector3 RotateZ(Vector3 p, double theta);

/* ------------------------------------------------------------------------
 * Image writer: the library's own layouts, chosen by a format code.
 * The code's magnitude selects the layout; a code above 0 writes bitmap row 0
 * first, a code of 0 or below writes row height - 1 first.
 * ---------------------------------------------------------------------- */

void Write_Bitmap(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int format);
void WriteTGACompressedRow(FILE *fptr, const BitmapPixel *row, int width, int bytes);
void BM_WriteHexString(FILE *fptr, const char *hex);
void BM_WriteLongInt(FILE *fptr, unsigned char *buffer, std::int32_t value);

/* ------------------------------------------------------------------------
 * TGA reader
 * ---------------------------------------------------------------------- */

int IsTGA(const char *name);
void TGA_Info(FILE *fptr, int *width, int *height, int *depth);
int TGA_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
void TGA_MergeBytes(BitmapPixel *pixel, const unsigned char *bytes, int n);

/* ------------------------------------------------------------------------
 * PPM (16-bit), BMP and RAW (16-bit) formats
 * ---------------------------------------------------------------------- */

/* One pixel of a 16-bit image: red, green, blue. */
struct BitmapPixel16 {
    std::uint16_t red;
    std::uint16_t green;
    std::uint16_t blue;
};
static_assert(sizeof(BitmapPixel16) == 6, "BitmapPixel16 must be 6 bytes");

int IsPPM(const char *name);
int PPM_Info(FILE *fptr, int *width, int *height, int *maximum);
int PPM_Read(FILE *fptr, BitmapPixel16 *image, int *width, int *height, int *maximum);
int PPM_Write(FILE *fptr, const BitmapPixel16 *image, int width, int height, int maximum);
int BMP_Info(FILE *fptr, int *width, int *height, int *bits);
int BMP_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
int IsRAW(const char *name);
int RAW_Read(FILE *fptr, BitmapPixel16 *image, int width, int height, int swap);
int RAW_Write(FILE *fptr, const BitmapPixel16 *image, int width, int height);
int Read_UShort(FILE *fptr, unsigned char *buffer, int swap);
int Write_UShort(FILE *fptr, std::uint16_t value, int swap);
int Read_UInt(FILE *fptr, unsigned char *buffer, int swap);

/* ------------------------------------------------------------------------
 * JPEG adapter (libjpeg). Fatal codec errors end the process with the
 * codec's own message.
 * ---------------------------------------------------------------------- */

enum JpegReadResult {
    JPEG_READ_OK = 0,
    JPEG_READ_NOT_RGB = 1,   /* not a three-component image */
    JPEG_READ_NO_MEMORY = 2, /* no memory for the row buffer */
};

int IsJPEG(const char *name);
/* Always 1; decodes the whole image, reports its size and rewinds. */
int JPEG_Info(FILE *fptr, int *width, int *height, int *depth);
int JPEG_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
/* Always 1. Quality above 0 writes the picture upright, 0 or below upside down. */
int JPEG_Write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int quality);

/* ------------------------------------------------------------------------
 * PNG adapter (libpng): 0 success, 1 failure.
 * ---------------------------------------------------------------------- */

enum PngResult {
    PNG_RESULT_OK = 0,
    PNG_RESULT_FAILED = 1, /* codec objects not created, or a codec error */
};

int IsPNG(const char *name);
int PNG_Info(FILE *fptr, int *width, int *height, int *depth);
int PNG_Read(FILE *fptr, BitmapPixel *bitmap, int *width, int *height);
int PNG_Write(FILE *fptr, const BitmapPixel *bitmap, int width, int height, int flip);

/* ------------------------------------------------------------------------
 * TIFF adapter (libtiff): 1 success, 0 failure. Takes file names.
 * ---------------------------------------------------------------------- */

int IsTIFF(const char *name);
int TIFF_Info(const char *name, int *width, int *height, int *depth, int *bits);
int TIFF_Read(const char *name, BitmapPixel *bitmap);
int TIFF_Write(const char *name, const BitmapPixel *bitmap, int width, int height);
/* samples: width x height pixels of three 16-bit values, row 0 at the bottom. */
int TIFF_Write16(const char *name, const BitmapPixel16 *samples, int width, int height);

/* ------------------------------------------------------------------------
 * Drawing and pixel transforms
 * ---------------------------------------------------------------------- */

void Draw_Line(BitmapPixel *bitmap, int width, int height, int x1, int y1, int x2, int y2,
               BitmapPixel colour);
void Draw_ModLine(BitmapPixel *bitmap, int width, int height, int x1, int y1, int x2, int y2,
                  BitmapPixel colour, int mode);
int Draw_Marker(BitmapPixel *bitmap, int width, int height, int x, int y, BitmapPixel colour,
                int type, int size);
BitmapPixel Scale_Pixel(BitmapPixel pixel, double factor);
void Flip_Bitmap(BitmapPixel *bitmap, int width, int height, int mode);
BitmapPixel YUV_to_Bitmap(int y, int u, int v);

#endif /* RASTRUM_RASTRUM_H */
