// eqtexture's data file (which takes a file name: the input is written to a
// scratch file), then the limits, the sizing of every polygon's texture and,
// where the texture is small, its rendering from a small stand-in for the
// photograph: everything a run does with the file's numbers short of
// writing files.
#include "eqtexture/eqtexture.h"
#include "fuzz/fuzz_support.h"

using namespace eqtexture;

namespace {

// Sub-samples one run may render; more is left out to keep runs fast.
constexpr std::int64_t MAX_SAMPLES = std::int64_t{1} << 16;

OwnedBitmap stand_in(int width, int height)
{
    OwnedBitmap bitmap(Create_Bitmap(width, height));
    for (int k = 0; k < width * height; k++)
        bitmap.get()[k] = BitmapPixel{static_cast<unsigned char>(k * 7), static_cast<unsigned char>(k * 13),
                                      static_cast<unsigned char>(k), 255};
    return bitmap;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static fuzz::ScratchFile scratch;
    State state;
    Init(state);
    if (ReadData(state, scratch.hold(data, size)) != RESULT_OK)
        return 0;
    for (const Polygon &polygon : state.polys) {
        const std::string base = OutputName(polygon.name);
        fuzz::check(!base.empty() && base.find('/') == std::string::npos && base != "..",
                    "no output name leaves the working folder");
    }
    CheckParams(state);
    fuzz::check(state.params.antialias >= 1 && state.params.maxdimension >= 64 && state.params.maxdimension <= 8192,
                "the limits hold after CheckParams");

    state.sph_w = 16;
    state.sph_h = 8;
    state.spherical = stand_in(state.sph_w, state.sph_h);
    if (state.params.verbose)
        state.debug_image = stand_in(state.sph_w, state.sph_h);
    const double largest = FindMaxDimension(state);
    for (const Polygon &polygon : state.polys) {
        for (const Triangle &t : polygon.triangles)
            for (int index : t)
                fuzz::check(index >= 0 && static_cast<std::size_t>(index) < polygon.vertices.size(),
                            "every triangle index names a vertex");
        TextureLayout layout;
        if (SizeTexture(state, largest, polygon, &layout) != RESULT_OK)
            continue;
        fuzz::check(layout.width >= 64 || layout.height >= 64, "a texture is enlarged until a side reaches 64");
        fuzz::check(layout.width > 0 && layout.height > 0 && layout.width <= MAX_TEXTURE_SIDE &&
                        layout.height <= MAX_TEXTURE_SIDE &&
                        static_cast<std::int64_t>(layout.width) * layout.height <= MAX_TEXTURE_PIXELS,
                    "a texture's size is within the limits");
        fuzz::check(layout.frame.size() == polygon.vertices.size(), "one frame point a vertex");
        const std::int64_t pixels = static_cast<std::int64_t>(layout.width) * layout.height;
        const std::int64_t aa = state.params.antialias;
        if (pixels > MAX_SAMPLES || aa > 256 || pixels * aa * aa > MAX_SAMPLES)
            continue;
        auto texture = fuzz::allocate<BitmapPixel>(pixels);
        RenderTexture(state, polygon, layout, texture.get());
    }
    return 0;
}
