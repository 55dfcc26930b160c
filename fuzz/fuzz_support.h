// Shared by the fuzz harnesses: the input as a stream, the size cap, and the
// check that turns a broken invariant into a crash the fuzzer reports.
#ifndef RASTRUM_FUZZ_SUPPORT_H
#define RASTRUM_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fuzz {

// The most pixels a harness allocates: 65535 x 16, and never more than a few
// mebibytes a run. A declared size above it is not read at all: the readers
// trust their caller to have allocated what the size query reported.
constexpr std::int64_t max_pixels = std::int64_t{1} << 20;

// Pixels of a width x height image the harness will allocate: 0 for a
// zero or negative side, -1 when above the cap.
inline std::int64_t pixels_to_allocate(std::int64_t width, std::int64_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    if (width > max_pixels || height > max_pixels || width * height > max_pixels)
        return -1;
    return width * height;
}

struct Free {
    void operator()(void *p) const { std::free(p); }
};

// Uncleared storage for count values, as Create_Bitmap gives it (clearing a
// few mebibytes each run would cost more than most reads); null for 0.
template <typename T>
std::unique_ptr<T[], Free> allocate(std::int64_t count)
{
    if (count <= 0)
        return nullptr;
    std::unique_ptr<T[], Free> block(static_cast<T *>(std::malloc(static_cast<std::size_t>(count) * sizeof(T))));
    if (!block) {
        std::fprintf(stderr, "fuzz: out of memory\n");
        std::abort();
    }
    return block;
}

struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A read-only stream over the input bytes (seekable, with an end, like a
// file). An empty input gives an empty stream.
inline File open_memory(const std::uint8_t *data, std::size_t size)
{
    static char empty[1];
    void *bytes = size > 0 ? const_cast<std::uint8_t *>(data) : static_cast<void *>(empty);
    File file(fmemopen(bytes, size, "r"));
    if (!file) {
        std::perror("fuzz: fmemopen");
        std::abort();
    }
    return file;
}

// A broken invariant is a finding: report it and crash.
inline void check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace fuzz

#endif
