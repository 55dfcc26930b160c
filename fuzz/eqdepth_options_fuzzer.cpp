// eqdepth's option scan. Input: the arguments after the program name,
// separated by NUL bytes.
#include "eqdepth/eqdepth.h"
#include "fuzz/fuzz_support.h"

using namespace eqdepth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Arguments arguments(data, size);
    eqdepth::State state;
    InitParams(state);
    ProbeRequest probe;
    // A refused command line is a normal outcome and ends the run; the checks below bind only
    // accepted ones.
    if (ParseOptions(state, arguments.argc(), arguments.argv(), &probe) != DEPTH_OK)
        return 0;
    // The level is widened before it is squared: 65536 gives 4294967296, past a 32-bit int.
    fuzz::check(state.params.antialias >= 1 &&
                    state.params.antialias2 == std::int64_t{state.params.antialias} * state.params.antialias,
                "the antialias divisor is the square of a level of at least 1");
    // Doubled in 64 bits, so a huge height cannot overflow; width 2048 passes only with height
    // 1024.
    fuzz::check(static_cast<std::int64_t>(state.params.height) * 2 == state.params.width && state.params.width % 4 == 0,
                "the image is a multiple of 4 wide and half as high");
    return 0;
}
