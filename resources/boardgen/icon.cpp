// The 32 x 32 application icon: the same card, as pixel art with a small
// fixed palette so it stays crisp in a title bar.
#include <array>
#include <string>

#include "scene.h"

namespace boardgen {

namespace {

constexpr int kSize = 32;

struct PaletteEntry {
    char key;
    const char* colour;
};

// clang-format off
constexpr PaletteEntry kPalette[] = {
    {' ', "None"},
    {'.', "#0C2A16"},  // outline
    {'g', "#1F7D3C"},  // solder mask
    {'d', "#145C2B"},  // mask in shade
    {'h', "#49B064"},  // traces
    {'y', "#F2C04E"},  // gold
    {'o', "#A97B22"},  // gold in shade
    {'s', "#E1E3E8"},  // steel, lit
    {'t', "#9CA1AA"},  // steel, shaded
    {'k', "#18181A"},  // chip body
    {'p', "#B8B8B4"},  // pins
    {'w', "#F6F6F0"},  // silkscreen
    {'c', "#5E636B"},  // connector shell
};
// clang-format on

class Pixels {
public:
    Pixels() { rows_.fill(std::string(kSize, ' ')); }
    void rect(int x0, int y0, int x1, int y1, char k) // inclusive
    {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                set(x, y, k);
    }
    void set(int x, int y, char k)
    {
        if (x >= 0 && x < kSize && y >= 0 && y < kSize)
            rows_[static_cast<size_t>(y)][static_cast<size_t>(x)] = k;
    }
    void chip(int x0, int y0, int x1, int y1)
    {
        rect(x0, y0, x1, y1, 'p');
        for (int x = x0; x <= x1; x += 2)
            set(x, y0, 'g'), set(x, y1, 'g');
        for (int y = y0; y <= y1; y += 2)
            set(x0, y, 'g'), set(x1, y, 'g');
        rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, 'k');
        set(x0 + 2, y0 + 2, 'c');
    }
    const std::array<std::string, kSize>& rows() const { return rows_; }

private:
    std::array<std::string, kSize> rows_;
};

} // namespace

std::string renderIconXpm()
{
    Pixels px;
    // Board with a dark outline and the edge connector tab below.
    px.rect(6, 3, 31, 24, '.');
    px.rect(7, 4, 30, 23, 'g');
    px.rect(7, 22, 30, 23, 'd');
    px.rect(30, 4, 30, 23, 'd');
    px.rect(11, 24, 28, 28, '.');
    for (int x = 12; x <= 27; ++x)
        px.rect(x, 24, x, 27, (x % 2 == 0) ? 'y' : 'o');
    px.rect(15, 26, 15, 28, ' '); // key notch
    px.rect(15, 24, 15, 25, 'd');

    // Traces from the fingers up to the bridge and across to the UARTs.
    for (int x = 18; x <= 26; x += 2)
        px.rect(x, 19, x, 23, 'h');
    px.rect(17, 12, 17, 18, 'h');
    px.rect(8, 14, 15, 14, 'h');

    // Two UARTs, the bridge and the oscillator.
    px.chip(9, 5, 15, 11);
    px.chip(9, 15, 15, 21);
    px.chip(19, 13, 25, 19);
    px.rect(21, 5, 28, 9, 'p');
    px.rect(22, 6, 27, 8, 's');
    px.rect(22, 8, 27, 8, 't');
    // Silkscreen marks.
    px.set(29, 11, 'w'), px.set(29, 12, 'w'), px.set(27, 11, 'w'), px.set(28, 11, 'w');
    px.set(8, 23, 'w'), px.set(10, 23, 'w'), px.set(12, 23, 'w');

    // Bracket with its screw tab and the D-sub connector.
    px.rect(0, 0, 6, 2, 't');
    px.rect(0, 0, 5, 1, 's');
    px.set(1, 1, ' '), px.set(0, 1, ' ');
    px.rect(1, 2, 6, 31, 't');
    px.rect(1, 2, 4, 30, 's');
    px.rect(1, 6, 5, 25, 'c');
    px.rect(2, 7, 4, 24, 's');
    px.rect(3, 8, 3, 23, 'k');
    for (int y = 9; y <= 22; y += 2)
        px.set(3, y, 'c');
    px.set(3, 5, 'p'), px.set(3, 26, 'p');

    std::string out = "/* XPM */\nstatic const char *setup_xpm[] = {\n";
    out += "\"" + std::to_string(kSize) + " " + std::to_string(kSize) + " "
        + std::to_string(sizeof kPalette / sizeof kPalette[0]) + " 1\",\n";
    for (const PaletteEntry& e : kPalette)
        out += std::string("\"") + e.key + " c " + e.colour + "\",\n";
    const auto& rows = px.rows();
    for (size_t i = 0; i < rows.size(); ++i)
        out += "\"" + rows[i] + (i + 1 < rows.size() ? "\",\n" : "\"\n");
    out += "};\n";
    return out;
}

} // namespace boardgen
