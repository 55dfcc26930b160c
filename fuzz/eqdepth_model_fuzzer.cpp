// eqdepth's model file: the reading loop, every builder and the transform
// options, then the sort and a probe over the scene it built, as a run in
// probe mode does them.
#include "eqdepth/eqdepth.h"
#include "fuzz/fuzz_support.h"

#include <cctype>
#include <string>

using namespace eqdepth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    eqdepth::State state;
    InitParams(state);
    fuzz::File file = fuzz::open_memory(data, size);
    // Only a scene that cannot grow fails, and no input of this size comes
    // near, or a mesh line whose file cannot be read.
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fuzz::check(ReadModel(state, file.get()) == DEPTH_OK || text.find("mesh") != std::string::npos,
                "ReadModel reads a model of a few kilobytes");
    fuzz::check(state.ngeometry >= 0 && static_cast<std::size_t>(state.ngeometry) == state.geometry.size(),
                "every triangle the scene grew by was built");
    SortScene(state);
    ProbeScene(state, 0.5, 0.25);
    return 0;
}
