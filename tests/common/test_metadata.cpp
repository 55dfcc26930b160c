// The metadata writer: tags written into JPEG, PNG and TIFF files come back
// with the pixels unchanged and the file's permissions kept, and every
// failure is reported with its reason (the system's for a read or write
// that fails, Exiv2's naming the file otherwise), never taken for success.
#include "common/metadata.h"
#include "common/owned.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace testsupport;
namespace metadata = common::metadata;
namespace fs = std::filesystem;

namespace {

constexpr int W = 48, H = 24;

// An image file of the pattern, written by the library.
void write_image(const std::string &path, const std::string &ext)
{
    const Bitmap pattern = make_pattern(W, H, 3);
    if (ext == "tif") {
        ASSERT_EQ(TIFF_Write_RGB(path.c_str(), pattern.get(), W, H, 0), 1);
        return;
    }
    File f = open_file(path, "wb");
    if (ext == "jpg")
        JPEG_Write(f.get(), pattern.get(), W, H, 90);
    else
        ASSERT_EQ(PNG_Write(f.get(), pattern.get(), W, H, 0), PNG_RESULT_OK);
}

// The pixels of an image file, decoded by the library.
std::string pixels(const std::string &path, const std::string &ext)
{
    const Bitmap bitmap = make_bitmap(W, H);
    int ok = 0;
    if (ext == "tif") {
        ok = TIFF_Read_Sized(path.c_str(), bitmap.get(), W, H) == 1;
    } else {
        File f = open_file(path, "rb");
        ok = ext == "jpg" ? JPEG_Read_Sized(f.get(), bitmap.get(), W, H) == JPEG_READ_OK
                          : PNG_Read_Sized(f.get(), bitmap.get(), W, H) == PNG_RESULT_OK;
    }
    EXPECT_TRUE(ok) << path;
    return std::string(reinterpret_cast<const char *>(bitmap.get()), sizeof(BitmapPixel) * W * H);
}

metadata::Metadata panorama_tags()
{
    metadata::Metadata record = metadata::Empty();
    metadata::MarkEquirectangular(*record, W, H);
    metadata::Pose pose;
    pose.has_heading = pose.has_pitch = true;
    pose.heading = 10.5;
    pose.pitch = -3;
    metadata::SetPose(*record, pose);
    return record;
}

// Writes to files beyond `bytes` fail with EFBIG (SIGXFSZ ignored) for the
// life of the object: a disk that fills up, for this process alone.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

} // namespace

TEST(MetadataWrite, TagsComeBackPixelsAndPermissionsStay)
{
    TempDir dir;
    for (const std::string ext : {"jpg", "png", "tif"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file("pano." + ext);
        write_image(path, ext);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const std::string before = pixels(path, ext);
        std::string error;
        int io_error = -1;
        ASSERT_TRUE(metadata::Write(*panorama_tags(), path, error, "", &io_error)) << error;
        EXPECT_EQ(io_error, 0);

        const metadata::Metadata back = metadata::Read(path, error);
        ASSERT_TRUE(back) << error;
        const metadata::Pose pose = metadata::GetPose(*back);
        EXPECT_TRUE(pose.has_heading && pose.has_pitch && !pose.has_roll);
        EXPECT_EQ(pose.heading, 10.5);
        EXPECT_EQ(pose.pitch, -3);
        const metadata::Crop crop = metadata::GetCrop(*back);
        EXPECT_TRUE(crop.has_crop);
        EXPECT_EQ(crop.full_width, W);
        EXPECT_EQ(crop.height, H);
        EXPECT_EQ(pixels(path, ext), before);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// A file that is not there or is a folder gives the system's reason; one
// Exiv2 cannot read gives Exiv2's, naming the file as shown, and is left as
// it was.
TEST(MetadataWrite, FailuresSayWhy)
{
    TempDir dir;
    fs::create_directory(dir.file("folder.jpg"));
    const std::string notes = "These are notes, not a picture: " + std::string(200, '.') + "\n";
    write_file(dir.file("notes.jpg"), notes);
    const struct {
        std::string name;
        int io_error;
    } cases[] = {{"missing.jpg", ENOENT}, {"folder.jpg", EISDIR}, {"notes.jpg", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        int io_error = -1;
        EXPECT_FALSE(metadata::Write(*panorama_tags(), dir.file(c.name), error, "shown.jpg", &io_error));
        EXPECT_EQ(io_error, c.io_error);
        if (c.io_error != 0) {
            EXPECT_EQ(error, std::strerror(c.io_error));
        } else {
            EXPECT_EQ(error, "shown.jpg: The file contains data of an unknown image type");
        }
    }
    EXPECT_EQ(read_file(dir.file("notes.jpg")), notes);
}

// A write that fails part way (here: beyond the size a file may have, as on
// a disk that fills up) is a failure with the system's reason. Through an
// output file it is reported in the output's own words, and the file under
// the final name keeps its bytes.
TEST(MetadataWrite, AFailedWriteIsReportedNotTakenForSuccess)
{
    TempDir dir;
    write_image(dir.file("bare.jpg"), "jpg");
    const std::size_t bare = read_file(dir.file("bare.jpg")).size();
    const common::OutputMessages messages = {"Failed to create output image", false, "Failed to write output image"};
    const std::string out = dir.file("out.jpg");
    write_file(out, "old bytes");
    {
        common::OutputFile file(out, messages);
        ASSERT_TRUE(file.is_open());
        const Bitmap pattern = make_pattern(W, H, 3);
        JPEG_Write(file.get(), pattern.get(), W, H, 90);
        ASSERT_TRUE(file.close_stream());
        const FileSizeLimit limit(bare + 100); // the tags need more
        ASSERT_TRUE(limit.ok());
        std::string error = "unchanged";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(metadata::Write(*panorama_tags(), file, error));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to write output image \"" + out + "\": " + std::strerror(EFBIG) + "\n");
        EXPECT_EQ(error, "");
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(read_file(out), "old bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2); // bare.jpg, out.jpg

    // By name: the reason in error and io_error.
    std::string error;
    int io_error = 0;
    {
        const FileSizeLimit limit(bare + 100);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(metadata::Write(*panorama_tags(), dir.file("bare.jpg"), error, "", &io_error));
    }
    EXPECT_EQ(io_error, EFBIG);
    EXPECT_EQ(error, std::strerror(EFBIG));
}
