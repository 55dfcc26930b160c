// The three programs' cores linked into one binary. Each keeps its names in
// its own namespace and its state in records the caller owns, so nothing
// collides at link time and every run works on its own state beside the
// others: a test, a benchmark or a fuzz harness may hold several at once.
#include "eqdepth/eqdepth.h"
#include "eqrotate/eqrotate.h"
#include "eqtexture/eqtexture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A mutable argument vector, as main receives it.
struct Arguments {
    explicit Arguments(std::vector<std::string> words) : words_(std::move(words))
    {
        for (std::string &w : words_)
            pointers_.push_back(&w[0]);
    }
    int argc() const { return static_cast<int>(pointers_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

} // namespace

TEST(AllCores, EachProgramRunsOnItsOwnStateInOneBinary)
{
    eqrotate::Params rotate;
    eqrotate::Init(rotate);
    Arguments rotate_args({"eqrotate", "-w", "402", "-z", "90", "pano.jpg"});
    ASSERT_EQ(eqrotate::ParseOptions(rotate, rotate_args.argc(), rotate_args.argv()), eqrotate::EQROTATE_OK);
    EXPECT_EQ(rotate.outwidth, 400);
    ASSERT_EQ(rotate.rotations.size(), 1u);
    EXPECT_EQ(rotate.inputname, "pano.jpg");

    eqdepth::State depth;
    eqdepth::InitParams(depth);
    Arguments depth_args({"eqdepth", "-w", "1002", "-f", "room", "room.model"});
    eqdepth::ProbeRequest probe;
    ASSERT_EQ(eqdepth::ParseOptions(depth, depth_args.argc(), depth_args.argv(), &probe), eqdepth::DEPTH_OK);
    EXPECT_EQ(depth.params.width, 1000);
    EXPECT_EQ(depth.outname, "room");
    char cuboid[] = "cuboid -ty 5";
    ASSERT_TRUE(eqdepth::CreateCuboid(depth, cuboid));
    EXPECT_EQ(depth.triangle_count(), 12);

    eqtexture::State texture;
    eqtexture::Init(texture);
    Arguments texture_args({"eqtexture", "-w", "512", "-s", "room.jpg", "walls.txt"});
    ASSERT_EQ(eqtexture::ParseOptions(texture, texture_args.argc(), texture_args.argv()), eqtexture::RESULT_OK);
    EXPECT_EQ(texture.params.maxdimension, 512);
    EXPECT_EQ(texture.params.sphericalname, "room.jpg");

    // A second run of a program starts from its own defaults, whatever the
    // first holds.
    eqdepth::State other;
    eqdepth::InitParams(other);
    EXPECT_EQ(other.triangle_count(), 0);
    EXPECT_TRUE(other.outname.empty());
    EXPECT_EQ(other.params.width, 2048);
    EXPECT_EQ(depth.triangle_count(), 12);
}
