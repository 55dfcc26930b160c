// eqdepth's option scan. Input: the arguments after the program name,
// separated by NUL bytes.
#include "eqdepth/eqdepth.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Arguments arguments(data, size);
    InitParams();
    ProbeRequest probe;
    if (ParseOptions(arguments.argc(), arguments.argv(), &probe) != DEPTH_OK)
        return 0;
    fuzz::check(params.antialias >= 1 && params.antialias2 == std::int64_t{params.antialias} * params.antialias,
                "the antialias divisor is the square of a level of at least 1");
    fuzz::check(static_cast<std::int64_t>(params.height) * 2 == params.width && params.width % 4 == 0,
                "the image is a multiple of 4 wide and half as high");
    return 0;
}
