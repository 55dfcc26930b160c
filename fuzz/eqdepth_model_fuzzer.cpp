// eqdepth's model file: the reading loop, every builder and the transform
// options, then the sort and a probe over the scene it built, as a run in
// probe mode does them.
#include "eqdepth/eqdepth.h"
#include "fuzz/fuzz_support.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

using namespace eqdepth;

namespace {

// Whether some number in the text, read from any of its characters on as
// the model reader's conversions read it, is infinite or not a number
// ("inf", "nan", "1e400", "0x1p9999").
bool holds_non_finite_number(const std::string &text)
{
    for (std::size_t k = 0; k < text.size(); k++) {
        char *end = nullptr;
        const double value = std::strtod(text.c_str() + k, &end);
        if (end != text.c_str() + k && !std::isfinite(value))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    eqdepth::State state;
    InitParams(state);
    fuzz::File file = fuzz::open_memory(data, size);
    // Only a scene that cannot grow fails, and no input of this size comes
    // near, a mesh line whose file cannot be read, or a number that is not
    // finite (refused with its line).
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fuzz::check(ReadModel(state, file.get()) == DEPTH_OK || text.find("mesh") != std::string::npos ||
                    holds_non_finite_number(text),
                "ReadModel reads a model of a few kilobytes");
    SortScene(state);
    ProbeScene(state, 0.5, 0.25);
    return 0;
}
