// The board photograph: an eight-port RS-422/485 PCI card seen from its
// component side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardgen {

constexpr int kPhotoWidth = 600;
constexpr int kPhotoHeight = 414;

// Renders the photograph `scale` times as fine (1: the layout's picture; 2 and 3 for screens
// of that scale); returns kPhotoWidth * kPhotoHeight * scale^2 * 3 bytes (RGB).
std::vector<uint8_t> renderBoardPhoto(int scale = 1);

// Returns the 32 x 32 application icon as XPM text.
std::string renderIconXpm();

} // namespace boardgen
