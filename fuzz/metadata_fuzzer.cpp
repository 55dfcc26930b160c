// The metadata the programs carry from input to output, through Exiv2: the
// input is an image file (Exiv2 tells JPEG, PNG and TIFF by their content);
// its metadata is read, its pose read and written back, the panorama tags
// set, and the record written into a small picture of each format the
// programs write, then read back from it: the pose must come back as
// written, or, where the XMP could not fit, not at all.
#include "common/metadata.h"
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

#include <cmath>
#include <string>
#include <vector>

using namespace common::metadata;

namespace {

// A 4 x 2 picture in each format, as the programs write them.
struct Pictures {
    std::vector<std::string> bytes;
    Pictures()
    {
        std::vector<BitmapPixel> pixels(8, BitmapPixel{10, 20, 30, 255});
        fuzz::ScratchFile scratch;
        const std::string name = scratch.hold(nullptr, 0);
        const auto contents = [&] {
            fuzz::File f(std::fopen(name.c_str(), "rb"));
            std::string text;
            char buffer[4096];
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;)
                text.append(buffer, got);
            return text;
        };
        {
            fuzz::File f(std::fopen(name.c_str(), "wb"));
            JPEG_Write(f.get(), pixels.data(), 4, 2, 100);
        }
        bytes.push_back(contents());
        {
            fuzz::File f(std::fopen(name.c_str(), "wb"));
            PNG_Write(f.get(), pixels.data(), 4, 2, 0);
        }
        bytes.push_back(contents());
        TIFF_Write_RGB(name.c_str(), pixels.data(), 4, 2, 0);
        bytes.push_back(contents());
    }
};

// The value a pose tag holds once written and read back.
bool same_value(bool had, double value, bool heading, bool has, double read)
{
    if (!had)
        return !has;
    double expected = 0;
    return has && ParsePoseValue(PoseValueText(value, heading), expected) && expected == read;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static fuzz::ScratchFile input;
    static fuzz::ScratchFile output;
    static const Pictures pictures;
    std::string error;
    Metadata record = Read(input.hold(data, size), error);
    if (!record) {
        fuzz::check(!error.empty(), "a file that cannot be read says why");
        return 0;
    }
    const Pose pose = GetPose(*record);
    fuzz::check((!pose.has_heading || std::isfinite(pose.heading)) && (!pose.has_pitch || std::isfinite(pose.pitch)) &&
                    (!pose.has_roll || std::isfinite(pose.roll)),
                "pose values are finite");
    SetPose(*record, pose);
    MarkEquirectangular(*record, 4, 2);
    const Metadata profile = ColourProfileOnly(*record);
    fuzz::check(HasColourProfile(*profile) == HasColourProfile(*record), "the colour profile is kept alone");

    for (const std::string &picture : pictures.bytes) {
        const char *name = output.hold(reinterpret_cast<const std::uint8_t *>(picture.data()), picture.size());
        if (!Write(*record, name, error)) {
            fuzz::check(!error.empty(), "a failed write says why");
            continue;
        }
        const Metadata back = Read(name, error);
        fuzz::check(back != nullptr, "a file written with metadata is read again");
        const Pose again = GetPose(*back);
        // A JPEG whose XMP cannot fit keeps the GPano tags, or none at all.
        const bool dropped = !again.has_heading && !again.has_pitch && !again.has_roll;
        fuzz::check(dropped || (same_value(pose.has_heading, pose.heading, true, again.has_heading, again.heading) &&
                                same_value(pose.has_pitch, pose.pitch, false, again.has_pitch, again.pitch) &&
                                same_value(pose.has_roll, pose.roll, false, again.has_roll, again.roll)),
                    "the pose comes back as written");
        fuzz::check(!again.has_heading || (again.heading >= 0 && again.heading < 360), "a heading is in [0, 360)");
    }
    return 0;
}
