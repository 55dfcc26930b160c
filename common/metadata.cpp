// Metadata through Exiv2. Exiv2 reports failures by exceptions: every call
// into it is inside one of the try blocks here, so that none leaves this file.
// Exiv2 reads and writes files only in memory here: its own rewrite of a
// file does not report a write that fails (a full disk left a file cut
// short behind a success), so the file's bytes are read and written back by
// the code below, which checks every step.
#include "common/metadata.h"

#include "common/owned.h"

#include <exiv2/exiv2.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common::metadata {

// The header only declares this type, so code outside this source handles a record solely through
// the functions below. Read fills the members with copies, so a record stays valid after the image
// it came from is closed.
struct Record {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    std::vector<unsigned char> icc; // the profile's bytes; empty when none
};

// Defined here because deleting needs the complete Record, which users of the header do not see.
void RecordDeleter::operator()(Record *record) const
{
    delete record;
}

namespace {

// Exiv2's own log: its errors are about metadata it skipped or could not
// parse, on runs that go on, so they are the programs' warnings, each text
// printed once in a run however often Exiv2 repeats it. Its warnings about
// odd but readable files are not ours to print.
void exiv2_log(int, const char *message)
{
    static std::mutex lock;
    static std::set<std::string> printed;
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::lock_guard<std::mutex> hold(lock);
    if (printed.size() < 1000 && printed.insert(text).second)
        std::fprintf(stderr, "Warning: metadata: %s\n", text.c_str());
}

// Exiv2 needs its XMP toolkit and its log set up once.
void exiv2_setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
        Exiv2::LogMsg::setHandler(exiv2_log);
        Exiv2::XmpParser::initialize();
    });
}

// The order heading, pitch, roll is relied on by index in GetPose and in the arrays of SetPose.
const char *const POSE_KEYS[3] = {"Xmp.GPano.PoseHeadingDegrees", "Xmp.GPano.PosePitchDegrees",
                                  "Xmp.GPano.PoseRollDegrees"};

// An absent key is left alone, since erasing end() would be undefined. Exceptions pass to the
// caller's try block.
void erase_key(Exiv2::XmpData &xmp, const char *key)
{
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end())
        xmp.erase(it);
}

// Text that is one decimal number and nothing else (blanks around it
// allowed), finite; false otherwise.
bool parse_degrees(const std::string &text, double &value)
{
    const char *start = text.c_str();
    while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r')
        start++;
    // strtod would also take hexadecimal numbers, "inf" and "nan".
    if (!(*start == '+' || *start == '-' || *start == '.' || (*start >= '0' && *start <= '9')))
        return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(start, &end);
    if (end == start)
        return false;
    for (const char *p = start; p < end; p++)
        if (*p == 'x' || *p == 'X')
            return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    if (*end != '\0' || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// A tag's text as a finite number; false when absent, and with a warning
// when it holds anything else ("5abc", "7.5.5", "nan").
bool read_degrees(const Exiv2::XmpData &xmp, const char *key, double &value)
{
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end())
        return false;
    const std::string text = it->toString();
    if (parse_degrees(text, value))
        return true;
    std::fprintf(stderr, "Warning: %s \"%s\" is not a number; the tag is not used\n", key, text.c_str());
    return false;
}

// An angle into [low, low + 360). fmod is exact, so a heading that is
// already in range is written unchanged.
double wrap_degrees(double v, double low)
{
    double r = std::fmod(v - low, 360.0);
    if (r < 0)
        r += 360.0;
    if (r >= 360.0)
        r = 0;
    return r + low;
}

// One decimal, as the tags have always been written; the buffer holds any
// finite double.
std::string degrees_text(double v)
{
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.1f", std::isfinite(v) ? v : 0.0);
    return buffer;
}

// JPEG holds its XMP packet in one APP1 segment: 65535 bytes less the
// length field (2) and the XMP name ("http://ns.adobe.com/xap/1.0/" and a
// zero, 29). Its ICC profile is cut into at most 255 APP2 segments, of
// which Exiv2 fills 65496 bytes each.
constexpr std::size_t JPEG_XMP_MAX = 65535 - 2 - 29;
constexpr std::size_t JPEG_ICC_MAX = 255 * (65536 - 40) - 1;

// The size of the packet Exiv2 writes for xmp into a JPEG file.
std::size_t jpeg_xmp_size(const Exiv2::XmpData &xmp)
{
    std::string packet;
    if (xmp.empty())
        return 0;
    if (Exiv2::XmpParser::encode(packet, xmp,
                                 Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitAllFormatting) != 0)
        return 0;
    return packet.size();
}

// The XMP that goes into the file. A packet too large for a JPEG segment
// (edited photographs carry 100 KB of editing history) keeps only its GPano
// tags, which make the picture a panorama, or nothing when even those do
// not fit, with a warning; the rest of the metadata is written all the
// same.
Exiv2::XmpData fitted_xmp(const Exiv2::XmpData &xmp, bool jpeg, const std::string &path)
{
    if (!jpeg)
        return xmp;
    const std::size_t size = jpeg_xmp_size(xmp);
    if (size <= JPEG_XMP_MAX)
        return xmp;
    Exiv2::XmpData panorama;
    for (const auto &datum : xmp)
        if (datum.groupName() == "GPano")
            panorama.add(datum);
    const bool kept = jpeg_xmp_size(panorama) <= JPEG_XMP_MAX;
    std::fprintf(stderr,
                 "Warning: the XMP metadata (%zu bytes) does not fit the %zu bytes of a JPEG segment: %s written to "
                 "\"%s\"\n",
                 size, JPEG_XMP_MAX, kept ? "only its GPano tags are" : "it is not", path.c_str());
    return kept ? panorama : Exiv2::XmpData();
}

// An image file's bytes in memory under the file's name, so that what Exiv2
// says of it names the file rather than "MemIo".
class NamedMemIo : public Exiv2::MemIo {
public:
    NamedMemIo(const Exiv2::byte *data, long size, std::string name) : Exiv2::MemIo(data, size), name_(std::move(name))
    {}
    std::string path() const override { return name_; }

private:
    std::string name_;
};

// Reads the whole file at path into bytes. 0, or the system's reason of the
// open or read that failed.
int read_whole(const std::string &path, std::vector<Exiv2::byte> &bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    bytes.assign(sized ? static_cast<std::size_t>(st.st_size) + 1 : 65536, 0);
    std::size_t used = 0;
    int error = 0;
    for (;;) {
        if (used == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(used);
    return error;
}

// Replaces the bytes of the file at path by size bytes of data: truncated,
// written, synced (a regular file) and closed, each step checked. 0, or the
// system's reason of the first step that failed; the file may then be cut
// short.
int rewrite_whole(const std::string &path, const Exiv2::byte *data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    std::size_t done = 0;
    while (done < size && error == 0) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = EIO; // no progress and no reason: not to be retried forever
    }
    struct stat st {};
    if (error == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

// Sets the record into the image Exiv2 holds, as Write describes.
void set_record(Exiv2::Image &image, const Record &record, const std::string &named)
{
    image.readMetadata(); // the file's own size and structure
    Exiv2::ExifData exif = record.exif;
    Exiv2::ExifThumb(exif).erase();
    const long width = static_cast<long>(image.pixelWidth());
    const long height = static_cast<long>(image.pixelHeight());
    const struct {
        const char *key;
        long value;
    } sizes[] = {{"Exif.Photo.PixelXDimension", width}, {"Exif.Photo.PixelYDimension", height}};
    for (const auto &s : sizes) {
        const auto it = exif.findKey(Exiv2::ExifKey(s.key));
        if (it != exif.end() && width > 0 && height > 0)
            it->setValue(std::to_string(s.value));
    }
    const bool jpeg = image.imageType() == Exiv2::ImageType::jpeg;
    image.setExifData(exif);
    image.setXmpData(fitted_xmp(record.xmp, jpeg, named));
    image.setIptcData(record.iptc);
    if (jpeg && record.icc.size() > JPEG_ICC_MAX) {
        std::fprintf(stderr,
                     "Warning: the ICC profile (%zu bytes) does not fit the %zu bytes a JPEG file holds: it is "
                     "not written to \"%s\"\n",
                     record.icc.size(), JPEG_ICC_MAX, named.c_str());
        image.clearIccProfile();
    } else if (!record.icc.empty()) {
        Exiv2::DataBuf icc(record.icc.data(), static_cast<long>(record.icc.size()));
        image.setIccProfile(icc);
    } else
        image.clearIccProfile();
}

// Write's work: io_error is the system's reason when reading or writing
// the file failed, 0 otherwise.
bool write_record(const Record &record, const std::string &path, const std::string &named, std::string &error,
                  int &io_error)
{
    io_error = 0;
    try {
        // Exiv2 reads from these bytes and may change them in place (a TIFF
        // file whose directories keep their places): they outlive the image.
        std::vector<Exiv2::byte> bytes;
        io_error = read_whole(path, bytes);
        if (io_error != 0) {
            error = std::strerror(io_error);
            return false;
        }
        exiv2_setup();
        // Exiv2 takes its input as an owning pointer of its own.
        Exiv2::BasicIo::AutoPtr memory(new NamedMemIo(bytes.data(), static_cast<long>(bytes.size()), named));
        auto image = Exiv2::ImageFactory::open(memory);
        if (image.get() == nullptr) // what opening the file by name says
            throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType, named);
        set_record(*image, record, named);
        image->writeMetadata();
        Exiv2::BasicIo &written = image->io();
        io_error = rewrite_whole(path, written.mmap(), written.size());
        if (io_error != 0) {
            error = std::strerror(io_error);
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return false;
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
            // The buffer belongs to image, which is destroyed on return, so the bytes are copied.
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

bool ParsePoseValue(const std::string &text, double &value)
{
    return parse_degrees(text, value);
}

std::string PoseValueText(double value, bool heading)
{
    // The heading is a compass direction, in [0, 360); pitch and roll are
    // written as they are.
    if (!heading)
        return degrees_text(value);
    const std::string text = degrees_text(wrap_degrees(value, 0));
    // A heading just below 360 rounds to "360.0", which is north.
    return text == "360.0" ? "0.0" : text;
}

Pose GetPose(const Record &record)
{
    Pose pose;
    try {
        pose.has_heading = read_degrees(record.xmp, POSE_KEYS[0], pose.heading);
        pose.has_pitch = read_degrees(record.xmp, POSE_KEYS[1], pose.pitch);
        pose.has_roll = read_degrees(record.xmp, POSE_KEYS[2], pose.roll);
    } catch (...) {
        // A fresh Pose, so that tags read before the exception are not returned as half a pose.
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
                record.xmp[POSE_KEYS[k]] = PoseValueText(value[k], k == 0);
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
        // The cropped area equals the full size at offset 0, 0, which says that no part of the
        // sphere is missing.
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
            // erase invalidates the iterator and returns the next one, so only the other branch
            // advances.
            if (it->groupName() == "GPano")
                it = record.xmp.erase(it);
            else
                ++it;
        }
    } catch (...) {
    }
}

bool Write(const Record &record, const std::string &path, std::string &error, const std::string &shown, int *io_error)
{
    int reason = 0;
    const bool ok = write_record(record, path, shown.empty() ? path : shown, error, reason);
    if (io_error != nullptr)
        *io_error = reason;
    return ok;
}

bool Write(const Record &record, OutputFile &file, std::string &error)
{
    int reason = 0;
    if (write_record(record, file.work_path(), file.path(), error, reason))
        return true;
    if (reason != 0) {
        error.clear();
        file.fail(reason);
    }
    return false;
}

} // namespace common::metadata
