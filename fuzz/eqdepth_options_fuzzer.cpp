// eqdepth's option scan. Input: the arguments after the program name,
// separated by NUL bytes.
#include "eqdepth/eqdepth.h"
#include "fuzz/fuzz_support.h"

#include <climits>

using namespace eqdepth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Arguments arguments(data, size);
    eqdepth::State state;
    InitParams(state);
    ProbeRequest probe;
    // A refused command line ends the run here; the limits below are checked only on accepted
    // options.
    if (ParseOptions(state, arguments.argc(), arguments.argv(), &probe) != DEPTH_OK)
        return 0;
    // Squared in 64 bits so the test itself cannot overflow: 46340 passes (2147395600), 46341
    // fails (2147488281).
    fuzz::check(state.params.antialias >= 1 && std::int64_t{state.params.antialias} * state.params.antialias <= INT_MAX,
                "the antialias level is at least 1 and its square, the divisor of a pixel's sums, fits an int");
    // Together these keep the height even: 8 x 4 passes, 6 x 3 fails on its width.
    fuzz::check(static_cast<std::int64_t>(state.params.height) * 2 == state.params.width && state.params.width % 4 == 0,
                "the image is a multiple of 4 wide and half as high");
    return 0;
}
