// The board photograph: an eight-port RS-422/485 PCI card seen from its
// component side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardgen {

constexpr int kPhotoWidth = 600;
constexpr int kPhotoHeight = 414;

// Renders the photograph; returns kPhotoWidth * kPhotoHeight * 3 bytes (RGB).
std::vector<uint8_t> renderBoardPhoto();

// Returns the 32 x 32 application icon as XPM text.
std::string renderIconXpm();

}  // namespace boardgen
