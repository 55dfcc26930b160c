// The text of a GPano pose tag: ParsePoseValue takes exactly one finite
// decimal number with blanks around it, as a model written with a regular
// expression says, and the text written back for a value reads as that
// value to one decimal (a heading wrapped into [0, 360)).
#include "common/metadata.h"
#include "fuzz/fuzz_support.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

using namespace common::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    static const std::regex decimal("[ \t\r\n]*[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?[ \t\r\n]*");
    // A NUL ends the text as the tag's reader sees it.
    const std::string seen = text.substr(0, text.find('\0'));
    const bool model = std::regex_match(seen, decimal) && std::isfinite(std::strtod(seen.c_str(), nullptr));
    double value = 0;
    const bool parsed = ParsePoseValue(seen, value);
    fuzz::check(parsed == model, "a pose value is one finite decimal number and nothing else");
    if (!parsed)
        return 0;
    fuzz::check(value == std::strtod(seen.c_str(), nullptr), "the value is the number's");
    for (const bool heading : {true, false}) {
        const std::string written = PoseValueText(value, heading);
        double back = 0;
        fuzz::check(ParsePoseValue(written, back), "what is written back reads again");
        if (heading) {
            fuzz::check(back >= 0 && back < 360, "a heading is written in [0, 360)");
            const double wrapped = std::fmod(std::fmod(value, 360.0) + 360.0, 360.0);
            const double apart = std::fabs(back - wrapped);
            fuzz::check(apart <= 0.05 + 1e-9 || std::fabs(apart - 360) <= 0.05 + 1e-9,
                        "a heading is written to one decimal of its direction");
        } else {
            fuzz::check(std::fabs(back - value) <= 0.05 + std::fabs(value) * 1e-15,
                        "a value is written to one decimal");
        }
    }
    return 0;
}
