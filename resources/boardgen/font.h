// A built-in 5x7 dot-matrix font for silkscreen and chip markings, drawn as
// a distance field so it can be scaled, rotated and antialiased.
#pragma once

#include <string>

#include "raster.h"

namespace boardgen {

class Text {
public:
    // `origin` is the top-left corner of the first glyph, `height` the cap
    // height in output pixels; `dir` is the reading direction (unit vector).
    Text(std::string s, V2 origin, float height, V2 dir = {1, 0}, float weight = 0.08f);

    // Text whose centre lies at c.
    static Text centred(std::string s, V2 c, float height, V2 dir = {1, 0}, float weight = 0.08f);
    static float advance(const std::string& s, float height); // length along dir

    float operator()(V2 p) const;
    Rect bounds() const;

private:
    bool lit(int col, int row) const;

    std::string s_;
    V2 origin_;
    float cell_;
    V2 u_, v_;
    float weight_;
};

} // namespace boardgen
