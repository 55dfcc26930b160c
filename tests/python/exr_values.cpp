// exr_values FILE [CHANNEL...]: prints the width and height of an OpenEXR
// file's data window and the number of channels read on one line, then the
// channels (default: "Z") as raw 32-bit floats, row 0 the top, the
// channels of a pixel together in the order named. The Python tests read
// eqdepth's metric depth and normals with it (OpenEXR's own reader), to
// compare with rastrum.render_depth.
#include <ImfArray.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: exr_values FILE [CHANNEL...]\n", stderr);
        return 2;
    }
    std::vector<std::string> channels(argv + 2, argv + argc);
    if (channels.empty())
        channels.push_back("Z");
    try {
        Imf::InputFile file(argv[1]);
        const Imath::Box2i box = file.header().dataWindow();
        const int w = box.max.x - box.min.x + 1;
        const int h = box.max.y - box.min.y + 1;
        const std::size_t n = channels.size();
        std::vector<float> values(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * n);
        Imf::FrameBuffer frame;
        const std::size_t pixel = sizeof(float) * n;
        for (std::size_t c = 0; c < n; c++) {
            char *origin = reinterpret_cast<char *>(values.data() + c) -
                           (static_cast<std::ptrdiff_t>(box.min.x) + static_cast<std::ptrdiff_t>(box.min.y) * w) *
                               static_cast<std::ptrdiff_t>(pixel);
            frame.insert(channels[c].c_str(),
                         Imf::Slice(Imf::FLOAT, origin, pixel, pixel * static_cast<std::size_t>(w)));
        }
        file.setFrameBuffer(frame);
        file.readPixels(box.min.y, box.max.y);
        std::printf("%d %d %zu\n", w, h, n);
        std::fwrite(values.data(), sizeof(float), values.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exr_values: %s\n", e.what());
        return 1;
    }
}
