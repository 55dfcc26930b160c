// The metadata of an image file that the programs carry from their input to
// their output: EXIF, XMP (with the GPano tags that mark a panorama and hold
// the camera's pose), IPTC and the ICC colour profile. Not part of the
// library; the one source behind it is the only one that sees Exiv2.
#ifndef RASTRUM_METADATA_H
#define RASTRUM_METADATA_H

#include <memory>
#include <string>

namespace common {
class OutputFile;
}

namespace common::metadata {

// The metadata of one file, held in memory.
struct Record;
struct RecordDeleter {
    void operator()(Record *record) const;
};
using Metadata = std::unique_ptr<Record, RecordDeleter>;

// A record with nothing in it.
Metadata Empty();

// Reads the metadata of a JPEG, PNG or TIFF file. Null, with the reason in
// error, when the file cannot be read; the record of a file without any
// metadata is empty, not null.
Metadata Read(const std::string &path, std::string &error);

// A record holding only the ICC colour profile of record (none when it has
// none), for pictures cut out of an image: its colours need the profile, its
// other metadata describe the whole image.
Metadata ColourProfileOnly(const Record &record);
// True when the record holds an ICC colour profile.
bool HasColourProfile(const Record &record);

// The camera's pose in the GPano tags, in degrees; has_* false for a tag
// that is absent or not a number.
struct Pose {
    bool has_heading = false;
    bool has_pitch = false;
    bool has_roll = false;
    double heading = 0; // PoseHeadingDegrees: compass heading of the centre
    double pitch = 0;   // PosePitchDegrees: the centre's angle above the horizon
    double roll = 0;    // PoseRollDegrees
};
// A pose tag whose text is not one finite decimal number (blanks around it
// allowed: not "5abc", "7.5.5", "0x10", "nan" or "inf") is taken as absent,
// with a warning naming the tag.
Pose GetPose(const Record &record);
// The test GetPose applies to a tag's text: true, with the value, when the
// text is one finite decimal number.
bool ParsePoseValue(const std::string &text, double &value);
// The text SetPose writes for a value: one decimal, a heading (heading
// true) first wrapped into [0, 360).
std::string PoseValueText(double value, bool heading);
// Writes the pose tags that pose has (as PoseValueText) and removes the
// others.
void SetPose(Record &record, const Pose &pose);

// The GPano tags of a whole equirectangular panorama of width x height:
// ProjectionType, UsePanoramaViewer, the full and cropped sizes and the
// cropped area's offsets (0, 0). Other GPano tags are kept.
void MarkEquirectangular(Record &record, int width, int height);
// The GPano tags of a part of an equirectangular panorama: a picture of
// cropwidth x cropheight whose top-left corner lies at (left, top) in the
// whole panorama of fullwidth x fullheight.
void MarkEquirectangularPart(Record &record, int fullwidth, int fullheight, int cropwidth, int cropheight, int left,
                             int top);
// The cropped area of a panorama's GPano tags, in the tags' own pixels.
// has_crop is false when any of the six size and offset tags is absent or
// not a number.
struct Crop {
    bool has_crop = false;
    double full_width = 0, full_height = 0;
    double width = 0, height = 0;
    double left = 0, top = 0;
};
Crop GetCrop(const Record &record);
// Removes every GPano tag: the image is no equirectangular panorama.
void RemovePanorama(Record &record);

// Writes the record into an image file already written (JPEG, PNG or TIFF),
// replacing what metadata it has. The EXIF thumbnail is dropped (it shows
// the input) and the EXIF pixel dimensions, when present, take the file's
// size. The file is read whole, Exiv2 writes the new one in memory, and
// its bytes replace the file's, every write checked. False, with the reason
// in error, when that fails; io_error, when given, is then the system's
// reason (errno) of a read or write that failed, or 0 when Exiv2 refused
// the file. Warnings name the file as shown (the final name of an output
// written under a temporary one); empty: path itself. A failed write may
// leave the file cut short: it is the temporary file of an output that is
// then not committed.
bool Write(const Record &record, const std::string &path, std::string &error, const std::string &shown = "",
           int *io_error = nullptr);

// Writes the record into an output file whose image close_stream() has
// closed, before commit(): into work_path(), with messages naming path().
// A read or write that fails is reported by file.fail() in the program's
// own words with the system's reason ("Failed to write output image
// "NAME": No space left on device"), and error is left empty; when Exiv2
// refuses the file, error holds its reason for the caller to report. False
// in both cases, and the output is not committed.
bool Write(const Record &record, OutputFile &file, std::string &error);

} // namespace common::metadata

#endif
