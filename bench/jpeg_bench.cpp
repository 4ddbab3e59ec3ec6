// Decoding the board photograph: TJPEGImage::LoadFromBytes against the plainest libjpeg loop
// over the same bytes into a buffer of the same size. The BGRX loop is the fair floor (the
// output TJPEGImage asks for); the RGB loop shows what the 4-byte pixels themselves cost.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

#include "jpeg.h"

namespace {

const std::vector<std::uint8_t>& BoardBytes()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(SETUP_SOURCE_DIR "/resources/board.jpg", std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.empty())
            throw std::runtime_error("cannot read resources/board.jpg");
        return data;
    }();
    return bytes;
}

void BM_TJPEGImageLoadFromBytes(benchmark::State& state)
{
    const auto& bytes = BoardBytes();
    TJPEGImage image;
    for (auto _ : state) {
        image.LoadFromBytes(bytes);
        benchmark::DoNotOptimize(image.Bitmap().ScanLine(0));
    }
    state.SetLabel(std::to_string(image.Width()) + "x" + std::to_string(image.Height()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_TJPEGImageLoadFromBytes);

// The loop from libjpeg's own example into one buffer kept across pictures: the floor is the
// decoder alone. (A fresh 1 MB buffer per picture made glibc hand the memory back and fault
// it in again on every decode, 680 page faults a picture, tripling the time.) The file is
// known to be good, so the default error handler will do.
void DecodeLoop(benchmark::State& state, J_COLOR_SPACE space, int bytesPerPixel)
{
    const auto& bytes = BoardBytes();
    std::vector<unsigned char> pixels;
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = space;
        jpeg_start_decompress(&cinfo);
        const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * bytesPerPixel;
        pixels.resize(stride * cinfo.output_height);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = pixels.data() + cinfo.output_scanline * stride;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_LibjpegBGRX(benchmark::State& state)
{
    DecodeLoop(state, JCS_EXT_BGRX, 4);
}
BENCHMARK(BM_LibjpegBGRX);

void BM_LibjpegRGB(benchmark::State& state)
{
    DecodeLoop(state, JCS_RGB, 3);
}
BENCHMARK(BM_LibjpegRGB);

} // namespace
