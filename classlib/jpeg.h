// TJPEGImage: a picture class that decodes baseline and progressive JPEG with libjpeg-turbo
// straight into the rows of a 32-bit bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics.h"

class TJPEGImage : public TGraphic {
public:
    TJPEGImage();
    ~TJPEGImage() override;
    std::string ClassName() const override { return "TJPEGImage"; }
    void Assign(const TPersistent* source) override;

    int Width() const override;
    int Height() const override;
    void Draw(TCanvas* canvas, const TRect& rect) override;
    // Decodes at once (or takes what DecodeJpegAhead made of the same bytes); raises
    // Exception ("JPEG error: ...") on a broken stream.
    void LoadFromBytes(const std::vector<std::uint8_t>& data) override;
    // The decoded pixels.
    const TBitmap& Bitmap() const { return *FBitmap; }

private:
    // Only the pixels are kept: nothing reads the compressed bytes back, and they would
    // stay in memory beside them for the picture's life.
    std::unique_ptr<TBitmap> FBitmap;
};

// Registers TJPEGImage as a picture class; called once at program start.
void InitJpegUnit();

// Starts decoding `data` on a thread of its own, for a picture that the program will load
// shortly (the photograph of its main window): the next TJPEGImage::LoadFromBytes of the same
// bytes waits for that decode and takes its pixels, or its error, instead of decoding again, so
// the work runs on another core while the program connects to the display. Only the latest
// call is kept. Without a thread to run on, nothing happens and the load decodes as usual.
void DecodeJpegAhead(std::vector<std::uint8_t> data);
