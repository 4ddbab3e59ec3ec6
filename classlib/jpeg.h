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
    // Decodes at once; raises Exception ("JPEG error: ...") on a broken stream.
    void LoadFromBytes(const std::vector<std::uint8_t>& data) override;
    // The decoded pixels.
    const TBitmap& Bitmap() const { return *FBitmap; }

private:
    std::vector<std::uint8_t> FData;
    std::unique_ptr<TBitmap> FBitmap;
};

// Registers TJPEGImage as a picture class; called once at program start.
void InitJpegUnit();
