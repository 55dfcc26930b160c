// What the output of eqrotate needs beyond the resampling: its format from
// the name and the levelling rotations from the camera's pose.
#include "eqrotate/eqrotate.h"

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

} // namespace eqrotate
