#include "ring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// a + b (two exact doubles) rounded once to float. Rounding the double sum again could land
// on the other side of a float tie, so the sum's own rounding error decides ties.
float SumToFloat(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    const float f = static_cast<float>(s);
    const double fd = f;
    if (err == 0.0 || fd == s)
        return f;
    const float g =
        std::nextafter(f, s > fd ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    const double gd = g;
    if (std::fabs(s - fd) != std::fabs(gd - s))
        return f; // not a tie: the double was already on the right side
    // A tie in double only: the true sum lies towards g when err points there.
    return ((gd > s) == (err > 0.0)) ? g : f;
}

std::uint8_t BlendByte(std::uint8_t background, std::uint8_t ring, float k, float w)
{
    const double value = std::nearbyint(background * static_cast<double>(k) + ring * static_cast<double>(w));
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

} // namespace

void PaintRing(TBitmap* bitmap, int MaxX, int MaxY, float Intensity, TColor Color, bool Bright)
{
    // With fewer than two pixels on a side the scale would divide by zero: nothing to draw.
    if (bitmap == nullptr || MaxX < 1 || MaxY < 1)
        return;
    // Pixel byte order: blue, green, red.
    const std::uint8_t ring[3] = {static_cast<std::uint8_t>((Color >> 16) & 0xFF),
                                  static_cast<std::uint8_t>((Color >> 8) & 0xFF),
                                  static_cast<std::uint8_t>(Color & 0xFF)};
    // Each of these is the exact value rounded once to float: float division is correctly
    // rounded, and the products and differences below are exact in double.
    const float sx = 2.0f / static_cast<float>(MaxX);
    const float sy = 2.0f / static_cast<float>(MaxY);
    const float inner = 0.16f;
    const int lastX = std::min(MaxX, bitmap->PixelWidth() - 1);
    const int lastY = std::min(MaxY, bitmap->PixelHeight() - 1);
    for (int y = 0; y <= lastY; ++y) {
        std::uint8_t* row = bitmap->ScanLine(y);
        if (row == nullptr)
            return;
        const float v = static_cast<float>(y * static_cast<double>(sy) - 1.0);
        const double vv = static_cast<double>(v) * v;
        for (int x = 0; x <= lastX; ++x) {
            const float u = static_cast<float>(x * static_cast<double>(sx) - 1.0);
            const float d = SumToFloat(static_cast<double>(u) * u, vv);
            if (d >= 1.0f)
                continue; // outside the ellipse the background shows through exactly
            std::uint8_t* p = row + 4 * x;
            float w = inner;
            if (static_cast<double>(d) >= 0.5929) {
                const float r = std::sqrt(d);
                w = static_cast<float>(1.0 - 8.0 * std::fabs(static_cast<double>(r) - 0.875));
                if (Bright) {
                    w = 2.0f * w;
                    if (w > 1.0f) {
                        p[0] = p[1] = p[2] = 255;
                        p[3] = 0;
                        w = 2.0f - w;
                    }
                }
            }
            w = static_cast<float>(static_cast<double>(w) * Intensity);
            const float k = static_cast<float>(1.0 - w);
            for (int i = 0; i < 3; ++i)
                p[i] = BlendByte(p[i], ring[i], k, w);
        }
    }
}
