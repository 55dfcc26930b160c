// exr_values FILE: prints the width and height of an OpenEXR file's data
// window on one line, then its channel "Z" as raw 32-bit floats, row 0 the
// top. The Python tests read eqdepth's metric depth with it (OpenEXR's own
// reader), to compare with rastrum.render_depth.
#include <ImfArray.h>
#include <ImfHeader.h>
#include <ImfFrameBuffer.h>
#include <ImfInputFile.h>

#include <cstdio>
#include <exception>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: exr_values FILE\n", stderr);
        return 2;
    }
    try {
        Imf::InputFile file(argv[1]);
        const Imath::Box2i box = file.header().dataWindow();
        const int w = box.max.x - box.min.x + 1;
        const int h = box.max.y - box.min.y + 1;
        std::vector<float> values(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        Imf::FrameBuffer frame;
        char *origin = reinterpret_cast<char *>(values.data()) -
                       (static_cast<std::ptrdiff_t>(box.min.x) + static_cast<std::ptrdiff_t>(box.min.y) * w) *
                           static_cast<std::ptrdiff_t>(sizeof(float));
        frame.insert("Z", Imf::Slice(Imf::FLOAT, origin, sizeof(float), sizeof(float) * static_cast<std::size_t>(w)));
        file.setFrameBuffer(frame);
        file.readPixels(box.min.y, box.max.y);
        std::printf("%d %d\n", w, h);
        std::fwrite(values.data(), sizeof(float), values.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exr_values: %s\n", e.what());
        return 1;
    }
}
