// Owning handles the programs use for the library's bitmaps and for open
// files, so that every way out of a function releases them. Not part of the
// library.
#ifndef RASTRUM_OWNED_H
#define RASTRUM_OWNED_H

#include "rastrum/rastrum.h"

#include <cstdio>
#include <memory>

namespace rastrum {

struct BitmapDestroyer {
    void operator()(BitmapPixel *bitmap) const { Destroy_Bitmap(bitmap); }
};
// A bitmap from Create_Bitmap.
using OwnedBitmap = std::unique_ptr<BitmapPixel, BitmapDestroyer>;

struct FileCloser {
    void operator()(FILE *file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
// A stream from fopen, closed without a check: a stream whose writing must be
// checked is closed with close_checked.
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// Flushes and closes a written stream: true when everything written reached
// the file (no write error, and the flush and the close succeeded).
inline bool close_checked(FILE *file)
{
    const bool ok = std::fflush(file) == 0 && !std::ferror(file);
    return std::fclose(file) == 0 && ok;
}

} // namespace rastrum

#endif
