// TJPEGImage: libjpeg-turbo decodes straight into the rows of the bitmap's 32-bit image
// (blue, green, red, x), so there is no second pass over the pixels.
#include "jpeg.h"

#include <QImage>

#include <csetjmp>
#include <cstddef>
#include <cstdio> // jpeglib.h uses FILE and size_t without including their headers
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include <jerror.h>
#include <jpeglib.h>

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Called by libjpeg on a fatal error: back to the setjmp in Decode, past libjpeg's C frames.
[[noreturn]] void ErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// libjpeg only warns about missing or corrupt image data and then fills in grey; a picture
// that is partly made up must not pass for a good one, so those warnings end decoding too.
void EmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace output
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION: ErrorExit(cinfo);
    default: ++cinfo->err->num_warnings;
    }
}

// Pixels we are willing to allocate for one picture (1 GiB of 32-bit pixels).
constexpr unsigned long long kMaxPixels = 1ULL << 28;

// Outside Decode so that the QImage temporaries live and die in a frame that a longjmp never
// crosses.
bool Allocate(QImage* image, JDIMENSION width, JDIMENSION height) noexcept
{
    if (width == 0 || height == 0 || static_cast<unsigned long long>(width) * height > kMaxPixels)
        return false;
    try {
        *image = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    } catch (...) {
        return false;
    }
    return !image->isNull();
}

void SetMessage(char* message, const char* text)
{
    std::strncpy(message, text, JMSG_LENGTH_MAX - 1);
    message[JMSG_LENGTH_MAX - 1] = '\0';
}

// Decodes `size` bytes into `image`. On failure returns false with libjpeg's message in
// `message` (JMSG_LENGTH_MAX bytes). A libjpeg error longjmps back into this frame, so it holds
// no object with a destructor and everything it touches after the jump lives in memory.
bool Decode(const unsigned char* data, std::size_t size, QImage* image, char* message)
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.emit_message = EmitMessage;
    err.message[0] = '\0';
    if (setjmp(err.jump) != 0) {
        SetMessage(message, err.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Gray, YCbCr and RGB all convert to this; the fourth byte comes out as 0xFF.
    cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&cinfo);
    if (!Allocate(image, cinfo.output_width, cinfo.output_height)) {
        SetMessage(message, "image too large");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    unsigned char* bits = image->bits();
    const std::size_t stride = static_cast<std::size_t>(image->bytesPerLine());
    constexpr JDIMENSION kRowsPerCall = 16;
    JSAMPROW rows[kRowsPerCall];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        JDIMENSION count = cinfo.output_height - first;
        if (count > kRowsPerCall)
            count = kRowsPerCall;
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = bits + static_cast<std::size_t>(first + i) * stride;
        jpeg_read_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

struct Decoded {
    QImage image;
    bool ok = false;
    std::string message;
};

Decoded DecodeBytes(const std::vector<std::uint8_t>& data)
{
    Decoded result;
    char message[JMSG_LENGTH_MAX] = {};
    result.ok = Decode(data.data(), data.size(), &result.image, message);
    if (!result.ok) {
        result.image = QImage();
        result.message = message;
    }
    return result;
}

// The decode that DecodeJpegAhead started. Only the GUI thread touches this; the decoding
// thread reads `data`, which stays put until its result has been taken (the future is
// declared after it, so it is also waited for before the bytes go).
struct AheadDecode {
    std::vector<std::uint8_t> data;
    std::future<Decoded> result;
};

AheadDecode& Ahead()
{
    static AheadDecode ahead;
    return ahead;
}

// The result of the decode started ahead for exactly these bytes, if there is one.
bool TakeAhead(const std::vector<std::uint8_t>& data, Decoded& out)
{
    AheadDecode& ahead = Ahead();
    if (!ahead.result.valid() || ahead.data != data)
        return false;
    out = ahead.result.get();
    ahead.data = std::vector<std::uint8_t>();
    return true;
}

} // namespace

void DecodeJpegAhead(std::vector<std::uint8_t> data)
{
    AheadDecode& ahead = Ahead();
    ahead.result = std::future<Decoded>(); // waits for a decode still reading the old bytes
    ahead.data = std::move(data);
    try {
        ahead.result = std::async(std::launch::async, [&ahead] { return DecodeBytes(ahead.data); });
    } catch (const std::system_error&) {
        ahead.data = std::vector<std::uint8_t>(); // no thread: the load decodes itself
    }
}

TJPEGImage::TJPEGImage() : FBitmap(std::make_unique<TBitmap>()) {}

TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::Assign(const TPersistent* source)
{
    if (source == this)
        return;
    if (source == nullptr) {
        FBitmap = std::make_unique<TBitmap>();
        Changed();
        return;
    }
    if (const auto* jpeg = dynamic_cast<const TJPEGImage*>(source)) {
        auto bitmap = std::make_unique<TBitmap>();
        bitmap->Assign(jpeg->FBitmap.get());
        FBitmap = std::move(bitmap);
        FTransparent = jpeg->FTransparent;
        Changed();
        return;
    }
    TPersistent::Assign(source);
}

int TJPEGImage::Width() const
{
    return FBitmap->Width();
}

int TJPEGImage::Height() const
{
    return FBitmap->Height();
}

void TJPEGImage::Draw(TCanvas* canvas, const TRect& rect)
{
    FBitmap->Draw(canvas, rect);
}

void TJPEGImage::LoadFromBytes(const std::vector<std::uint8_t>& data)
{
    // Decode into a fresh bitmap so that a broken stream leaves this picture as it was.
    Decoded decoded;
    if (!TakeAhead(data, decoded))
        decoded = DecodeBytes(data);
    if (!decoded.ok)
        throw Exception("JPEG error: " + decoded.message);
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->Image() = std::move(decoded.image);
    FBitmap = std::move(bitmap);
    Changed();
}

void InitJpegUnit()
{
    RegisterGraphicClass("TJPEGImage", [] { return std::unique_ptr<TGraphic>(std::make_unique<TJPEGImage>()); });
}
