// eqrotate's option scan, the output name, and the rotation list it builds
// carried through the resampling of a small stand-in panorama, as a run
// does with them. The line search is left out: its cost is fixed and large,
// and its only inputs are eight numbers. Input: the arguments after the
// program name, separated by NUL bytes.
#include "eqrotate/eqrotate.h"
#include "fuzz/fuzz_support.h"

#include <vector>

using namespace eqrotate;

namespace {

constexpr int in_width = 16, in_height = 8, out_width = 8, out_height = 4;
// Rotations applied in one run; more is left out to keep runs fast.
constexpr std::int64_t MAX_ROTATION_STEPS = std::int64_t{1} << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Arguments arguments(data, size);
    Params params;
    Init(params);
    if (ParseOptions(params, arguments.argc(), arguments.argv()) != EQROTATE_OK)
        return 0;
    fuzz::check(params.outwidth == -1 || (params.outwidth >= 4 && params.outwidth % 4 == 0),
                "the output width is unset or a multiple of 4 of at least 4");
    fuzz::check(params.outheight == -1 || params.outheight >= 4, "the output height is unset or at least 4");
    fuzz::check(params.antialias >= 1 && params.antialias <= MAX_ANTIALIAS, "the antialias level is within limits");
    fuzz::check(params.outfilename.size() <= MAX_NAME_LENGTH, "the output name fits its buffer");
    const OutputChoice out = ChooseOutput(params);
    fuzz::check(!out.name.empty(), "the output has a name");

    if (params.centrex >= 0 && params.centrey >= 0)
        CentreOnPixel(params, in_width, in_height);
    const std::int64_t aa = params.antialias;
    const std::int64_t steps =
        std::int64_t{out_width} * out_height * aa * aa * static_cast<std::int64_t>(params.rotations.size() + 1);
    if (steps > MAX_ROTATION_STEPS)
        return 0;
    SineCosine(params.rotations, 0);
    std::vector<BitmapPixel> in(in_width * in_height), output(out_width * out_height);
    for (std::size_t k = 0; k < in.size(); k++)
        in[k] = BitmapPixel{static_cast<unsigned char>(k * 5), static_cast<unsigned char>(k * 11), 0, 255};
    Resample(params, in.data(), in_width, in_height, output.data(), out_width, out_height);
    return 0;
}
