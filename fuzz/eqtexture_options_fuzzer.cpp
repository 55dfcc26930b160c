// eqtexture's option scan and limits. Input: the arguments after the
// program name, separated by NUL bytes.
#include "eqtexture/eqtexture.h"
#include "fuzz/fuzz_support.h"

using namespace eqtexture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Arguments arguments(data, size);
    State state;
    Init(state);
    if (ParseOptions(state, arguments.argc(), arguments.argv()) != RESULT_OK)
        return 0;
    fuzz::check(state.params.sphericalname.size() <= MAX_IMAGE_NAME, "the image name fits its buffer");
    CheckParams(state);
    fuzz::check(state.params.antialias >= 1 && state.params.maxdimension >= 64 && state.params.maxdimension <= 8192,
                "the limits hold after CheckParams");
    return 0;
}
