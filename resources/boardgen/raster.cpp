/*
 * Supplies the numeric work behind the picture: polygon distance, hash-based noise, a seeded
 * random generator, mask blurring and the final averaging of the canvas. Noise depends on its
 * coordinates and seed alone, while Rng advances a state, so the order of its calls decides the
 * values. valueNoise blends hash2 at four lattice corners, and fbm sums octaves of it. blur runs
 * boxPass over the rows and columns of one Mask in place, sharing a scratch line.
 */
#include "raster.h"

namespace boardgen {

float sd::polygon(V2 p, const std::vector<V2>& v)
{
    // Fewer than three points enclose nothing, so every place counts as far outside.
    if (v.size() < 3)
        return 1e9f;
    // Distances stay squared through the loop; one root is taken at the end.
    float d = dot(p - v[0], p - v[0]);
    float sign = 1;
    for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i, ++i) {
        V2 e = v[j] - v[i];
        V2 w = p - v[i];
        float ee = dot(e, e);
        float h = ee > 0 ? std::clamp(dot(w, e) / ee, 0.0f, 1.0f) : 0.0f;
        V2 b = w - e * h;
        d = std::min(d, dot(b, b));
        bool c1 = p.y >= v[i].y, c2 = p.y<v[j].y, c3 = e.x * w.y> e.y * w.x;
        // An edge that crosses the point's row on one side of it flips the sign. An odd number of
        // flips leaves it negative, meaning inside, whichever way the corners wind.
        if ((c1 && c2 && c3) || (!c1 && !c2 && !c3))
            sign = -sign;
    }
    return sign * std::sqrt(d);
}

uint32_t hash32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

float hash2(int x, int y, uint32_t seed)
{
    uint32_t h = hash32(static_cast<uint32_t>(x) * 0x9E3779B1U ^ hash32(static_cast<uint32_t>(y) + seed * 0x85EBCA77U));
    // The top 24 bits fit a float exactly, so the result stays below 1.
    return static_cast<float>(h >> 8) / static_cast<float>(1u << 24);
}

float valueNoise(float x, float y, uint32_t seed)
{
    float fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    float a = hash2(ix, iy, seed), b = hash2(ix + 1, iy, seed);
    float c = hash2(ix, iy + 1, seed), d = hash2(ix + 1, iy + 1, seed);
    return lerp(lerp(a, b, tx), lerp(c, d, tx), ty);
}

float fbm(float x, float y, uint32_t seed, int octaves)
{
    float sum = 0, amp = 0.5f, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * valueNoise(x, y, seed + static_cast<uint32_t>(i) * 101u);
        norm += amp;
        x *= 2.03f;
        y *= 2.03f;
        amp *= 0.5f;
    }
    return sum / norm;
}

uint64_t Rng::next()
{
    // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

float Rng::gauss()
{
    // A zero here would make the logarithm infinite.
    float u1 = std::max(uniform(), 1e-7f);
    float u2 = uniform();
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831853f * u2);
}

namespace {
// One pass of a running box filter along rows (stride 1) or columns.
void boxPass(std::vector<float>& data, std::vector<float>& tmp, int n, int count, size_t stride, size_t step,
             int radius)
{
    const float inv = 1.0f / static_cast<float>(2 * radius + 1);
    for (int line = 0; line < count; ++line) {
        size_t base = static_cast<size_t>(line) * step;
        auto get = [&](int i) { return data[base + static_cast<size_t>(std::clamp(i, 0, n - 1)) * stride]; };
        float acc = 0;
        for (int i = -radius; i <= radius; ++i)
            acc += get(i);
        for (int i = 0; i < n; ++i) {
            tmp[static_cast<size_t>(i)] = acc * inv;
            // Sliding the window by one sample costs the same at any radius. Results wait in tmp
            // because data is still being read.
            acc += get(i + radius + 1) - get(i - radius);
        }
        for (int i = 0; i < n; ++i)
            data[base + static_cast<size_t>(i) * stride] = tmp[static_cast<size_t>(i)];
    }
}
} // namespace

// Three boxes of radius r have variance r(r + 1), so r solves r(r + 1) = sigma^2: sigma 2.1 gives
// 1.66, rounded to 2.
void blur(Mask& m, float sigma)
{
    if (sigma < 0.5f || m.w == 0 || m.h == 0)
        return;
    // Three box passes approximate a Gaussian.
    int radius = std::max(1, static_cast<int>(std::lround((std::sqrt(4.0f * sigma * sigma + 1.0f) - 1.0f) / 2.0f)));
    std::vector<float> tmp(static_cast<size_t>(std::max(m.w, m.h)));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(m.v, tmp, m.w, m.h, 1, static_cast<size_t>(m.w), radius);
        boxPass(m.v, tmp, m.h, m.w, static_cast<size_t>(m.w), 1, radius);
    }
}

Canvas::Canvas(int outW, int outH, int scale)
    : w_(outW * scale), h_(outH * scale), s_(scale), px_(static_cast<size_t>(w_) * h_)
{}

// Rows and columns that do not fill a whole block are dropped.
std::vector<Rgb> Canvas::downsample(int factor) const
{
    const int f = factor;
    int ow = w_ / f, oh = h_ / f;
    std::vector<Rgb> out(static_cast<size_t>(ow) * oh);
    const float inv = 1.0f / static_cast<float>(f * f);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            Rgb acc;
            for (int j = 0; j < f; ++j)
                for (int i = 0; i < f; ++i)
                    acc = acc + px_[static_cast<size_t>(y * f + j) * w_ + (x * f + i)];
            out[static_cast<size_t>(y) * ow + x] = acc * inv;
        }
    return out;
}

} // namespace boardgen
