// What the output of eqrotate needs beyond the resampling: its format from
// the name, the levelling rotations from the camera's pose, and the alpha of
// the formats that keep it.
#include "eqrotate/eqrotate.h"
#include "common/parallel.h"

#include <algorithm>
#include <cstdint>

namespace eqrotate {

int FormatOfExtension(const std::string &name)
{
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot))
        return -1;
    std::string ext = name.substr(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    if (ext == "jpg" || ext == "jpeg")
        return OUTPUT_JPEG;
    if (ext == "png")
        return OUTPUT_PNG;
    if (ext == "tif" || ext == "tiff")
        return OUTPUT_TIFF;
    if (ext == "tga")
        return OUTPUT_TGA;
    return -1;
}

void AppendLevelling(std::vector<Rotation> &rotations, const CameraPose &pose, int mode)
{
    // The pose turns the camera from the level frame: heading about the up
    // axis, then pitch, then roll about the camera's own axis. The list maps
    // output directions to input directions, so it undoes them in that
    // order: heading first, roll last. A pitch of p (the centre p degrees
    // above the horizon) puts the horizon p degrees below the centre, which a
    // tilt of +p brings back; a roll of r is undone by a roll of -r.
    if (mode == POSE_NORTH && pose.has_heading)
        rotations.push_back(Rotation{ROTATION_PAN, -pose.heading * DEG_TO_RAD, 0, 0});
    rotations.push_back(Rotation{ROTATION_TILT, (pose.has_pitch ? pose.pitch : 0) * DEG_TO_RAD, 0, 0});
    rotations.push_back(Rotation{ROTATION_ROLL, -(pose.has_roll ? pose.roll : 0) * DEG_TO_RAD, 0, 0});
}

void SetCoverageAlpha(const Params &params, BitmapPixel *outimage, int outwidth, int outheight)
{
    if (ChooseProjection(params) == VIEW_EQUIRECT) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(outwidth) * static_cast<std::size_t>(outheight); k++)
            outimage[k].alpha = 255;
        return;
    }
    // The same sub-sample grid and inside test as Resample. Whether a
    // position lies inside depends on the projection alone, not on the
    // rotations, so their arithmetic is left out. Rows are independent.
    const InverseProjection inverse = InverseProjectionOf(ChooseProjection(params));
    const int n = EffectiveAntialias(params);
    const std::int64_t samples = static_cast<std::int64_t>(n) * n;
    auto rows = [&](int, int first, int last) {
        for (int j = first; j < last; j++) {
            for (int i = 0; i < outwidth; i++) {
                std::int64_t inside = 0;
                for (int p = 0; p < n; p++) {
                    const double x = 2 * (i + SubsampleFraction(params.kernel, p, n)) / outwidth - 1;
                    for (int q = 0; q < n; q++) {
                        const double y = 2 * (j + SubsampleFraction(params.kernel, q, n)) / outheight - 1;
                        double lon, lat;
                        inside += inverse(x, y, lon, lat);
                    }
                }
                BitmapPixel &pixel = outimage[static_cast<std::size_t>(j) * outwidth + i];
                pixel.alpha = static_cast<unsigned char>(inside * 255 / samples);
                // The kernels' rims are straight colours already.
                if (params.kernel == SPHERE_KERNEL_NEAREST && inside > 0 && inside < samples) {
                    unsigned char *channels[3] = {&pixel.red, &pixel.green, &pixel.blue};
                    for (unsigned char *c : channels)
                        *c = static_cast<unsigned char>(
                            std::min<std::int64_t>(255, (*c * samples + inside / 2) / inside));
                }
            }
        }
    };
    common::parallel::for_chunks(outheight, common::parallel::thread_count(params.threads), rows);
}

} // namespace eqrotate
