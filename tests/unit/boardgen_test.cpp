// resources/board.jpg (the card photograph in the main window) and
// resources/setup.xpm (the application icon) are committed outputs of
// resources/boardgen; these tests guard the formats the program relies on.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// Checks the two committed pictures by reading them back from the source tree. For the photograph,
// decode runs libjpeg over the whole file and collects header facts, warnings and colour sums in a
// JpegFacts, which the first test compares with fixed values. The icon is read as text:
// quotedStrings gives its strings in order, and the second test takes them as one values line,
// then the colours, then the pixel rows. A missing file comes out of readFile as an empty vector,
// so the tests ask for content before they go on.
std::vector<unsigned char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the decoder reports about the photograph, plus a few colour samples.
struct JpegFacts {
    // Set to true as the very last step of decode, so the other facts are complete only when this
    // holds.
    bool decoded = false;
    char error[JMSG_LENGTH_MAX] = {};
    long warnings = 0;
    bool progressive = false;
    bool jfif = false;
    int jfifMajor = 0, jfifMinor = 0, densityUnit = 0, xDensity = 0, yDensity = 0;
    int width = 0, height = 0, components = 0, precision = 0;
    J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
    bool fullResolutionChroma = false;
    unsigned rowsRead = 0;
    double boardRgb[3] = {};  // mean over an empty stretch of the card
    double fingerRgb[3] = {}; // mean over the bus contacts
};

// pub has to stay the first member: libjpeg hands back a pointer to it, and onJpegError casts that
// to the whole ErrorManager.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return to the library. The
// jump goes back to the setjmp in decode, which then reports the message.
void onJpegError(j_common_ptr cinfo)
{
    auto* mgr = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(mgr->jump, 1);
}

// Adds up samples only; decode divides by the number of pixels afterwards. x1 is exclusive, and
// row must hold three samples per pixel.
void addMean(double* acc, const JSAMPLE* row, int x0, int x1)
{
    for (int x = x0; x < x1; ++x)
        for (int k = 0; k < 3; ++k)
            acc[k] += row[x * 3 + k];
}

// Only trivially destructible locals live between setjmp and longjmp here.
void decode(const unsigned char* data, unsigned long size, JpegFacts* f)
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    // jpeg_std_error fills in the default handlers and returns the address of pub, so only the
    // fatal one is replaced below.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onJpegError;
    jpeg_create_decompress(&cinfo);
    // Zero on the direct call; the branch is entered only when onJpegError jumps back here.
    if (setjmp(err.jump)) {
        (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), f->error);
        jpeg_destroy_decompress(&cinfo);
        f->decoded = false;
        return;
    }
    // The source reads straight from data without a copy, so the buffer must outlive the decoding.
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    f->progressive = cinfo.progressive_mode != 0;
    f->jfif = cinfo.saw_JFIF_marker != 0;
    f->jfifMajor = cinfo.JFIF_major_version;
    f->jfifMinor = cinfo.JFIF_minor_version;
    f->densityUnit = cinfo.density_unit;
    f->xDensity = cinfo.X_density;
    f->yDensity = cinfo.Y_density;
    f->width = static_cast<int>(cinfo.image_width);
    f->height = static_cast<int>(cinfo.image_height);
    f->components = cinfo.num_components;
    f->precision = cinfo.data_precision;
    f->colorSpace = cinfo.jpeg_color_space;
    // Full resolution means factors of 1 x 1 for every component. The common 2 x 2 luma with 1 x 1
    // chroma turns this false at the first component.
    f->fullResolutionChroma = true;
    for (int i = 0; i < cinfo.num_components; ++i)
        if (cinfo.comp_info[i].h_samp_factor != 1 || cinfo.comp_info[i].v_samp_factor != 1)
            f->fullResolutionChroma = false;

    // Has to stand between reading the header, which sets the default output colours, and the
    // start of decompression, which uses them.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int stride = static_cast<int>(cinfo.output_width) * cinfo.output_components;
    // One row from the image pool, which libjpeg frees itself; nothing here has to release it,
    // even after an error.
    JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                 static_cast<JDIMENSION>(stride), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before the read, which moves output_scanline on to the next row.
        unsigned y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, rows, 1);
        ++f->rowsRead;
        // Keeps the sampled columns, up to 479, inside the row. A narrower picture leaves both
        // sums at zero and fails the colour checks.
        if (cinfo.output_width >= 600 && cinfo.output_components == 3) {
            if (y >= 125 && y < 175)
                addMean(f->boardRgb, rows[0], 400, 480);
            if (y >= 382 && y < 392)
                addMean(f->fingerRgb, rows[0], 300, 480);
        }
    }
    jpeg_finish_decompress(&cinfo);
    // Read after finishing, so that warnings from the last data count too. Damaged data often
    // raises only a warning while decoding goes on, so decoded alone does not prove a sound file.
    f->warnings = cinfo.err->num_warnings;
    jpeg_destroy_decompress(&cinfo);
    for (int k = 0; k < 3; ++k) {
        // The sampled areas: rows 125 to 174 by columns 400 to 479 are 50 x 80 pixels, rows 382 to
        // 391 by columns 300 to 479 are 10 x 180.
        f->boardRgb[k] /= 50.0 * 80.0;
        f->fingerRgb[k] /= 10.0 * 180.0;
    }
    f->decoded = true;
}

// All double-quoted strings of an XPM file, in order.
std::vector<std::string> quotedStrings(const std::string& text)
{
    // Escaped quotes are not understood, and an opening quote without a partner ends the search.
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find('"', pos)) != std::string::npos) {
        size_t end = text.find('"', pos + 1);
        if (end == std::string::npos)
            break;
        out.push_back(text.substr(pos + 1, end - pos - 1));
        // Steps past the closing quote; otherwise it would be taken as the opening one of the next
        // string.
        pos = end + 1;
    }
    return out;
}

} // namespace

TEST(BoardPhoto, IsAFullChromaProgressiveJfifOfTheCard)
{
    const std::vector<unsigned char> data = readFile(SETUP_SOURCE_DIR "/resources/board.jpg");
    ASSERT_FALSE(data.empty()) << "resources/board.jpg is missing";
    EXPECT_LT(data.size(), 150u * 1024u) << "keep the photograph small";

    JpegFacts f;
    decode(data.data(), static_cast<unsigned long>(data.size()), &f);
    ASSERT_TRUE(f.decoded) << f.error;
    EXPECT_EQ(f.warnings, 0) << "damaged or truncated data";
    EXPECT_EQ(f.rowsRead, 414u);

    EXPECT_TRUE(f.progressive);
    EXPECT_TRUE(f.jfif);
    EXPECT_EQ(f.jfifMajor, 1);
    EXPECT_EQ(f.jfifMinor, 1);
    EXPECT_EQ(f.densityUnit, 1); // dots per inch
    EXPECT_EQ(f.xDensity, 72);
    EXPECT_EQ(f.yDensity, 72);
    EXPECT_EQ(f.width, 600);
    EXPECT_EQ(f.height, 414);
    EXPECT_EQ(f.components, 3);
    EXPECT_EQ(f.precision, 8);
    EXPECT_EQ(f.colorSpace, JCS_YCbCr);
    EXPECT_TRUE(f.fullResolutionChroma) << "chroma must not be subsampled";

    // A blank or garbled render would not have a green card with gold contacts.
    EXPECT_GT(f.boardRgb[1], f.boardRgb[0] + 20);
    EXPECT_GT(f.boardRgb[1], f.boardRgb[2] + 20);
    EXPECT_GT(f.fingerRgb[0], f.fingerRgb[1]);
    EXPECT_GT(f.fingerRgb[1], f.fingerRgb[2] + 30);
}

TEST(BoardPhoto, IconIsA32PixelXpmWithAtMost16Colours)
{
    std::ifstream in(SETUP_SOURCE_DIR "/resources/setup.xpm");
    ASSERT_TRUE(in) << "resources/setup.xpm is missing";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // rfind with position 0 can match only at the start, so the marker must be the very first
    // text.
    EXPECT_EQ(text.rfind("/* XPM */", 0), 0u);

    const std::vector<std::string> strings = quotedStrings(text);
    ASSERT_FALSE(strings.empty());
    int width = 0, height = 0, colours = 0, cpp = 0;
    std::istringstream values(strings[0]);
    values >> width >> height >> colours >> cpp;
    ASSERT_TRUE(values) << "bad values line: " << strings[0];
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    EXPECT_GE(colours, 1);
    EXPECT_LE(colours, 16);
    // The pixel loop below steps by cpp and would never end with zero.
    ASSERT_GE(cpp, 1);
    // One values line, the colours and the rows: 16 colours and 32 rows make 49 strings. The loops
    // below index by these counts, so a mismatch has to stop the test here.
    ASSERT_EQ(strings.size(), static_cast<size_t>(1 + colours + height));

    // Every pixel must use a declared colour, every row be the declared width.
    std::set<std::string> keys;
    for (int i = 0; i < colours; ++i) {
        const std::string& def = strings[static_cast<size_t>(1 + i)];
        ASSERT_GT(def.size(), static_cast<size_t>(cpp));
        // Searched from behind the key, since the key's own characters may be blanks or a "c".
        EXPECT_NE(def.find(" c ", static_cast<size_t>(cpp)), std::string::npos) << def;
        keys.insert(def.substr(0, static_cast<size_t>(cpp)));
    }
    // The set swallows a repeated key, so duplicates show as a smaller size.
    EXPECT_EQ(keys.size(), static_cast<size_t>(colours)) << "duplicate colour keys";
    for (int y = 0; y < height; ++y) {
        const std::string& row = strings[static_cast<size_t>(1 + colours + y)];
        ASSERT_EQ(row.size(), static_cast<size_t>(width * cpp)) << "row " << y;
        for (size_t x = 0; x < row.size(); x += static_cast<size_t>(cpp))
            EXPECT_TRUE(keys.count(row.substr(x, static_cast<size_t>(cpp)))) << "row " << y << " column " << x;
    }
}
