/*
 * Exercises the flat pixel array behind a bitmap: allocation limits, row order, clipping, erasing
 * and comparison. The library calls take the width and height again with each call, so a test can
 * pass sizes smaller than the buffer or outside the legal range. The clipping and erasing tests
 * fill the buffer with a known colour first and then read the raw elements, which exposes a write
 * that landed in the wrong place.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <climits>

using testsupport::make_bitmap;

namespace {

bool same(BitmapPixel a, BitmapPixel b)
{
    return Same_BitmapPixel(a, b) == 1;
}

} // namespace

// Both sides need their own check, since the product alone misleads: INT_MIN times -1 is 2^31, a
// positive number. 65536 x 32768 gives the same 2^31, one more than INT_MAX.
TEST(Bitmap, CreateRefusesEmptyNegativeAndOverflowingSizes)
{
    struct Case {
        int w, h;
    } cases[] = {
        {0, 1},
        {1, 0},
        {-1, 5},
        {5, -1},
        {0, 0},
        {65536, 32768},     // exactly 2^31 pixels
        {INT_MAX, INT_MAX}, // product far beyond 32 bits
        {INT_MIN, -1},      // product of negatives that would look positive
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        BitmapPixel *bm = Create_Bitmap(c.w, c.h);
        EXPECT_EQ(bm, nullptr);
        Destroy_Bitmap(bm);
    }
    BitmapPixel *one = Create_Bitmap(1, 1);
    ASSERT_NE(one, nullptr);
    Destroy_Bitmap(one);
    Destroy_Bitmap(nullptr); // accepted, does nothing
}

TEST(Bitmap, RowZeroIsTheBottomAndIndicesAreRowMajor)
{
    auto bm = make_bitmap(3, 2);
    ASSERT_TRUE(bm);
    Erase_Bitmap(bm.get(), 3, 2, BitmapPixel{0, 0, 0, 0});
    // With width 3, pixel (2, 1) sits at 1 * 3 + 2 = 5.
    const BitmapPixel c{9, 8, 7, 6};
    EXPECT_EQ(Draw_Pixel(bm.get(), 3, 2, 2, 1, c), 1);
    EXPECT_TRUE(same(bm.get()[5], c)); // (2, 1) is the last element, top right
    EXPECT_EQ(Draw_Pixel(bm.get(), 3, 2, 0, 0, c), 1);
    EXPECT_TRUE(same(bm.get()[0], c)); // (0, 0) is the first, bottom left
    EXPECT_TRUE(same(Get_Pixel(bm.get(), 3, 2, 2, 1), c));
}

TEST(Bitmap, DrawAndGetClipAtEveryEdge)
{
    auto bm = make_bitmap(3, 2);
    const BitmapPixel fill{1, 2, 3, 4};
    Erase_Bitmap(bm.get(), 3, 2, fill);
    // Checking the index alone would not do: (3, 0) maps to 0 * 3 + 3 = 3, a valid element that
    // belongs to (0, 1).
    const int outside[][2] = {{3, 0}, {0, 2}, {-1, 0}, {0, -1}, {INT_MIN, INT_MIN}, {INT_MAX, 1}};
    for (const auto &p : outside) {
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        EXPECT_EQ(Draw_Pixel(bm.get(), 3, 2, p[0], p[1], BitmapPixel{9, 9, 9, 9}), 0);
        // A read outside gives opaque black, which differs from the fill.
        EXPECT_TRUE(same(Get_Pixel(bm.get(), 3, 2, p[0], p[1]), BitmapPixel{0, 0, 0, 255}));
    }
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(same(bm.get()[i], fill));
}

TEST(Bitmap, EraseTouchesNothingForEmptySizes)
{
    auto bm = make_bitmap(2, 2);
    const BitmapPixel fill{5, 5, 5, 5};
    Erase_Bitmap(bm.get(), 2, 2, fill);
    Erase_Bitmap(bm.get(), 0, 2, BitmapPixel{1, 1, 1, 1});
    Erase_Bitmap(bm.get(), 2, -3, BitmapPixel{1, 1, 1, 1});
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(same(bm.get()[i], fill));
    // The size passed in sets the extent, so a 1 x 1 erase of this 2 x 2 buffer changes element 0
    // alone.
    Erase_Bitmap(bm.get(), 1, 1, BitmapPixel{7, 7, 7, 7});
    EXPECT_TRUE(same(bm.get()[0], BitmapPixel{7, 7, 7, 7}));
    EXPECT_TRUE(same(bm.get()[1], fill));
}

TEST(Bitmap, PixelsDifferingOnlyInAlphaAreNotTheSame)
{
    EXPECT_EQ(Same_BitmapPixel(BitmapPixel{1, 2, 3, 4}, BitmapPixel{1, 2, 3, 5}), 0);
    EXPECT_EQ(Same_BitmapPixel(BitmapPixel{1, 2, 3, 4}, BitmapPixel{1, 2, 3, 4}), 1);
    EXPECT_EQ(Same_BitmapPixel(BitmapPixel{0, 2, 3, 4}, BitmapPixel{1, 2, 3, 4}), 0);
}
