// exr_channels FILE CHANNEL...: prints the width and height of an OpenEXR
// file's data window on one line, then the named channels as 32-bit floats
// interleaved, row 0 the top (OpenEXR's own reader). bench/eqdepth_blender.sh
// reads eqdepth's depth and normal files and Cycles' multilayer EXR with it.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: exr_channels FILE CHANNEL...\n", stderr);
        return 2;
    }
    try {
        Imf::InputFile file(argv[1]);
        const Imath::Box2i box = file.header().dataWindow();
        const int w = box.max.x - box.min.x + 1;
        const int h = box.max.y - box.min.y + 1;
        const std::size_t n = static_cast<std::size_t>(argc - 2);
        std::vector<float> values(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * n);
        // The slices address pixel (min.x, min.y) at the vector's start.
        const std::ptrdiff_t origin = (static_cast<std::ptrdiff_t>(box.min.x) +
                                       static_cast<std::ptrdiff_t>(box.min.y) * w) *
                                      static_cast<std::ptrdiff_t>(n * sizeof(float));
        Imf::FrameBuffer frame;
        for (std::size_t c = 0; c < n; c++) {
            // A channel the file lacks would read as zeros.
            if (file.header().channels().findChannel(argv[2 + c]) == nullptr) {
                std::fprintf(stderr, "exr_channels: \"%s\" has no channel \"%s\"\n", argv[1], argv[2 + c]);
                return 1;
            }
            frame.insert(argv[2 + c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(values.data() + c) - origin,
                                                 n * sizeof(float), n * sizeof(float) * static_cast<std::size_t>(w)));
        }
        file.setFrameBuffer(frame);
        file.readPixels(box.min.y, box.max.y);
        std::printf("%d %d\n", w, h);
        std::fwrite(values.data(), sizeof(float), values.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exr_channels: %s\n", e.what());
        return 1;
    }
}
