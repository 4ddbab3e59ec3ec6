// The glowing ring of a board highlight, blended into the photograph under it. The one part of
// the highlight that works pixel by pixel, built for speed.
#pragma once

#include "graphics.h"

// Blends the elliptic ring inscribed in (0, 0)-(MaxX, MaxY) into the 32-bit pixels of
// `bitmap`, in place; MaxX and MaxY count the bitmap's own (device) pixels. Pixels outside the
// ellipse stay as they are. Sizes below 1 draw nothing, and pixels beyond the bitmap are never
// touched.
void PaintRing(TBitmap* bitmap, int MaxX, int MaxY, float Intensity, TColor Color, bool Bright);
