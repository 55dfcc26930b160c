// Owning handles the programs use for the library's bitmaps and for open
// files, so that every way out of a function releases them. Not part of the
// library.
#ifndef RASTRUM_OWNED_H
#define RASTRUM_OWNED_H

#include "rastrum/rastrum.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

// What an output file says when it fails, each printed as TEXT "NAME" and
// a line feed; with_reason adds ": " and the system's reason to the first.
struct OutputMessages {
    const char *cannot_create;
    bool with_reason;
    const char *cannot_write;
};

// One output file: created (or replaced) at construction, written through
// get(), then flushed, checked and closed by finish(), so that a full disk
// or a failed close is never taken for success. Each failure is reported
// once, naming the file, with the program's own messages.
class OutputFile {
public:
    OutputFile(std::string path, const OutputMessages &messages, const char *mode = "wb")
        : path_(std::move(path)), messages_(messages), file_(std::fopen(path_.c_str(), mode))
    {
        if (file_ != nullptr)
            return;
        if (messages_.with_reason)
            std::fprintf(stderr, "%s \"%s\": %s\n", messages_.cannot_create, path_.c_str(), std::strerror(errno));
        else
            std::fprintf(stderr, "%s \"%s\"\n", messages_.cannot_create, path_.c_str());
    }
    // A file that finish() was not called on is closed without a report:
    // the run is already failing for another reason.
    ~OutputFile()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *get() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    const std::string &path() const { return path_; }
    // Flushes and closes. True when the file was created, everything written
    // reached it, and written (the writer's own verdict) is true; otherwise
    // reports the file (unless its creation was already reported) and
    // returns false.
    bool finish(bool written = true)
    {
        if (file_ == nullptr)
            return false;
        const bool ok = close_checked(file_) && written;
        file_ = nullptr;
        if (!ok)
            std::fprintf(stderr, "%s \"%s\"\n", messages_.cannot_write, path_.c_str());
        return ok;
    }

private:
    std::string path_;
    OutputMessages messages_;
    FILE *file_;
};

} // namespace rastrum

#endif
