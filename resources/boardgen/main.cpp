// boardgen: renders the card photograph shown in the main window
// (`boardgen OUT.jpg`; `boardgen --scale N OUT.jpg` the same N times as fine, for HiDPI
// screens) and the application icon (`boardgen --icon OUT.xpm`).
// Output is deterministic so regenerating does not churn the repository.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "scene.h"

namespace {

// Writes to a temporary file first so a failed run never leaves a truncated
// picture behind.
bool commit(const std::string& tmp, const std::string& out)
{
    std::error_code ec;
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        std::fprintf(stderr, "boardgen: cannot write %s: %s\n", out.c_str(), ec.message().c_str());
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

bool writeJpeg(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height)
{
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "boardgen: cannot create %s\n", tmp.c_str());
        return false;
    }
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr); // library errors end the program
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    jpeg_set_quality(&cinfo, 90, TRUE);
    // Full-resolution chroma: the gold, green and silkscreen edges smear otherwise.
    for (int i = 0; i < cinfo.num_components; ++i) {
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 1;
    cinfo.density_unit = 1; // dots per inch
    cinfo.X_density = 72;
    cinfo.Y_density = 72;
    cinfo.optimize_coding = TRUE;
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bool ok = std::ferror(f) == 0;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "boardgen: error writing %s\n", tmp.c_str());
        std::remove(tmp.c_str());
        return false;
    }
    return commit(tmp, path);
}

bool writeText(const std::string& path, const std::string& text)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::fprintf(stderr, "boardgen: error writing %s\n", tmp.c_str());
            out.close();
            std::remove(tmp.c_str());
            return false;
        }
    }
    return commit(tmp, path);
}

int usage()
{
    std::fprintf(stderr, "usage: boardgen [--scale 2|3] OUT.jpg\n       boardgen --icon OUT.xpm\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && argv[1][0] != '-') {
        std::vector<uint8_t> rgb = boardgen::renderBoardPhoto();
        return writeJpeg(argv[1], rgb, boardgen::kPhotoWidth, boardgen::kPhotoHeight) ? 0 : 1;
    }
    // The same photograph for screens two and three times as fine (board@2x.jpg, board@3x.jpg).
    if (argc == 4 && std::strcmp(argv[1], "--scale") == 0 && argv[3][0] != '-') {
        const int scale = std::atoi(argv[2]);
        if (scale != 2 && scale != 3)
            return usage();
        std::vector<uint8_t> rgb = boardgen::renderBoardPhoto(scale);
        return writeJpeg(argv[3], rgb, boardgen::kPhotoWidth * scale, boardgen::kPhotoHeight * scale) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--icon") == 0)
        return writeText(argv[2], boardgen::renderIconXpm()) ? 0 : 1;
    return usage();
}
