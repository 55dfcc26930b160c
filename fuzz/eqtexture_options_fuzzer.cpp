// eqtexture's option scan and limits. Input: the arguments after the
// program name, separated by NUL bytes.
#include "eqtexture/eqtexture.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Arguments arguments(data, size);
    Init();
    if (!ParseOptions(arguments.argc(), arguments.argv()))
        return 0;
    fuzz::check(params.sphericalname.size() <= MAX_IMAGE_NAME, "the image name fits its buffer");
    CheckParams();
    fuzz::check(params.antialias >= 1 && params.maxdimension >= 64 && params.maxdimension <= 8192,
                "the limits hold after CheckParams");
    return 0;
}
