// Metadata through Exiv2. Exiv2 reports failures by exceptions: every call
// into it is inside one of the try blocks here, so that none leaves this file.
#include "common/metadata.h"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace rastrum::metadata {

struct Record {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    std::vector<unsigned char> icc; // the profile's bytes; empty when none
};

void RecordDeleter::operator()(Record *record) const
{
    delete record;
}

namespace {

// Exiv2 needs its XMP toolkit set up once; its warnings about odd but
// readable files are not ours to print.
void exiv2_setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
        Exiv2::XmpParser::initialize();
    });
}

const char *const POSE_KEYS[3] = {"Xmp.GPano.PoseHeadingDegrees", "Xmp.GPano.PosePitchDegrees",
                                  "Xmp.GPano.PoseRollDegrees"};

void erase_key(Exiv2::XmpData &xmp, const char *key)
{
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end())
        xmp.erase(it);
}

// A tag's text as a finite number; false when absent or not a number.
bool read_degrees(const Exiv2::XmpData &xmp, const char *key, double &value)
{
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end())
        return false;
    const std::string text = it->toString();
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

std::string degrees_text(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

} // namespace

Metadata Empty()
{
    return Metadata(new Record);
}

Metadata Read(const std::string &path, std::string &error)
{
    try {
        exiv2_setup();
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Metadata record = Empty();
        record->exif = image->exifData();
        record->xmp = image->xmpData();
        record->iptc = image->iptcData();
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf *icc = image->iccProfile();
            record->icc.assign(icc->pData_, icc->pData_ + icc->size_);
        }
        return record;
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return nullptr;
}

Metadata ColourProfileOnly(const Record &record)
{
    Metadata profile = Empty();
    profile->icc = record.icc;
    return profile;
}

bool HasColourProfile(const Record &record)
{
    return !record.icc.empty();
}

Pose GetPose(const Record &record)
{
    Pose pose;
    try {
        pose.has_heading = read_degrees(record.xmp, POSE_KEYS[0], pose.heading);
        pose.has_pitch = read_degrees(record.xmp, POSE_KEYS[1], pose.pitch);
        pose.has_roll = read_degrees(record.xmp, POSE_KEYS[2], pose.roll);
    } catch (...) {
        return Pose{};
    }
    return pose;
}

void SetPose(Record &record, const Pose &pose)
{
    const bool has[3] = {pose.has_heading, pose.has_pitch, pose.has_roll};
    const double value[3] = {pose.heading, pose.pitch, pose.roll};
    try {
        for (int k = 0; k < 3; k++) {
            if (has[k])
                record.xmp[POSE_KEYS[k]] = degrees_text(value[k]);
            else
                erase_key(record.xmp, POSE_KEYS[k]);
        }
    } catch (...) {
        // Only a key Exiv2 does not know can fail; all of them are known.
    }
}

void MarkEquirectangular(Record &record, int width, int height)
{
    try {
        Exiv2::XmpData &xmp = record.xmp;
        xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
        xmp["Xmp.GPano.UsePanoramaViewer"] = "True";
        xmp["Xmp.GPano.FullPanoWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.FullPanoHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaLeftPixels"] = "0";
        xmp["Xmp.GPano.CroppedAreaTopPixels"] = "0";
    } catch (...) {
    }
}

void MarkEquirectangularPart(Record &record, int fullwidth, int fullheight, int cropwidth, int cropheight, int left,
                             int top)
{
    MarkEquirectangular(record, fullwidth, fullheight);
    try {
        Exiv2::XmpData &xmp = record.xmp;
        xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = std::to_string(cropwidth);
        xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = std::to_string(cropheight);
        xmp["Xmp.GPano.CroppedAreaLeftPixels"] = std::to_string(left);
        xmp["Xmp.GPano.CroppedAreaTopPixels"] = std::to_string(top);
    } catch (...) {
    }
}

Crop GetCrop(const Record &record)
{
    static const char *const KEYS[6] = {
        "Xmp.GPano.FullPanoWidthPixels",         "Xmp.GPano.FullPanoHeightPixels",
        "Xmp.GPano.CroppedAreaImageWidthPixels", "Xmp.GPano.CroppedAreaImageHeightPixels",
        "Xmp.GPano.CroppedAreaLeftPixels",       "Xmp.GPano.CroppedAreaTopPixels"};
    Crop crop;
    double *const values[6] = {&crop.full_width, &crop.full_height, &crop.width, &crop.height, &crop.left, &crop.top};
    try {
        for (int k = 0; k < 6; k++)
            if (!read_degrees(record.xmp, KEYS[k], *values[k]))
                return Crop{};
    } catch (...) {
        return Crop{};
    }
    crop.has_crop = true;
    return crop;
}

void RemovePanorama(Record &record)
{
    try {
        for (auto it = record.xmp.begin(); it != record.xmp.end();) {
            if (it->groupName() == "GPano")
                it = record.xmp.erase(it);
            else
                ++it;
        }
    } catch (...) {
    }
}

bool Write(const Record &record, const std::string &path, std::string &error)
{
    try {
        exiv2_setup();
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata(); // the file's own size and structure
        Exiv2::ExifData exif = record.exif;
        Exiv2::ExifThumb(exif).erase();
        const long width = static_cast<long>(image->pixelWidth());
        const long height = static_cast<long>(image->pixelHeight());
        const struct {
            const char *key;
            long value;
        } sizes[] = {{"Exif.Photo.PixelXDimension", width}, {"Exif.Photo.PixelYDimension", height}};
        for (const auto &s : sizes) {
            const auto it = exif.findKey(Exiv2::ExifKey(s.key));
            if (it != exif.end() && width > 0 && height > 0)
                it->setValue(std::to_string(s.value));
        }
        image->setExifData(exif);
        image->setXmpData(record.xmp);
        image->setIptcData(record.iptc);
        if (!record.icc.empty()) {
            Exiv2::DataBuf icc(record.icc.data(), static_cast<long>(record.icc.size()));
            image->setIccProfile(icc);
        } else
            image->clearIccProfile();
        image->writeMetadata();
        return true;
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return false;
}

} // namespace rastrum::metadata
