// TJPEGImage against libjpeg's own RGB decode, on images encoded here and on the board photograph.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "graphics.h"
#include "jpeg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of encoder settings. Rows are filled by position, as in Encoding{"Baseline420", 40, 30,
// false, 2, 2, false}, so a change in the order of the fields has to be made in the rows too.
struct Encoding {
    const char* name;
    int width, height;
    bool progressive;
    int hSample, vSample; // of the luma component; chroma stays 1 x 1
    bool gray;
};

// A small picture with gradients and fine detail in every channel, so that chroma subsampling
// and the colour conversion have something to get wrong.
Bytes Encode(const Encoding& e)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // Starting from a null buffer and a zero size makes jpeg_mem_dest allocate the output itself;
    // it then belongs to this function, which has to free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(e.width);
    c.image_height = static_cast<JDIMENSION>(e.height);
    c.input_components = e.gray ? 1 : 3;
    c.in_color_space = e.gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // This must follow jpeg_set_defaults, which fills comp_info with its own factors and would
    // overwrite these. A gray picture has one component, so the loop over entries 1 and 2 must not
    // run for it.
    if (!e.gray) {
        c.comp_info[0].h_samp_factor = e.hSample;
        c.comp_info[0].v_samp_factor = e.vSample;
        for (int i = 1; i < 3; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    // The scan script is built for the components as they are set up, so it comes after
    // jpeg_set_defaults and before jpeg_start_compress.
    if (e.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(e.width * c.input_components));
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            // With x below the width, r stays under 255: at width 37 the last column gives 36 *
            // 255 / 37 = 248. The mask wraps b, so it jumps between neighbours: at y = 3, x = 2
            // gives 222 + 26 = 248, while x = 3 gives 333 + 39 = 372, which becomes 116.
            const int r = x * 255 / e.width, g = y * 255 / e.height, b = (x * y * 37 + x * 13) & 255;
            if (e.gray) {
                row[static_cast<std::size_t>(x)] = static_cast<unsigned char>((r + b) / 2);
            } else {
                row[static_cast<std::size_t>(3 * x)] = static_cast<unsigned char>(r);
                row[static_cast<std::size_t>(3 * x + 1)] = static_cast<unsigned char>(g);
                row[static_cast<std::size_t>(3 * x + 2)] = static_cast<unsigned char>(b);
            }
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&c, &pointer, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // buffer and size have their final values after jpeg_finish_compress, and
    // jpeg_destroy_compress does not release the buffer, so the bytes are copied out before the
    // free.
    Bytes data(buffer, buffer + size);
    std::free(buffer);
    return data;
}

struct Reference {
    int width = 0, height = 0;
    Bytes rgb;
};

// libjpeg's own decode of good data, red, green, blue per pixel.
Reference DecodeRgb(const Bytes& data)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // libjpeg's standard handler ends the process on a fatal error, so broken streams must not be
    // passed to this function.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    // jpeg_read_header picks a default output space, so this has to come after it and before
    // jpeg_start_decompress. A gray file is expanded to three equal channels, which keeps the
    // buffer at 3 bytes per pixel.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Reference ref;
    ref.width = static_cast<int>(d.output_width);
    ref.height = static_cast<int>(d.output_height);
    ref.rgb.resize(static_cast<std::size_t>(ref.width) * ref.height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = ref.rgb.data() + static_cast<std::size_t>(d.output_scanline) * ref.width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return ref;
}

// Every pixel equal to libjpeg's decode, in blue, green, red order, with the fourth byte 0xFF
// (what a 32-bit RGB image expects).
void ExpectSamePixels(const TBitmap& bitmap, const Reference& ref)
{
    // A wrong size returns here, before the loops could read outside either picture. ASSERT leaves
    // just this function, so the calling test goes on.
    ASSERT_EQ(bitmap.Width(), ref.width);
    ASSERT_EQ(bitmap.Height(), ref.height);
    int mismatches = 0;
    for (int y = 0; y < ref.height; ++y) {
        const std::uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < ref.width; ++x) {
            const std::uint8_t* want = &ref.rgb[(static_cast<std::size_t>(y) * ref.width + x) * 3];
            const std::uint8_t* got = row + 4 * x;
            // The reference has 3 bytes per pixel and the bitmap 4, with red and blue swapped:
            // got[0] is blue and is compared with want[2].
            if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0] || got[3] != 0xFF) {
                // Mismatches are all counted, but just the first five are named, so a wholly wrong
                // picture does not flood the log.
                if (++mismatches <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

class JpegDecode : public testing::TestWithParam<Encoding> {};

TEST_P(JpegDecode, MatchesLibjpegPixelForPixel)
{
    const Bytes data = Encode(GetParam());
    TJPEGImage jpeg;
    int changes = 0;
    // The handler is set before the load, so a load that notifies twice, or not at all, fails the
    // count.
    jpeg.OnChange = [&](TObject*) { ++changes; };
    jpeg.LoadFromBytes(data);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(jpeg.Width(), GetParam().width);
    EXPECT_EQ(jpeg.Height(), GetParam().height);
    ExpectSamePixels(jpeg.Bitmap(), DecodeRgb(data));
}

// The sizes leave partly filled blocks at the right and bottom edges: 4:2:2 works in units of 16 x
// 8 pixels, and 33 x 17 is one pixel more than two units each way. The names become part of the
// test names, so they must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Encodings, JpegDecode,
                         testing::Values(Encoding{"Progressive444", 37, 23, true, 1, 1, false},
                                         Encoding{"Baseline420", 40, 30, false, 2, 2, false},
                                         Encoding{"Progressive422", 33, 17, true, 2, 1, false},
                                         Encoding{"ProgressiveGray", 21, 19, true, 1, 1, true},
                                         Encoding{"OnePixel", 1, 1, false, 1, 1, false}),
                         [](const testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

TEST(JpegBoard, DecodesTheBoardPhotograph)
{
    const std::string path = SETUP_SOURCE_DIR "/resources/board.jpg";
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives empty data, which skips the test.
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.empty())
        GTEST_SKIP() << path << " is not there yet";
    TJPEGImage jpeg;
    jpeg.LoadFromBytes(data);
    ExpectSamePixels(jpeg.Bitmap(), DecodeRgb(data));
}

Bytes Progressive()
{
    return Encode({"", 37, 23, true, 1, 1, false});
}

TEST(JpegBroken, RaisesAndKeepsThePreviousPicture)
{
    const Bytes good = Progressive();
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes noise(500);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    Bytes garbledHeader = good;
    garbledHeader.resize(40);
    // The last two bytes of a JPEG stream are its end marker, FF D9, so the final case still has
    // its complete picture data and must be refused all the same.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"random bytes", noise},
        {"start of image only", {0xFF, 0xD8}},
        {"cut inside the headers", garbledHeader},
        {"cut in the middle", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"end marker missing", Bytes(good.begin(), good.end() - 2)},
    };
    // The good picture is loaded before the handler is set, so the count below covers the broken
    // loads alone and must stay at 0.
    TJPEGImage jpeg;
    jpeg.LoadFromBytes(good);
    int changes = 0;
    jpeg.OnChange = [&](TObject*) { ++changes; };
    for (const auto& [name, data] : cases) {
        try {
            jpeg.LoadFromBytes(data);
            ADD_FAILURE() << name << ": no exception";
        } catch (const Exception& e) {
            // rfind with position 0 tests for a prefix; the next check asks for some text after
            // that prefix.
            EXPECT_EQ(e.Message().rfind("JPEG error: ", 0), 0u) << name << ": " << e.Message();
            EXPECT_GT(e.Message().size(), std::string("JPEG error: ").size()) << name;
        }
    }
    EXPECT_EQ(changes, 0);
    ExpectSamePixels(jpeg.Bitmap(), DecodeRgb(good));
}

// However the stream is cut, the result is an exception, never a partly invented picture.
TEST(JpegBroken, EveryTruncationRaises)
{
    for (const Encoding& e : {Encoding{"", 37, 23, true, 1, 1, false}, Encoding{"", 40, 30, false, 2, 2, false}}) {
        const Bytes good = Encode(e);
        // The cut runs from 0, the empty stream, to one byte short of the whole, with a new image
        // for each length.
        for (std::size_t cut = 0; cut < good.size(); ++cut) {
            TJPEGImage jpeg;
            EXPECT_THROW(jpeg.LoadFromBytes(Bytes(good.begin(), good.begin() + static_cast<long>(cut))), Exception)
                << "cut at " << cut << " of " << good.size();
        }
    }
}

// A decode started ahead gives the load of the same bytes the same pixels, or the same error,
// and is not taken by a load of other bytes.
TEST(JpegAhead, TakenOnlyByTheSameBytesWithTheirPixelsOrError)
{
    const Bytes board = Encode({"", 37, 23, true, 1, 1, false});
    const Bytes other = Encode({"", 40, 30, false, 2, 2, false});

    DecodeJpegAhead(board);
    TJPEGImage first;
    first.LoadFromBytes(other); // not the bytes decoded ahead: decoded here
    ExpectSamePixels(first.Bitmap(), DecodeRgb(other));
    TJPEGImage second;
    int changes = 0;
    second.OnChange = [&](TObject*) { ++changes; };
    second.LoadFromBytes(board);
    EXPECT_EQ(changes, 1);
    ExpectSamePixels(second.Bitmap(), DecodeRgb(board));

    // The half stream is decoded ahead outside the try block: its error has to wait for the load
    // that takes the result. That load must leave both the change count and the earlier picture as
    // they were.
    const Bytes cut(board.begin(), board.begin() + static_cast<long>(board.size() / 2));
    DecodeJpegAhead(cut);
    try {
        second.LoadFromBytes(cut);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message().rfind("JPEG error: ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(changes, 1);
    ExpectSamePixels(second.Bitmap(), DecodeRgb(board));

    // A second call replaces the first; each result is taken once.
    DecodeJpegAhead(other);
    DecodeJpegAhead(board);
    TJPEGImage third;
    third.LoadFromBytes(board);
    third.LoadFromBytes(board);
    ExpectSamePixels(third.Bitmap(), DecodeRgb(board));
}

TEST(JpegPicture, RegisteredClassCopiesAndDrawsExactly)
{
    InitJpegUnit();
    InitJpegUnit(); // a second start registers nothing new
    const Bytes data = Progressive();
    TPicture picture;
    // The lower-case name must find the class that calls itself TJPEGImage, so the lookup ignores
    // case.
    picture.LoadFromBytes("tjpegimage", data);
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_EQ(picture.Graphic()->ClassName(), "TJPEGImage");

    TPicture copy;
    copy.Assign(&picture);
    auto* copied = dynamic_cast<TJPEGImage*>(copy.Graphic());
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(copied, picture.Graphic());
    // Both the graphic and its bitmap must be separate objects; otherwise clearing the copy at the
    // end would reach into the original.
    ASSERT_NE(&copied->Bitmap(), &dynamic_cast<TJPEGImage*>(picture.Graphic())->Bitmap());
    const Reference ref = DecodeRgb(data);
    ExpectSamePixels(copied->Bitmap(), ref);

    // Drawn at its own size the picture is an exact copy.
    TBitmap target;
    // The target gets the picture's exact size, so Draw has nothing to scale or clip and the
    // pixels can be compared one by one, fourth byte included.
    target.SetSize(copied->Width(), copied->Height());
    target.Canvas()->Draw(0, 0, copied);
    ExpectSamePixels(target, ref);

    copied->Assign(nullptr);
    EXPECT_TRUE(copied->Empty());
}

} // namespace
