// Small software rasteriser for the board photograph: float RGB buffers,
// signed-distance shapes, a simple lighting model and deterministic noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace boardgen {

struct V2 {
    float x = 0, y = 0;
};
inline V2 operator+(V2 a, V2 b)
{
    return {a.x + b.x, a.y + b.y};
}
inline V2 operator-(V2 a, V2 b)
{
    return {a.x - b.x, a.y - b.y};
}
inline V2 operator*(V2 a, float s)
{
    return {a.x * s, a.y * s};
}
inline float dot(V2 a, V2 b)
{
    return a.x * b.x + a.y * b.y;
}
inline float length(V2 a)
{
    return std::sqrt(dot(a, a));
}

struct V3 {
    float x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(V3 a, V3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator*(V3 a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}
inline float dot(V3 a, V3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline V3 normalize(V3 a)
{
    float l = std::sqrt(dot(a, a));
    return l > 0 ? a * (1.0f / l) : V3{0, 0, 1};
}

struct Rgb {
    float r = 0, g = 0, b = 0;
};
inline Rgb operator+(Rgb a, Rgb b)
{
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
inline Rgb operator*(Rgb a, float s)
{
    return {a.r * s, a.g * s, a.b * s};
}
inline Rgb operator*(Rgb a, Rgb b)
{
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
inline Rgb mix(Rgb a, Rgb b, float t)
{
    return a * (1 - t) + b * t;
}
inline Rgb rgb8(int r, int g, int b)
{
    return {r / 255.0f, g / 255.0f, b / 255.0f};
}

struct Rgba {
    Rgb c;
    float a = 1;
};

inline float clamp01(float v)
{
    return std::clamp(v, 0.0f, 1.0f);
}
inline float smoothstep(float e0, float e1, float x)
{
    float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}
inline float lerp(float a, float b, float t)
{
    return a + (b - a) * t;
}

// Axis-aligned rectangle in output pixel units.
struct Rect {
    float x0, y0, x1, y1;
    Rect grown(float g) const { return {x0 - g, y0 - g, x1 + g, y1 + g}; }
    Rect moved(V2 d) const { return {x0 + d.x, y0 + d.y, x1 + d.x, y1 + d.y}; }
    V2 centre() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
    V2 half() const { return {(x1 - x0) / 2, (y1 - y0) / 2}; }
};
inline Rect rectAround(V2 c, V2 half)
{
    return {c.x - half.x, c.y - half.y, c.x + half.x, c.y + half.y};
}
inline Rect unite(Rect a, Rect b)
{
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Signed distances (negative inside), all in output pixel units.
namespace sd {
inline float box(V2 p, V2 c, V2 half, float r = 0)
{
    float qx = std::fabs(p.x - c.x) - half.x + r;
    float qy = std::fabs(p.y - c.y) - half.y + r;
    float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}
inline float box(V2 p, Rect r, float rad = 0)
{
    return box(p, r.centre(), r.half(), rad);
}
inline float circle(V2 p, V2 c, float r)
{
    return length(p - c) - r;
}
inline float segment(V2 p, V2 a, V2 b, float r)
{
    V2 pa = p - a, ba = b - a;
    float bb = dot(ba, ba);
    float h = bb > 0 ? std::clamp(dot(pa, ba) / bb, 0.0f, 1.0f) : 0.0f;
    return length(pa - ba * h) - r;
}
float polygon(V2 p, const std::vector<V2>& v);
} // namespace sd

// Deterministic noise; never depends on the C library's random functions so
// the picture comes out byte-identical on every run.
uint32_t hash32(uint32_t x);
float hash2(int x, int y, uint32_t seed); // [0,1)
float valueNoise(float x, float y, uint32_t seed);
float fbm(float x, float y, uint32_t seed, int octaves);

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next();
    float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24); }
    float range(float a, float b) { return a + (b - a) * uniform(); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    float gauss();

private:
    uint64_t s_;
};

// Lighting: a soft box up and to the left of the board, camera straight above.
struct Light {
    static V3 key() { return normalize({-0.45f, -0.6f, 1.0f}); }
    // How much brighter a surface with normal n is than a flat one.
    static float diffuse(V3 n, float ambient = 0.35f)
    {
        V3 l = key();
        return ambient + (1 - ambient) * std::max(0.0f, dot(n, l)) / l.z;
    }
    static V3 view(V2 p) { return normalize({300 - p.x, 207 - p.y, 1100}); }
    static V3 reflect(V2 p, V3 n)
    {
        V3 v = view(p);
        return n * (2 * dot(n, v)) - v;
    }
    // Radiance seen in a mirror direction: a soft box plus a dim room.
    static float environment(V3 r)
    {
        float a = dot(r, key());
        float box = smoothstep(0.80f, 0.97f, a);
        float room = 0.3f + 0.18f * clamp01(-r.y * 0.8f + 0.5f) + 0.12f * clamp01(r.z);
        return room + 1.1f * box;
    }
    static float specular(V2 p, V3 n, float shininess)
    {
        V3 h = normalize(key() + view(p));
        return std::pow(std::max(0.0f, dot(n, h)), shininess);
    }
};

// Normal of a surface that rounds off within `width` of the shape's edge.
// `outward` is the unit gradient of the distance field, d the distance.
inline V3 bevelNormal(V2 outward, float d, float width, float slope)
{
    float t = clamp01(-d / width);
    float s = slope * (1 - t) * (1 - t);
    return normalize({outward.x * s, outward.y * s, 1});
}

template <class D>
V2 gradient(const D& dist, V2 p, float eps = 0.15f)
{
    float gx = dist({p.x + eps, p.y}) - dist({p.x - eps, p.y});
    float gy = dist({p.x, p.y + eps}) - dist({p.x, p.y - eps});
    float l = std::sqrt(gx * gx + gy * gy);
    return l > 0 ? V2{gx / l, gy / l} : V2{0, 0};
}

// Single-channel buffer at the working resolution.
struct Mask {
    int w = 0, h = 0;
    std::vector<float> v;
    Mask() = default;
    Mask(int w_, int h_) : w(w_), h(h_), v(static_cast<size_t>(w_) * h_, 0.0f) {}
    float& at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
    float at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
    float sample(int x, int y) const { return at(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)); }
};
void blur(Mask& m, float sigma); // sigma in buffer pixels

// RGB image rendered at `scale` times the output size; every drawing call
// takes output pixel coordinates.
class Canvas {
public:
    Canvas(int outW, int outH, int scale);

    int width() const { return w_; }
    int height() const { return h_; }
    int scale() const { return s_; }
    Rgb& at(int x, int y) { return px_[static_cast<size_t>(y) * w_ + x]; }
    V2 centreOf(int x, int y) const { return {(x + 0.5f) / s_, (y + 0.5f) / s_}; }

    // Calls fn(x, y, p) for every buffer pixel whose centre p lies in r.
    template <class F>
    void forEach(Rect r, F&& fn)
    {
        int x0 = std::max(0, static_cast<int>(std::floor(r.x0 * s_)));
        int y0 = std::max(0, static_cast<int>(std::floor(r.y0 * s_)));
        int x1 = std::min(w_, static_cast<int>(std::ceil(r.x1 * s_)));
        int y1 = std::min(h_, static_cast<int>(std::ceil(r.y1 * s_)));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                fn(x, y, centreOf(x, y));
    }

    // Fills the shape given by `dist` (within bounds) with colours from
    // shade(p, d), antialiased over one buffer pixel.
    template <class D, class S>
    void fill(Rect bounds, const D& dist, const S& shade, float opacity = 1.0f)
    {
        const float s = static_cast<float>(s_);
        forEach(bounds.grown(1), [&](int x, int y, V2 p) {
            float d = dist(p);
            float cov = clamp01(0.5f - d * s);
            if (cov <= 0)
                return;
            Rgba c = shade(p, d);
            float a = cov * c.a * opacity;
            Rgb& dst = at(x, y);
            dst = mix(dst, c.c, a);
        });
    }

    // Adds the shape into a mask (max of coverages).
    template <class D>
    void stamp(Mask& m, Rect bounds, const D& dist, float value = 1.0f)
    {
        const float s = static_cast<float>(s_);
        forEach(bounds.grown(1), [&](int x, int y, V2 p) {
            float cov = clamp01(0.5f - dist(p) * s) * value;
            float& dst = m.at(x, y);
            dst = std::max(dst, cov);
        });
    }

    Mask newMask() const { return Mask(w_, h_); }

    // Box-filters blocks of factor x factor buffer pixels into one.
    std::vector<Rgb> downsample(int factor) const;

private:
    int w_, h_, s_;
    std::vector<Rgb> px_;
};

} // namespace boardgen
