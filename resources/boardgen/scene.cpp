/*
 * Paints the card photograph as a stack of layers on one oversampled canvas and returns it as
 * 8-bit RGB. Photo::render fixes the order: paper, copper, board, silkscreen, flat metal, shadows,
 * bodies, dust, then the camera effects. parts() lists the components once and is called again for
 * each pass; the component routines consult pass_ to decide whether to mark a mask, paint or stay
 * silent. Masks carry results between layers, so each has to be complete before the layer that
 * reads it. Shapes and surface noise use photo coordinates, not buffer pixels, which keeps the
 * drawing the same at each scale.
 */
#include "scene.h"

#include <array>
#include <functional>

#include "font.h"
#include "raster.h"

namespace boardgen {

namespace {

constexpr int kScale = 3; // supersampling factor (buffer pixels per output pixel)

const Rgb kWhite{1, 1, 1};
const Rgb kInk = rgb8(238, 240, 230);
const Rgb kMaskBare = rgb8(16, 74, 40);
const Rgb kMaskCopper = rgb8(36, 102, 52);
const Rgb kGold = rgb8(255, 198, 96);
const Rgb kTin = rgb8(214, 214, 208);
const Rgb kSteel = rgb8(200, 203, 208);
const Rgb kNickel = rgb8(222, 222, 218);
const Rgb kEpoxy = rgb8(26, 26, 28);
const Rgb kLaser = rgb8(178, 178, 172);
const Rgb kCeramic = rgb8(176, 150, 112);

constexpr float kPi = 3.14159265f;

// Board outline (the card's left edge hides under the bracket).
const Rect kBoard{50, 16, 597, 370};
const Rect kTab{205, 360, 497, 396};
const V2 kNotch{238, 380};

// Unites the card and the edge tab by taking the smaller distance, then cuts the key notch with
// the larger of that and the negated notch distance. At (238, 390) the tab gives -6 and the notch
// -4, so the result is max(-6, 4) = 4: outside the board.
float boardDist(V2 p)
{
    float main = sd::box(p, kBoard, 2.5f);
    float tab = sd::box(p, kTab, 1.0f);
    // The capsule runs 30 down from kNotch, past the tab's lower edge at 396, so the notch is open
    // at the bottom.
    float notch = sd::segment(p, kNotch, {kNotch.x, kNotch.y + 30}, 4.0f);
    return std::max(std::min(main, tab), -notch);
}

// Shiny metal: mostly reflection of the room and the soft box.
Rgb metal(V2 p, V3 n, Rgb tint, float shininess = 80, float spec = 0.7f)
{
    float env = Light::environment(Light::reflect(p, n));
    float dif = Light::diffuse(n, 0.3f);
    float s = Light::specular(p, n, shininess);
    // diffuse returns 1 for a surface facing the camera, so on flat metal the tint is scaled by
    // 0.22 plus 0.78 of the environment. The highlight is added in white, untouched by the tint.
    return tint * (0.22f * dif + 0.78f * env) + kWhite * (s * spec);
}

// Dielectric: diffuse colour plus a faint reflection.
Rgb plastic(V2 p, V3 n, Rgb base, float gloss = 0.06f, float shininess = 30)
{
    float dif = Light::diffuse(n, 0.4f);
    float env = Light::environment(Light::reflect(p, n));
    float s = Light::specular(p, n, shininess);
    // The highlight scales with gloss as well, so one number makes a part duller or shinier: gloss
    // 0.05 adds at most 0.125 of white highlight.
    return base * dif + kWhite * (gloss * env + 2.5f * gloss * s);
}

// Each component is described once and visited in several passes.
// Flat parts (pads, leads) are drawn before the shadows are laid down so
// the bodies' shadows fall across them.
enum class Pass { Copper, Silk, Flat, Shadow, Draw };

// Holds the canvas, the masks and the via lists of one picture. The masks and lists are filled but
// never cleared, so a second render on the same object would start from the leftovers of the
// first; renderBoardPhoto makes a fresh one per call.
class Photo {
public:
    // `scale` output pixels per photo pixel: the same photograph for a screen that many
    // times as fine.
    explicit Photo(int scale)
        : scale_(scale),
          cv_(kPhotoWidth, kPhotoHeight, kScale * scale),
          copper_(cv_.newMask()),
          keepout_(cv_.newMask()),
          near_(cv_.newMask()),
          mid_(cv_.newMask()),
          far_(cv_.newMask())
    {}

    std::vector<uint8_t> render();

private:
    using Dist = std::function<float(V2)>;

    // ---- layers -------------------------------------------------------
    void background();
    void boardDropShadow();
    void routing();
    // The steps of routing, in the order they are drawn.
    void fingerStubs();
    void connectorToBridge();
    void bridgeToUarts();
    void bridgeToDecoder();
    void serialLines();
    void clockLines();
    void stitchingVias();
    void pour();
    void boardBase();
    void viaHoles();
    void silkscreen();
    void applyShadows();
    void fingers();
    void parts();
    void bracket();
    void dsub37();
    void dust();
    std::vector<uint8_t> finish();

    // ---- primitives ---------------------------------------------------
    void trace(const std::vector<V2>& path, float width);
    void via(V2 c);
    // Chooses the mask that receives a cast shadow. Auto goes by the part's height; applyShadows
    // later gives each mask its own blur width and darkness.
    enum class Blur { Auto, Near, Mid, Far };
    void shadow(Rect bounds, const Dist& dist, float height, float strength = 1.0f, Blur blur = Blur::Auto);
    void silk(const Text& t, float opacity = 0.92f);
    void silkRect(Rect r, float w = 0.75f);
    void silkLine(V2 a, V2 b, float w = 0.75f);
    void silkDot(V2 c, float r);
    void label(const std::string& s, V2 c, float h = 4.6f, V2 dir = {1, 0});

    // ---- components ---------------------------------------------------
    void pad(Rect r, float dome = 0.8f);
    void epoxyBody(Rect r, float radius, float bevel, float cut, float height);
    void marking(const std::vector<std::string>& lines, V2 c, float h, float gap, Rgb col = kLaser,
                 float opacity = 0.85f);
    void dimple(V2 c, float r, float depth = 0.9f);
    void gullLead(V2 base, V2 out, float len, float w);
    void jLead(V2 base, V2 out, float len, float w);
    void plcc(V2 c, float body, int perSide, float pitch, const std::vector<std::string>& lines, float textH);
    void qfp(V2 c, float body, int perSide, float pitch, const std::vector<std::string>& lines, float textH);
    void soic(V2 c, float bodyW, float bodyH, int perSide, float pitch, bool vertical,
              const std::vector<std::string>& lines, float textH);
    void sot223(V2 c);
    void chipRC(V2 c, bool vertical, bool resistor, float len = 7, float wid = 4);
    void tantalum(V2 c, bool vertical);
    void electrolytic(V2 c, float r);
    void oscillator(Rect r);
    void header2(V2 c, float pitch);
    void squarePin(V2 c, float half);
    void solderJoint(V2 c, float r);
    void sticker(Rect r);
    void screwHead(V2 c, float r);
    void hexStandoff(V2 c, float r);

    int scale_;
    // Has to stay declared before the masks: members are initialised in declaration order, and the
    // constructor sizes the masks with cv_.newMask().
    Canvas cv_;
    // copper_ is the metal that boardBase shows raised under the solder mask. keepout_ is the zone
    // the ground pour and the random vias must stay out of. The other three collect shadows until
    // applyShadows uses them.
    Mask copper_, keepout_, near_, mid_, far_;
    // Blurred copy of copper_, made by boardBase so that copper edges become slopes.
    Mask cuSmooth_;
    // Every via placed so far, stitching vias included; viaHoles drills them after the board is
    // painted.
    std::vector<V2> vias_;
    std::vector<V2> stitching_; // the vias placed at random
    // The pass that component routines act on. render and silkscreen set it before calling
    // parts(), and a stale value would make the components do the previous layer's work again.
    Pass pass_ = Pass::Copper;
};

// ---------------------------------------------------------------------------
// primitives

void Photo::trace(const std::vector<V2>& path, float width)
{
    // Each pair of neighbouring points becomes a capsule, whose round ends overlap and fill the
    // bends. A path of fewer than two points draws nothing.
    for (size_t i = 1; i < path.size(); ++i) {
        V2 a = path[i - 1], b = path[i];
        Rect r{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
        float hw = width / 2;
        cv_.stamp(copper_, r.grown(hw + 1), [&](V2 p) { return sd::segment(p, a, b, hw); });
        // The keep-out is 1.1 wider than the copper on each side, which becomes the visible gap
        // between a trace and the ground pour.
        cv_.stamp(keepout_, r.grown(hw + 2.5f), [&](V2 p) { return sd::segment(p, a, b, hw + 1.1f); });
    }
}

// Stamps a copper disc of radius 1.9 inside a keep-out of radius 3, leaving a ring of 1.1 free of
// pour. The hole cannot be drawn yet because boardBase would paint over it, so the centre is
// remembered for viaHoles.
void Photo::via(V2 c)
{
    cv_.stamp(copper_, rectAround(c, {3, 3}), [&](V2 p) { return sd::circle(p, c, 1.9f); });
    cv_.stamp(keepout_, rectAround(c, {4, 4}), [&](V2 p) { return sd::circle(p, c, 3.0f); });
    vias_.push_back(c);
}

// Adds one part's shadow to the shared masks; nothing gets darker until applyShadows. Stamps keep
// the larger value, so neighbouring or overlapping shadows merge instead of adding up to a darker
// patch.
void Photo::shadow(Rect bounds, const Dist& dist, float height, float strength, Blur group)
{
    // Contact darkening right at the part's edge...
    cv_.stamp(
        near_, bounds.grown(2), [&](V2 p) { return dist(p) - 0.9f; }, 0.6f * strength);
    // ...a broad occlusion from the soft light wrapping round taller parts...
    cv_.stamp(
        far_, bounds.grown(3), [&](V2 p) { return dist(p) - 1.5f; }, 0.3f * strength * std::min(1.0f, height / 10.0f));
    // ...and the cast shadow, swept from the foot of the part to its top.
    if (group == Blur::Auto)
        group = height < 6 ? Blur::Near : height < 16 ? Blur::Mid : Blur::Far;
    // With Auto, a chip resistor of height 2.5 goes to near_, a body of 15 to mid_ and a can of 30
    // to far_: the taller the part, the softer its shadow.
    Mask& m = group == Blur::Near ? near_ : group == Blur::Mid ? mid_ : far_;
    // Opposite to the horizontal part of Light::key(), whose z is 1 before normalising, so a point
    // at height h throws its shadow h * (0.45, 0.6) away. Turning the light means changing both
    // places.
    const V2 dir{0.45f, 0.6f};
    // One stamp for each 2.5 of height keeps the sweep free of gaps: height 15 gives 6 stamps, the
    // last one shifted by (6.75, 9). Parts lower than 2.5 still get one.
    int steps = std::max(1, static_cast<int>(height / 2.5f));
    for (int i = 1; i <= steps; ++i) {
        V2 off = dir * (height * static_cast<float>(i) / static_cast<float>(steps));
        cv_.stamp(
            m, bounds.moved(off), [&](V2 p) { return dist(p - off); }, strength);
    }
}

// Text serves as its own distance function, so glyphs are filled like any other shape. The noise
// varies both brightness and coverage, which makes the print look slightly worn.
void Photo::silk(const Text& t, float opacity)
{
    cv_.fill(
        t.bounds(), t,
        [&](V2 p, float) {
            float n = valueNoise(p.x * 1.9f, p.y * 1.9f, 31);
            return Rgba{kInk * (0.9f + 0.1f * n), 0.78f + 0.22f * n};
        },
        opacity);
}

void Photo::silkRect(Rect r, float w)
{
    // The absolute value of the box distance turns the filled rectangle into an outline: places
    // within w / 2 of the edge, on either side, are inked.
    cv_.fill(
        r.grown(w), [&](V2 p) { return std::fabs(sd::box(p, r)) - w / 2; },
        [&](V2 p, float) {
            float n = valueNoise(p.x * 1.9f, p.y * 1.9f, 37);
            return Rgba{kInk * (0.9f + 0.1f * n), 0.75f + 0.25f * n};
        },
        0.9f);
}

void Photo::silkLine(V2 a, V2 b, float w)
{
    Rect r{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    cv_.fill(
        r.grown(w), [&](V2 p) { return sd::segment(p, a, b, w / 2); },
        [&](V2, float) {
            return Rgba{kInk, 0.9f};
        });
}

void Photo::silkDot(V2 c, float r)
{
    cv_.fill(
        rectAround(c, {r, r}), [&](V2 p) { return sd::circle(p, c, r); },
        [&](V2, float) {
            return Rgba{kInk, 0.9f};
        });
}

// Prints only in the silkscreen pass, so parts() can name a component next to where it places it,
// although that code runs in every pass.
void Photo::label(const std::string& s, V2 c, float h, V2 dir)
{
    if (pass_ == Pass::Silk)
        silk(Text::centred(s, c, h, dir));
}

// ---------------------------------------------------------------------------
// layers

void Photo::background()
{
    // A light grey sheet of paper, lit from the top left.
    cv_.forEach({0, 0, kPhotoWidth, kPhotoHeight}, [&](int x, int y, V2 p) {
        // Brightness starts at 0.9 in the top-left corner and drops by 0.06 for each 1000 of x +
        // y. The two noises add broad stains and a fine paper grain.
        float g = 0.9f - 0.06f * (p.x + p.y) / 1000.0f;
        float n = fbm(p.x * 0.02f, p.y * 0.02f, 3, 3) - 0.5f;
        float fine = valueNoise(p.x * 0.9f, p.y * 0.9f, 5) - 0.5f;
        Rgb c = rgb8(226, 226, 222) * (g + 0.03f * n + 0.012f * fine);
        cv_.at(x, y) = c;
    });
}

// Darkens the sheet before anything is laid on it. It uses a mask of its own because the shared
// shadow masks are applied much later, over the finished board. The darkened area beneath the card
// disappears when the opaque board and bracket are painted over it.
void Photo::boardDropShadow()
{
    // The card lies a few millimetres above the sheet on its bracket.
    Mask m = cv_.newMask();
    // Right and down, the same side on which the parts cast their shadows.
    const V2 off{5, 7};
    cv_.stamp(m, kBoard.grown(2).moved(off), [&](V2 p) { return boardDist(p - off); });
    cv_.stamp(m, Rect{0, 0, 70, 414}, [&](V2 p) { return sd::box(p - off, Rect{6, 6, 60, 410}, 2); });
    // blur counts in buffer pixels, so the 6 photo pixels are multiplied by the canvas scale: 18
    // for the photograph at its own size.
    blur(m, 6.0f * static_cast<float>(cv_.scale()));
    cv_.forEach({0, 0, kPhotoWidth, kPhotoHeight}, [&](int x, int y, V2) {
        float s = m.at(x, y);
        if (s > 0)
            cv_.at(x, y) = cv_.at(x, y) * (1 - 0.42f * s);
    });
}

namespace {
using Path = std::vector<V2>;

// Vertical, 45 degree diagonal, vertical.
Path routeV(V2 a, V2 b, float yBend)
{
    // The diagonal covers the whole sideways distance, so its height equals |dx|. From (290, 356)
    // to (326.5, 304) with yBend 348, dx is 36.5 and the route turns at (290, 348) and (326.5,
    // 311.5) before its last leg up to 304.
    float dx = b.x - a.x;
    float sy = b.y > a.y ? 1.0f : -1.0f;
    return {a, {a.x, yBend}, {b.x, yBend + sy * std::fabs(dx)}, b};
}
// Horizontal, 45 degree diagonal, horizontal.
Path routeH(V2 a, V2 b, float xBend)
{
    // The same idea turned on its side: from (314, 250) to (270, 232) with xBend 300, dy is -18
    // and the route turns at (300, 250) and (282, 232).
    float dy = b.y - a.y;
    float sx = b.x > a.x ? 1.0f : -1.0f;
    return {a, {xBend, a.y}, {xBend + sx * std::fabs(dy), b.y}, b};
}
// The edge connector's fingers stand this far apart.
constexpr float kFingerPitch = 4.3f;
} // namespace

// Lays all traces into the copper and keep-out masks. The stitching vias come last because they
// look for free places in the keep-out mask, which by then has to contain the pads and every
// trace.
void Photo::routing()
{
    fingerStubs();
    connectorToBridge();
    bridgeToUarts();
    bridgeToDecoder();
    serialLines();
    clockLines();
    stitchingVias();
}

void Photo::fingerStubs()
{
    // Finger stubs down at the edge connector, each to a via.
    for (int i = 0;; ++i) {
        // Runs from x = 211.5 at i = 0 to 491 at i = 65. fingers() uses the same start, pitch and
        // limit, and the stubs meet their fingers only while both agree.
        float x = 211.5f + static_cast<float>(i) * kFingerPitch;
        if (x > 492)
            break;
        // Positions 5, 6 and 7 (x = 233, 237.3 and 241.6) fall on the key notch and are left out.
        if (std::fabs(x - kNotch.x) < 6)
            continue;
        // Neighbouring vias alternate between two rows. In a single row, discs of radius 1.9 at a
        // pitch of 4.3 would nearly touch.
        float vy = (i % 2) ? 356.0f : 362.5f;
        trace({{x, 374}, {x, vy}}, 1.0f);
        // Stubs 1, 4, 7 and so on end without a via, which breaks the regular pattern.
        if (i % 3 != 1)
            via({x, vy});
    }
}

void Photo::connectorToBridge()
{
    // PCI bus from the connector up into the bridge's bottom and left pins.
    for (int i = 0; i < 14; ++i) {
        // The lines start two finger pitches (8.6) apart and arrive at a pin pitch of 2.7, so the
        // bundle narrows towards the bridge.
        float fx = 290.0f + static_cast<float>(i) * kFingerPitch * 2;
        float lx = 326.5f + static_cast<float>(i) * 2.7f;
        trace(routeV({fx, 356}, {lx, 304}, 348.0f - static_cast<float>(i) * 0.0f), 0.9f);
    }
    for (int i = 0; i < 12; ++i) {
        float fx = 215.5f + static_cast<float>(i) * kFingerPitch * 2;
        float ly = 296.0f - static_cast<float>(i) * 2.7f;
        // bendY and ly fall together by 2.7 per line, so their difference stays 44. Each diagonal
        // therefore has the same length, and the bundle stays parallel.
        float bendY = 340.0f - static_cast<float>(i) * 2.7f;
        trace({{fx, 356}, {fx, bendY}, {fx + (bendY - ly), ly}, {314, ly}}, 0.9f);
    }
    // Right side of the connector: power and local bus to buffer and EEPROM.
    for (int i = 0; i < 10; ++i) {
        float fx = 420.0f + static_cast<float>(i) * kFingerPitch * 2;
        float ty = 296.0f - static_cast<float>(i) * 3.0f;
        // Each line shifts 30 to the left. The bend moves up by 1.5 per line, which keeps the
        // diagonals from merging into one.
        trace(routeV({fx, 356}, {fx - 30, ty}, 344.0f - static_cast<float>(i) * 1.5f), 0.9f);
    }
    trace({{250, 362}, {250, 340}, {262, 328}, {300, 328}}, 2.6f); // +5 V
    trace({{480, 362}, {480, 335}, {500, 315}, {540, 315}}, 2.6f); // +3.3 V
}

void Photo::bridgeToUarts()
{
    // Bridge to the two UARTs (local bus).
    for (int i = 0; i < 14; ++i) {
        // The bridge end has a spacing of 2.7 and the UART end 4.0, so the bundle fans out. Moving
        // the bend by 0.6 per line spreads the corners.
        float by = 250.0f + static_cast<float>(i) * 2.7f;
        float uy = 232.0f + static_cast<float>(i) * 4.0f;
        trace(routeH({314, by}, {270, uy}, 300.0f - static_cast<float>(i) * 0.6f), 0.8f);
    }
    for (int i = 0; i < 12; ++i) {
        float bx = 327.0f + static_cast<float>(i) * 2.7f;
        float ux = 270.0f;
        float uy = 60.0f + static_cast<float>(i) * 4.0f;
        float laneX = 282.0f + static_cast<float>(i) * 2.2f;
        trace({{bx, 242},
               {bx, 236.0f - static_cast<float>(i) * 1.0f},
               {laneX, 236.0f - static_cast<float>(i) * 1.0f - (bx - laneX)},
               {laneX, uy + (laneX - ux)},
               {ux, uy}},
              0.8f);
    }
}

void Photo::bridgeToDecoder()
{
    // Bridge to the address decoder and the bus buffer.
    for (int i = 0; i < 8; ++i) {
        // These columns match the pin spacing of 2.7 on the bridge's top side, so the lines run
        // straight up without a bend.
        float bx = 330.0f + static_cast<float>(i) * 2.7f;
        trace({{bx, 242}, {bx, 198}}, 0.8f);
    }
    for (int i = 0; i < 10; ++i) {
        float by = 252.0f + static_cast<float>(i) * 2.7f;
        trace(routeH({376, by}, {410.0f + static_cast<float>(i) * 4.3f, 196}, 384.0f + static_cast<float>(i) * 0.0f),
              0.8f);
    }
}

void Photo::serialLines()
{
    // UART serial lines out to the transceivers, then the terminations and
    // the connector pins.
    for (int port = 0; port < 8; ++port) {
        // Centre of the port's row: 173 units from y = 147 divided into eight, giving 157.8 for
        // port 0 and 309.2 for port 7. silkscreen() and parts() repeat this formula, and all three
        // have to change together or traces, names and parts drift apart.
        float rowY = 147.0f + 173.0f * (static_cast<float>(port) + 0.5f) / 8.0f;
        // Ports 0 to 3 leave the upper UART from y = 62, ports 4 to 7 the lower one from y = 232,
        // each 14 below the last.
        float uy = port < 4 ? 62.0f + static_cast<float>(port) * 14.0f : 232.0f + static_cast<float>(port - 4) * 14.0f;
        for (int k = 0; k < 2; ++k) {
            float y0 = uy + static_cast<float>(k) * 4.0f;
            // The two lines of a port start 4 apart and end 9 apart, evenly placed around the
            // row's centre.
            float y1 = rowY - 4.5f + static_cast<float>(k) * 9.0f;
            trace(routeH({186, y0}, {168, y1}, 178.0f - static_cast<float>(k) * 2.0f), 0.8f);
        }
        trace({{136, rowY - 3}, {125, rowY - 3}, {121, rowY}}, 0.9f);
        trace({{97, rowY + 4.5f}, {80, rowY + 4.5f}, {76, rowY + 0.5f}}, 0.9f);
    }
    for (int i = 0; i < 19; ++i) {
        // Same start and spacing as the first column of solder joints in parts(), so each of the
        // 19 short traces begins under a joint.
        float y = 125.0f + static_cast<float>(i) * 9.44f;
        trace({{66, y}, {78, y}}, 0.9f);
    }
}

// Draws the oscillator's way to the jumper, the long run from the jumper's other side, and a
// branch down from the oscillator. The points are fixed by hand, so moving either part means
// moving them too.
void Photo::clockLines()
{
    // Clock from the oscillator through the jumper to both UARTs.
    trace({{566, 228}, {560, 228}}, 1.0f);
    trace({{593, 228},
           {595, 228},
           {595, 200},
           {590, 195},
           {480, 195},
           {470, 185},
           {470, 140},
           {460, 130},
           {290, 130},
           {280, 120}},
          1.0f);
    trace({{490, 240}, {476, 240}, {466, 250}, {466, 310}}, 1.0f);
}

void Photo::stitchingVias()
{
    // Decoupling and ground stitching vias.
    // Placed at random, but clear of pads, traces, part bodies and text.
    const Rect busy[] = {{186, 40, 272, 132},  {186, 212, 272, 304}, {310, 238, 380, 306}, {318, 143, 372, 197},
                         {402, 180, 458, 212}, {412, 262, 436, 290}, {484, 200, 564, 256}, {560, 200, 597, 245},
                         {326, 20, 440, 56},   {378, 64, 504, 120},  {280, 30, 320, 80},   {510, 26, 590, 80},
                         {88, 120, 185, 325},  {490, 296, 575, 334}, {84, 30, 135, 118},   {90, 338, 180, 362},
                         {536, 340, 580, 360}};
    // The branch below calls parts() and routing() on a second Photo at scale 1, which takes the
    // random path itself and so cannot recurse further.
    if (scale_ != 1) {
        // Where they fall depends on the keep-out mask's pixels: take the places of the
        // photograph at its own size, so that every render shows the same board.
        Photo reference(1);
        // Same order as in render: the pads have to be in the keep-out mask before routing
        // searches it. Nothing is painted on the reference; it exists for its masks and its list
        // of places.
        reference.pass_ = Pass::Copper;
        reference.parts();
        reference.routing();
        // Only the random vias are taken over. The fixed ones are already in this Photo, since its
        // own routing steps placed them before this one.
        for (V2 c : reference.stitching_)
            via(c);
        stitching_ = reference.stitching_;
        return;
    }
    // The fixed seed gives the same board on every run. Adding or removing a draw below, or
    // changing an earlier trace, can move all the vias that follow.
    Rng rng(1977);
    int placed = 0;
    // Stops at 45 vias, or after 2000 tries if the free space runs out first, so a crowded board
    // gets fewer vias instead of an endless loop.
    for (int attempt = 0; attempt < 2000 && placed < 45; ++attempt) {
        // Braces guarantee that x is drawn before y. With a function call in their place the order
        // would be up to the compiler, and so would the board.
        V2 c{rng.range(90, 590), rng.range(24, 350)};
        bool clear = true;
        for (const Rect& r : busy)
            if (c.x > r.x0 && c.x < r.x1 && c.y > r.y0 && c.y < r.y1)
                clear = false;
        // Probes an 11 x 11 grid around the place in buffer pixels. Integer division turns dx = 1
        // to 5 into offsets 1, 3, 4, 6 and 7, so the probe reaches about 2.3 photo pixels. kScale
        // alone converts the coordinates because this path runs at scale 1.
        for (int dy = -5; dy <= 5 && clear; ++dy)
            for (int dx = -5; dx <= 5 && clear; ++dx)
                if (keepout_.sample(static_cast<int>(c.x * kScale) + dx * kScale / 2,
                                    static_cast<int>(c.y * kScale) + dy * kScale / 2)
                    > 0)
                    clear = false;
        if (!clear)
            continue;
        // Also stamps the keep-out mask, so later candidates are turned away from this via just as
        // they are from traces.
        via(c);
        stitching_.push_back(c);
        ++placed;
    }
}

// Fills free board area with copper. It reads the keep-out mask, so it has to follow both the pads
// and the routing; anything stamped afterwards would get no clearance.
void Photo::pour()
{
    // Ground pour on the top layer with clearance around everything else.
    cv_.forEach(kBoard, [&](int x, int y, V2 p) {
        // Zero up to 3 inside the board's edge and full from 3.5 on, which leaves a bare margin
        // along the outline with a soft border.
        float inside = clamp01(-(boardDist(p) + 3.0f) * 2);
        // The pour is limited to the right-hand part above the edge connector; elsewhere the
        // copper mask keeps just its traces and vias.
        bool region = p.x > 380 && p.y < 330;
        if (!region)
            return;
        float v = inside * (1 - keepout_.at(x, y));
        // The maximum preserves traces and vias already in the mask: inside their own keep-out the
        // pour's value is zero and would otherwise erase them.
        copper_.at(x, y) = std::max(copper_.at(x, y), v);
    });
}

// Paints the solder mask over laminate and copper. The copper mask acts as a height map: its
// slopes tilt the normal, so traces catch the light as low ridges, and its value picks the lighter
// green.
void Photo::boardBase()
{
    // The blur works in place, so it is applied to a copy.
    cuSmooth_ = copper_;
    const int s = cv_.scale();
    blur(cuSmooth_, 0.7f * static_cast<float>(s));
    // The slope is measured between buffer pixels and gets smaller as the canvas gets finer.
    // Multiplying by the scale cancels that, so ridges look equally high at each scale.
    const float k = 0.9f * static_cast<float>(s); // how strongly copper edges raise the mask
    cv_.fill(Rect{40, 10, 600, 400}, boardDist, [&](V2 p, float d) {
        // p is a pixel centre, so p.x * s is the pixel's index plus one half, and truncation gives
        // back the index.
        int ix = static_cast<int>(p.x * static_cast<float>(s)), iy = static_cast<int>(p.y * static_cast<float>(s));
        float cu = cuSmooth_.sample(ix, iy);
        float gx = cuSmooth_.sample(ix + 1, iy) - cuSmooth_.sample(ix - 1, iy);
        float gy = cuSmooth_.sample(ix, iy + 1) - cuSmooth_.sample(ix, iy - 1);
        // Brightness rising to the right means ground rising to the right, which tilts the surface
        // to the left; hence the minus signs.
        V3 n = normalize({-gx * k, -gy * k, 1});
        // glass weave of the laminate, faintly visible where there is no copper
        float wx = std::sin(p.x * 2.2f), wy = std::sin(p.y * 2.2f);
        // The sign of the product switches between two stripe directions in a chequerboard, like
        // threads passing over and under each other.
        float weave = (wx * wy > 0 ? std::fabs(wx) : std::fabs(wy)) - 0.5f;
        float mott = fbm(p.x * 0.035f, p.y * 0.035f, 7, 4) - 0.5f;
        float grain = valueNoise(p.x * 1.3f, p.y * 1.3f, 8) - 0.5f;
        Rgb base = mix(kMaskBare, kMaskCopper, cu);
        // The factor (1 - cu) fades the weave out under copper, where the laminate would be
        // hidden.
        float shade = Light::diffuse(n, 0.62f) * (1 + 0.16f * mott + 0.05f * grain + (1 - cu) * 0.07f * weave);
        Rgb c = base * shade;
        float env = Light::environment(Light::reflect(p, n));
        c = c + rgb8(230, 240, 255) * (0.11f * env + 0.35f * Light::specular(p, n, 120));
        // thin pale rim where the mask stops short of the routed edge
        float rim = smoothstep(-1.4f, -0.4f, d);
        // The rim grows from 1.4 to 0.4 inside the edge and replaces at most 70 % of the green.
        c = mix(c, rgb8(150, 160, 96) * Light::diffuse(n, 0.6f), rim * 0.7f);
        return Rgba{c, 1};
    });
}

// Drills the recorded vias. It has to follow boardBase, which paints every pixel of the board and
// would cover the holes.
void Photo::viaHoles()
{
    for (V2 c : vias_) {
        auto dist = [c](V2 p) { return sd::circle(p, c, 0.85f); };
        cv_.fill(rectAround(c, {2, 2}), dist, [&](V2 p, float d) {
            V2 g = gradient(dist, p);
            // Negating the outward direction tilts the walls towards the middle, so the light
            // reads them as a hollow instead of a bump.
            V3 n = bevelNormal({-g.x, -g.y}, d, 0.8f, 1.2f);
            return Rgba{rgb8(8, 44, 20) * Light::diffuse(n, 0.5f), 0.92f};
        });
    }
}

// Prints the fixed texts, then lets parts() add each component's outline and name. Bodies, leads
// and shadows come later and cover the print where they overlap it.
void Photo::silkscreen()
{
    pass_ = Pass::Silk;
    // Product name and board marks: the model and the maker as the program names them.
    silk(Text("OCTA-422(485)", {388, 74}, 9.0f, {1, 0}, 0.12f));
    silk(Text("RS-422/485  8-PORT", {388, 88}, 5.6f));
    silk(Text("SERIAL ADAPTER", {388, 97}, 5.6f));
    silk(Text("REV 1.2", {388, 108}, 4.6f));
    // The start is set back by the text's own length, so the word ends at x = 494, just inside the
    // frame, whatever its length.
    silk(Text("Quorvex", {494 - Text::advance("Quorvex", 5.6f), 107}, 5.6f));
    silkRect({382, 68, 500, 116}, 0.8f);
    silk(Text("94V-0", {548, 346}, 4.6f));
    silk(Text("E213456", {540, 354}, 4.2f));
    silk(Text("MADE IN TAIWAN", {96, 346}, 4.6f));
    silk(Text("0427", {96, 355}, 4.6f));
    // Termination jumpers beside the connector.
    silk(Text::centred("OUTPUT", {100, 133}, 4.4f));
    silk(Text::centred("INPUT", {117, 141}, 4.4f));
    for (int i = 0; i < 8; ++i) {
        // The row formula of serialLines() and parts(), which puts each name beside its jumper.
        float rowY = 147.0f + 173.0f * (static_cast<float>(i) + 0.5f) / 8.0f;
        std::string ref = "J" + std::to_string(i + 1);
        silk(Text::centred(ref, {85, rowY}, 4.4f));
    }
    silkRect({92, 146.5f, 125, 320.5f});
    // Clock jumper next to the oscillator.
    silk(Text::centred("X8 CLK", {579.5f, 211.5f}, 4.6f));
    silkDot({567.5f, 239}, 0.9f);
    // pass_ is still Silk here, so this call prints outlines and labels and paints no bodies.
    parts();
}

// Blurs the collected masks and darkens the whole picture once. Everything painted before this
// call receives shadows and everything painted after it does not, which is why leads come before
// and bodies after.
void Photo::applyShadows()
{
    // The blur widths are given in photo pixels and scaled to buffer pixels, so shadows are
    // equally soft at each scale.
    const float s = static_cast<float>(cv_.scale());
    blur(near_, 1.1f * s);
    blur(mid_, 2.2f * s);
    blur(far_, 4.5f * s);
    cv_.forEach({0, 0, kPhotoWidth, kPhotoHeight}, [&](int x, int y, V2) {
        // The three kinds multiply, so the result never reaches black: a contact shadow of 0.6
        // under a full medium one leaves 0.67 * 0.38 = 0.25 of the light.
        float f = (1 - 0.55f * std::min(1.0f, near_.at(x, y))) * (1 - 0.62f * std::min(1.0f, mid_.at(x, y)))
            * (1 - 0.55f * std::min(1.0f, far_.at(x, y)));
        if (f < 1)
            cv_.at(x, y) = cv_.at(x, y) * f;
    });
}

// Paints the gold contacts on the edge tab, directly over the board layer. Start, pitch, end and
// notch test repeat those of fingerStubs(), so that a stub leads to each finger position.
void Photo::fingers()
{
    const float pitch = 4.3f;
    Rng rng(404);
    for (int i = 0;; ++i) {
        float x = 211.5f + static_cast<float>(i) * pitch;
        if (x > 492)
            break;
        if (std::fabs(x - kNotch.x) < 6)
            continue;
        // Three contacts start 4.5 lower than the rest.
        bool shortPin = (i == 9 || i == 11 || i == 40);
        Rect r{x - 1.45f, shortPin ? 378.0f : 373.5f, x + 1.45f, 394.6f};
        auto dist = [r](V2 p) { return sd::box(p, r, 0.9f); };
        // One draw per finger that is really painted. The notch positions were skipped before this
        // line and use up no random number.
        float wear = rng.range(0.9f, 1.05f);
        cv_.fill(r, dist, [&](V2 p, float d) {
            V2 g = gradient(dist, p);
            V3 n = bevelNormal(g, d, 0.6f, 0.6f);
            // faint wiping marks from being plugged in
            float streak = valueNoise(p.x * 3.0f, p.y * 0.25f, 77) - 0.5f;
            // The extra tilt in y runs from about -0.29 at a finger's top to -0.07 at its foot, so
            // the reflection changes along the contact and it does not look like flat yellow.
            n = normalize({n.x + 0.05f * streak, n.y - 0.18f + 0.01f * (p.y - 384), n.z});
            Rgb c = metal(p, n, kGold * wear, 40, 0.45f);
            return Rgba{c * (1 + 0.08f * streak), 1};
        });
    }
}

// ---------------------------------------------------------------------------
// components

void Photo::pad(Rect r, float dome)
{
    // A pad takes part in two passes: in Copper it reserves room in the keep-out mask, in Flat it
    // is painted as tinned metal. In other passes it does nothing, so callers need not check.
    auto dist = [r](V2 p) { return sd::box(p, r, 0.35f); };
    if (pass_ == Pass::Copper) {
        // No copper is stamped, just a clearance of 1.3 around the pad, which holds back the
        // ground pour and the random vias.
        cv_.stamp(keepout_, r.grown(3), [&](V2 p) { return dist(p) - 1.3f; });
        return;
    }
    if (pass_ != Pass::Flat)
        return;
    cv_.fill(r, dist, [&](V2 p, float d) {
        V2 g = gradient(dist, p);
        // The surface curves down towards the edge over 1.1; a larger dome makes the solder look
        // fuller.
        V3 n = bevelNormal(g, d, 1.1f, dome);
        float spark = valueNoise(p.x * 2.5f, p.y * 2.5f, 91) - 0.5f;
        return Rgba{metal(p, n, kTin * (0.92f + 0.1f * spark), 60, 0.5f), 1};
    });
}

// Shared body of the moulded packages. It casts its shadow in one pass and is painted in another;
// cut is the leg length of the bevelled top-left corner, and 0 leaves the corner whole.
void Photo::epoxyBody(Rect r, float radius, float bevel, float cut, float height)
{
    auto dist = [=](V2 p) {
        float d = sd::box(p, r, radius);
        // Points whose offsets from the top-left corner add up to less than cut count as outside;
        // 0.7071 turns that sum into a true distance. With cut 5 the corner itself lies 3.5
        // outside the shape.
        if (cut > 0)
            d = std::max(d, -((p.x - r.x0) + (p.y - r.y0) - cut) * 0.7071f);
        return d;
    };
    if (pass_ == Pass::Shadow) {
        shadow(r, dist, height);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(r, dist, [&](V2 p, float d) {
        V2 g = gradient(dist, p);
        V3 n = bevelNormal(g, d, bevel, 1.4f);
        float tex = valueNoise(p.x * 2.2f, p.y * 2.2f, 13) - 0.5f;
        float mott = fbm(p.x * 0.2f, p.y * 0.2f, 17, 3) - 0.5f;
        // A fine and a coarse noise, each changing the colour by up to an eighth, keep the black
        // from looking flat.
        Rgb base = kEpoxy * (1 + 0.25f * tex + 0.25f * mott);
        return Rgba{plastic(p, n, base, 0.05f, 25), 1};
    });
}

void Photo::marking(const std::vector<std::string>& lines, V2 c, float h, float gap, Rgb col, float opacity)
{
    // The test for an empty list also protects the next line, where size() - 1 would wrap round to
    // a huge number.
    if (pass_ != Pass::Draw || lines.empty())
        return;
    float total = static_cast<float>(lines.size()) * h + static_cast<float>(lines.size() - 1) * gap;
    // Centre of the first line, so that the block as a whole is centred on c. Three lines of
    // height 4.6 with a gap of 2.53 are 18.86 high and sit at -7.13, 0 and 7.13.
    float y = c.y - total / 2 + h / 2;
    for (const std::string& s : lines) {
        Text t = Text::centred(s, {c.x, y}, h, {1, 0}, 0.04f);
        cv_.fill(
            t.bounds(), t,
            [&](V2 p, float) {
                float n = valueNoise(p.x * 2.0f, p.y * 2.0f, 55);
                return Rgba{col * (0.92f + 0.1f * n), 0.85f + 0.15f * n};
            },
            opacity);
        y += h + gap;
    }
}

// Paints a moulding mark on a package. It belongs after epoxyBody in the same routine, because the
// body would cover it.
void Photo::dimple(V2 c, float r, float depth)
{
    if (pass_ != Pass::Draw)
        return;
    auto dist = [c, r](V2 p) { return sd::circle(p, c, r); };
    cv_.fill(rectAround(c, {r, r}), dist, [&](V2 p, float d) {
        V2 g = gradient(dist, p);
        // The negated direction makes the rim slope inwards; the slope takes up 80 % of the radius
        // and leaves a small flat floor.
        V3 n = bevelNormal({-g.x, -g.y}, d, r * 0.8f, depth);
        return Rgba{plastic(p, n, kEpoxy * 0.8f, 0.12f, 40), 0.9f};
    });
}

// Paints one gull-wing lead from base towards out. It does not check pass_, so the caller has to
// restrict it to the flat pass. out has to be a unit vector along x or y, as the lead is an
// upright rectangle.
void Photo::gullLead(V2 base, V2 out, float len, float w)
{
    V2 side{-out.y, out.x};
    V2 c = base + out * (len / 2);
    // One formula serves both directions: along the axis of out the half size is len / 2, along
    // the other w / 2, because the components of out and side are 0 or 1 in size.
    V2 half{std::fabs(out.x) * len / 2 + std::fabs(side.x) * w / 2,
            std::fabs(out.y) * len / 2 + std::fabs(side.y) * w / 2};
    Rect r = rectAround(c, half);
    auto dist = [r](V2 p) { return sd::box(p, r, 0.25f); };
    cv_.fill(r, dist, [&](V2 p, float) {
        float t = clamp01(dot(p - base, out) / len);
        // A bell curve with its peak of 1.3 a third of the way along tilts the metal there, which
        // shows as the bend where the lead drops to the pad.
        float s = 1.3f * std::exp(-((t - 0.33f) / 0.13f) * ((t - 0.33f) / 0.13f));
        // Runs from -1 to 1 over the lead's width and rounds its sides.
        float across = dot(p - c, side) / (w / 2);
        V3 n = normalize({out.x * s + side.x * across * 0.45f, out.y * s + side.y * across * 0.45f, 1});
        return Rgba{metal(p, n, kTin, 50, 0.6f), 1};
    });
}

// Same layout and the same demands as gullLead, but the lead curls under the body.
void Photo::jLead(V2 base, V2 out, float len, float w)
{
    V2 side{-out.y, out.x};
    V2 c = base + out * (len / 2);
    V2 half{std::fabs(out.x) * len / 2 + std::fabs(side.x) * w / 2,
            std::fabs(out.y) * len / 2 + std::fabs(side.y) * w / 2};
    Rect r = rectAround(c, half);
    auto dist = [r](V2 p) { return sd::box(p, r, 0.4f); };
    cv_.fill(r, dist, [&](V2 p, float) {
        float t = clamp01(dot(p - base, out) / len);
        float across = dot(p - c, side) / (w / 2);
        // The tilt grows with the square of the distance, from flat at the body to 1.8 at the
        // outer end, where the metal turns downwards.
        float s = 1.8f * t * t;
        V3 n = normalize({out.x * s + side.x * across * 0.4f, out.y * s + side.y * across * 0.4f, 1});
        return Rgba{metal(p, n, kTin, 50, 0.6f), 1};
    });
}

void Photo::plcc(V2 c, float body, int perSide, float pitch, const std::vector<std::string>& lines, float textH)
{
    // Handles all five passes itself: pads decide for themselves, Silk draws the outline and
    // returns, Flat adds the leads, and epoxyBody and the marks deal with the last two.
    float hb = body / 2;
    const std::array<V2, 4> outs{V2{0, -1}, V2{1, 0}, V2{0, 1}, V2{-1, 0}};
    // pads
    for (V2 out : outs) {
        V2 side{-out.y, out.x};
        for (int i = 0; i < perSide; ++i) {
            // Offset from the middle of the side, so the row is centred for odd and even counts:
            // 17 leads at 3.8 run from -30.4 to 30.4, with lead 8 at 0.
            float o = (static_cast<float>(i) - (static_cast<float>(perSide) - 1) / 2) * pitch;
            V2 pc = c + out * (hb + 1.2f) + side * o;
            // 3.2 is half the pad's length away from the body and 1.1 half its width; out and side
            // pick which of them applies to x and which to y.
            V2 half{std::fabs(out.x) * 3.2f + std::fabs(side.x) * 1.1f,
                    std::fabs(out.y) * 3.2f + std::fabs(side.y) * 1.1f};
            pad(rectAround(pc, half), 1.0f);
        }
    }
    Rect r = rectAround(c, {hb, hb});
    if (pass_ == Pass::Silk) {
        silkRect(r.grown(6.5f));
        silkDot({r.x0 - 4, r.y0 - 4}, 1.2f);
        return;
    }
    if (pass_ == Pass::Flat) {
        for (V2 out : outs) {
            V2 side{-out.y, out.x};
            for (int i = 0; i < perSide; ++i) {
                float o = (static_cast<float>(i) - (static_cast<float>(perSide) - 1) / 2) * pitch;
                // Starts 0.5 inside the body's edge. The body is painted in a later pass and
                // covers that end, so no gap shows between them.
                jLead(c + out * (hb - 0.5f) + side * o, out, 2.4f, 1.5f);
            }
        }
    }
    // Height 15 stays just under the limit of 16 in shadow(), so the cast shadow gets the medium
    // blur.
    epoxyBody(r, 0.8f, 2.6f, 5.0f, 15.0f);
    if (pass_ != Pass::Draw)
        return;
    dimple({c.x, r.y0 + 8}, 2.6f);
    dimple({r.x0 + 8, r.y1 - 8}, 3.2f, 0.4f);
    dimple({r.x1 - 8, r.y1 - 8}, 3.2f, 0.4f);
    marking(lines, {c.x, c.y + 2}, textH, textH * 0.55f);
}

// Flat package with gull-wing leads on four sides. The structure follows plcc, but pads and leads
// reach further out: a lead ends 5.9 from the body on a pad that spans 1.4 to 6.6.
void Photo::qfp(V2 c, float body, int perSide, float pitch, const std::vector<std::string>& lines, float textH)
{
    float hb = body / 2;
    const std::array<V2, 4> outs{V2{0, -1}, V2{1, 0}, V2{0, 1}, V2{-1, 0}};
    for (V2 out : outs) {
        V2 side{-out.y, out.x};
        for (int i = 0; i < perSide; ++i) {
            float o = (static_cast<float>(i) - (static_cast<float>(perSide) - 1) / 2) * pitch;
            V2 pc = c + out * (hb + 4.0f) + side * o;
            V2 half{std::fabs(out.x) * 2.6f + std::fabs(side.x) * 0.8f,
                    std::fabs(out.y) * 2.6f + std::fabs(side.y) * 0.8f};
            pad(rectAround(pc, half), 0.9f);
        }
    }
    Rect r = rectAround(c, {hb, hb});
    if (pass_ == Pass::Silk) {
        silkRect(r.grown(1.5f));
        silkDot({r.x0 - 4, r.y0 - 4}, 1.2f);
        return;
    }
    if (pass_ == Pass::Flat) {
        for (V2 out : outs) {
            V2 side{-out.y, out.x};
            for (int i = 0; i < perSide; ++i) {
                float o = (static_cast<float>(i) - (static_cast<float>(perSide) - 1) / 2) * pitch;
                // As in plcc, the inner end hides under the body painted later.
                gullLead(c + out * (hb - 0.3f) + side * o, out, 6.2f, 1.05f);
            }
        }
    }
    epoxyBody(r, 0.6f, 1.6f, 3.0f, 9.0f);
    if (pass_ != Pass::Draw)
        return;
    dimple({r.x0 + 6, r.y0 + 6}, 1.8f);
    marking(lines, c, textH, textH * 0.55f);
}

// bodyW is the length along the rows of leads and bodyH the width across them, whichever way the
// chip lies. vertical turns the chip by a quarter, so bodyW then runs along y.
void Photo::soic(V2 c, float bodyW, float bodyH, int perSide, float pitch, bool vertical,
                 const std::vector<std::string>& lines, float textH)
{
    // Leads leave the long sides: top/bottom when horizontal.
    V2 half = vertical ? V2{bodyH / 2, bodyW / 2} : V2{bodyW / 2, bodyH / 2};
    // Leads leave two opposite sides: left and right when vertical, top and bottom otherwise.
    std::array<V2, 2> outs = vertical ? std::array<V2, 2>{V2{-1, 0}, V2{1, 0}} : std::array<V2, 2>{V2{0, -1}, V2{0, 1}};
    float hb = bodyH / 2;
    for (V2 out : outs) {
        // Absolute values make side point right or down for both rows, so lead i lies opposite
        // lead i.
        V2 side{std::fabs(out.y), std::fabs(out.x)};
        for (int i = 0; i < perSide; ++i) {
            float o = (static_cast<float>(i) - (static_cast<float>(perSide) - 1) / 2) * pitch;
            V2 pc = c + out * (hb + 2.6f) + side * o;
            V2 ph{std::fabs(out.x) * 2.2f + side.x * 1.1f, std::fabs(out.y) * 2.2f + side.y * 1.1f};
            pad(rectAround(pc, ph), 0.9f);
        }
    }
    Rect r = rectAround(c, half);
    if (pass_ == Pass::Silk) {
        // The dot marks the same corner as the dimple below: top left when vertical, bottom left
        // when horizontal. Here it lies outside the body, so it stays visible.
        V2 p1 = vertical ? V2{r.x0 - 4.5f, r.y0 + 1} : V2{r.x0 + 1, r.y1 + 5.5f};
        silkDot(p1, 0.9f);
        return;
    }
    if (pass_ == Pass::Flat) {
        for (V2 out : outs) {
            V2 side{std::fabs(out.y), std::fabs(out.x)};
            for (int i = 0; i < perSide; ++i) {
                float o = (static_cast<float>(i) - (static_cast<float>(perSide) - 1) / 2) * pitch;
                gullLead(c + out * (hb - 0.3f) + side * o, out, 4.2f, 1.5f);
            }
        }
    }
    epoxyBody(r, 0.5f, 1.2f, 0, 6.0f);
    if (pass_ != Pass::Draw)
        return;
    V2 dot1 = vertical ? V2{r.x0 + 2.6f, r.y0 + 2.6f} : V2{r.x0 + 2.6f, r.y1 - 2.6f};
    dimple(dot1, 1.1f);
    // The text of a horizontal chip moves 1.5 to the right to make room for the dimple at its left
    // end.
    marking(lines, {c.x + (vertical ? 0.0f : 1.5f), c.y}, textH, textH * 0.5f);
}

// Regulator with a wide tab above and three leads below. Only the metal needs a test of pass_
// here, since pad, epoxyBody and marking check it themselves.
void Photo::sot223(V2 c)
{
    Rect tab{c.x - 5.5f, c.y - 12, c.x + 5.5f, c.y - 6};
    // The pad is 1 larger than the tab on each side and leaves a visible border of solder.
    pad(tab.grown(1));
    for (int i = -1; i <= 1; ++i)
        pad(rectAround({c.x + static_cast<float>(i) * 7.7f, c.y + 9}, {1.6f, 2.4f}));
    if (pass_ == Pass::Flat) {
        auto dist = [tab](V2 p) { return sd::box(p, tab, 0.4f); };
        cv_.fill(tab, dist, [&](V2 p, float d) {
            V3 n = bevelNormal(gradient(dist, p), d, 1.0f, 0.7f);
            return Rgba{metal(p, n, kTin, 60, 0.5f), 1};
        });
        for (int i = -1; i <= 1; ++i)
            gullLead({c.x + static_cast<float>(i) * 7.7f, c.y + 5.6f}, {0, 1}, 4.6f, 2.2f);
    }
    epoxyBody(rectAround(c, {11, 6}), 0.5f, 1.3f, 0, 6.0f);
    marking({"1117", "3.3"}, c, 3.8f, 1.8f);
}

// One routine for small two-ended parts; resistor chooses a black body with printed marks over a
// plain ceramic one. len runs along the part's axis, and vertical turns that axis to y.
void Photo::chipRC(V2 c, bool vertical, bool resistor, float len, float wid)
{
    V2 ax = vertical ? V2{0, 1} : V2{1, 0};
    V2 half = vertical ? V2{wid / 2, len / 2} : V2{len / 2, wid / 2};
    for (int s = -1; s <= 1; s += 2) {
        // s is -1 and 1, so the pads lie symmetrically, with centres 0.6 inside the ends: for
        // length 7 they are 2.9 from the middle.
        V2 pc = c + ax * (static_cast<float>(s) * (len / 2 - 0.6f));
        V2 ph = vertical ? V2{wid / 2 + 0.4f, 1.9f} : V2{1.9f, wid / 2 + 0.4f};
        pad(rectAround(pc, ph), 1.1f);
    }
    Rect r = rectAround(c, half);
    auto dist = [r](V2 p) { return sd::box(p, r, 0.3f); };
    if (pass_ == Pass::Shadow) {
        shadow(r, dist, 2.5f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    float cap = len * 0.18f;
    cv_.fill(r, dist, [&](V2 p, float d) {
        float along = std::fabs(dot(p - c, ax));
        V3 n = bevelNormal(gradient(dist, p), d, 0.8f, 1.0f);
        // The outer 18 % at each end is metal: for length 7 everything more than 2.24 from the
        // middle.
        if (along > len / 2 - cap)
            return Rgba{metal(p, n, kTin * 0.95f, 40, 0.5f), 1};
        float tex = valueNoise(p.x * 2, p.y * 2, 21) - 0.5f;
        Rgb base = resistor ? rgb8(22, 22, 22) * (1 + 0.3f * tex) : kCeramic * (1 + 0.08f * tex);
        return Rgba{plastic(p, n, base, 0.05f, 20), 1};
    });
    if (resistor) {
        // printed value code, too small to read
        V2 q = c - ax * (len * 0.17f);
        // Three marks at -0.17, 0 and 0.17 of the length, clear of the metal ends.
        for (int i = 0; i < 3; ++i) {
            V2 dc = q + ax * (static_cast<float>(i) * len * 0.17f);
            cv_.fill(
                rectAround(dc, {0.6f, 0.6f}),
                [dc](V2 p) {
                    return sd::box(p, dc, {0.35f, 0.55f});
                },
                [](V2, float) {
                    return Rgba{rgb8(200, 200, 195), 0.7f};
                });
        }
    }
}

// Moulded capacitor whose positive end lies towards smaller x, or smaller y when vertical. The
// plus sign, the dark band and the shift of the text all follow that end through ax.
void Photo::tantalum(V2 c, bool vertical)
{
    const float len = 12, wid = 8;
    V2 ax = vertical ? V2{0, 1} : V2{1, 0};
    for (int s = -1; s <= 1; s += 2) {
        // The pad centres lie 6.2 from the middle, while the body ends at 4.5, so the pads show at
        // both ends.
        V2 pc = c + ax * (static_cast<float>(s) * (len / 2 + 0.2f));
        V2 ph = vertical ? V2{wid / 2 - 1, 2.4f} : V2{2.4f, wid / 2 - 1};
        pad(rectAround(pc, ph), 1.0f);
    }
    Rect r = rectAround(c, vertical ? V2{wid / 2, len / 2 - 1.5f} : V2{len / 2 - 1.5f, wid / 2});
    auto dist = [r](V2 p) { return sd::box(p, r, 0.8f); };
    if (pass_ == Pass::Silk) {
        // 10.5 from the middle, beyond the pad, where neither solder nor body can cover the sign.
        V2 plus = c - ax * (len / 2 + 4.5f);
        silkLine(plus - V2{1.5f, 0}, plus + V2{1.5f, 0}, 0.7f);
        silkLine(plus - V2{0, 1.5f}, plus + V2{0, 1.5f}, 0.7f);
        return;
    }
    if (pass_ == Pass::Shadow) {
        shadow(r, dist, 8.0f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(r, dist, [&](V2 p, float d) {
        V3 n = bevelNormal(gradient(dist, p), d, 2.0f, 1.1f);
        float along = dot(p - c, ax);
        // The band takes the part of the body from -4.5 to -1.8 along the axis.
        Rgb base = along < -(len / 2 - 4.2f) ? rgb8(120, 76, 24) : rgb8(222, 168, 38);
        float tex = valueNoise(p.x * 1.5f, p.y * 1.5f, 23) - 0.5f;
        return Rgba{plastic(p, n, base * (1 + 0.1f * tex), 0.08f, 30), 1};
    });
    marking({"106"}, c + ax * 1.2f, 2.6f, 0, rgb8(110, 70, 20), 0.7f);
}

// Round can seen from above. It has no pads in the flat pass, as the can hides them. Height 30
// sends its shadow to the softest mask.
void Photo::electrolytic(V2 c, float r)
{
    auto dist = [c, r](V2 p) { return sd::circle(p, c, r); };
    Rect b = rectAround(c, {r, r});
    if (pass_ == Pass::Silk) {
        // outline with the negative side hatched
        cv_.fill(
            b.grown(2), [&](V2 p) { return std::fabs(sd::circle(p, c, r + 1.5f)) - 0.4f; },
            [](V2, float) {
                return Rgba{kInk, 0.9f};
            });
        silk(Text::centred("+", {c.x - r - 4, c.y - r + 2}, 4.6f));
        return;
    }
    if (pass_ == Pass::Shadow) {
        shadow(b, dist, 30.0f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    const float rim = 2.6f;
    cv_.fill(b, dist, [&](V2 p, float) {
        V2 rel = p - c;
        float rad = length(rel);
        V2 dir = rad > 0 ? rel * (1.0f / rad) : V2{0, 0};
        if (rad > r - rim) {
            // sleeve rolled over the top edge
            float s = (rad - (r - rim / 2)) / (rim / 2);
            // s goes from -1 at the inside of the rim through 0 on its crest to 1 at the outside,
            // so the normal leans inwards, then up, then outwards, like a rolled edge. max()
            // protects the root from rounding just past 1.
            V3 n = normalize({dir.x * s * 1.4f, dir.y * s * 1.4f, std::sqrt(std::max(0.0f, 1 - s * s)) + 0.25f});
            float ang = std::atan2(rel.y, rel.x);
            // The stripe covers the angles 1.85 to 2.95, at the lower left since y points down.
            // That range stays below pi, so atan2 does not jump within it.
            bool stripe = std::fabs(ang - 2.4f) < 0.55f;
            Rgb sleeve = stripe ? rgb8(190, 196, 205) : rgb8(24, 30, 58);
            return Rgba{plastic(p, n, sleeve, 0.09f, 40), 1};
        }
        // aluminium top, slightly domed, with a cross-shaped vent
        float t = rad / (r - rim);
        V3 n = normalize({dir.x * t * 0.25f, dir.y * t * 0.25f, 1});
        float ring = valueNoise(rad * 6.0f, 0.5f, 61) - 0.5f;
        // Distance to the nearer of the two diagonals, which form the cross.
        float vent = std::min(std::fabs(rel.x - rel.y), std::fabs(rel.x + rel.y)) * 0.7071f;
        Rgb col = metal(p, n, kSteel * (0.95f + 0.1f * ring), 30, 0.35f);
        if (vent < 0.8f && rad < r - rim - 1.5f) {
            // The sign tells whether the point lies nearer to the x axis or the y axis. One groove
            // wall keeps 0.92 of the light and the other 0.52, which makes the groove look deep.
            float side = (rel.x - rel.y) * (rel.x + rel.y) > 0 ? 1.0f : -1.0f;
            col = col * (0.72f + 0.2f * side);
        }
        return Rgba{col, 1};
    });
}

// Metal can with rounded corners. It is tall enough (17) for the softest shadow mask, and it
// reserves no keep-out; the busy rectangle in stitchingVias() keeps vias away from it.
void Photo::oscillator(Rect r)
{
    auto dist = [r](V2 p) { return sd::box(p, r, 5.0f); };
    V2 c = r.centre();
    if (pass_ == Pass::Silk) {
        silkRect(r.grown(2.5f));
        silk(Text::centred("Y1", {r.x0 + 6, r.y0 - 7}, 4.6f));
        return;
    }
    if (pass_ == Pass::Shadow) {
        shadow(r, dist, 17.0f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(r, dist, [&](V2 p, float d) {
        V2 g = gradient(dist, p);
        float brushed = valueNoise(p.x * 0.4f, p.y * 4.0f, 45) - 0.5f;
        V3 n;
        // The outer 2.6 is the rolled rim, handled like that of the electrolytic can: s runs from
        // -1 on the inside to 1 on the outside.
        if (d > -2.6f) {
            // rolled edge of the can
            float s = (d + 1.3f) / 1.3f;
            n = normalize({g.x * s * 1.3f, g.y * s * 1.3f, std::sqrt(std::max(0.0f, 1 - s * s)) + 0.3f});
        } else {
            // Adding 2.6 makes the distance zero where the rim ends, so the lid begins its own
            // slight slope there.
            n = bevelNormal(g, d + 2.6f, 6.0f, 0.15f);
        }
        return Rgba{metal(p, n, kNickel * (0.96f + 0.12f * brushed), 60, 0.5f), 1};
    });
    // pin-1 mark: the one square corner on a real can; a dot here
    cv_.fill(
        rectAround({r.x0 + 5, r.y1 - 5}, {1.6f, 1.6f}),
        [&](V2 p) {
            return sd::circle(p, {r.x0 + 5, r.y1 - 5}, 1.3f);
        },
        [](V2, float) {
            return Rgba{rgb8(40, 40, 40), 0.8f};
        });
    marking({"ECS-100A", "7.3728MHz", "0425"}, c, 5.0f, 2.4f, rgb8(34, 34, 36), 0.9f);
}

// Paints a post seen from above with a flat tip and four chamfers. It does not look at pass_;
// header2 calls it in the drawing pass.
void Photo::squarePin(V2 c, float half)
{
    auto dist = [c, half](V2 p) { return sd::box(p, c, {half, half}, 0.2f); };
    cv_.fill(rectAround(c, {half, half}), dist, [&](V2 p, float) {
        V2 q = p - c;
        V3 n{0, 0, 1};
        float flat = half * 0.45f;
        // Outside the inner 45 % the larger coordinate decides which chamfer the point is on, so
        // the faces meet along the diagonals.
        if (std::fabs(q.x) > flat || std::fabs(q.y) > flat) {
            if (std::fabs(q.x) > std::fabs(q.y))
                n = normalize({q.x > 0 ? 0.45f : -0.45f, 0, 1});
            else
                n = normalize({0, q.y > 0 ? 0.45f : -0.45f, 1});
        }
        return Rgba{metal(p, n, kGold * 1.15f, 40, 0.9f), 1};
    });
}

// Two-pin jumper block centred on c; pitch is the distance between the pins, and the base reaches
// 5.5 beyond each. It has no silkscreen or flat work, so those passes fall through to the return.
void Photo::header2(V2 c, float pitch)
{
    Rect base = rectAround(c, {pitch / 2 + 5.5f, 5.5f});
    auto dist = [base](V2 p) { return sd::box(p, base, 0.6f); };
    if (pass_ == Pass::Shadow) {
        shadow(base, dist, 8.0f);
        // The pins stand higher than the base and cast longer shadows of their own. Height 22
        // would select the softest mask, so Mid is named to keep such thin shadows visible.
        for (int s = -1; s <= 1; s += 2) {
            V2 pc = c + V2{static_cast<float>(s) * pitch / 2, 0};
            shadow(
                rectAround(pc, {1.5f, 1.5f}),
                [pc](V2 p) {
                    return sd::box(p, pc, {1.3f, 1.3f});
                },
                22.0f, 0.9f, Blur::Mid);
        }
        return;
    }
    if (pass_ == Pass::Copper) {
        // The whole base plus 1 is reserved, since no separate pads are placed under the pins.
        cv_.stamp(keepout_, base.grown(2), [&](V2 p) { return dist(p) - 1; });
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(base, dist, [&](V2 p, float d) {
        V3 n = bevelNormal(gradient(dist, p), d, 1.4f, 1.2f);
        // moulding groove between the two pin positions
        bool groove = std::fabs(p.x - c.x) < 0.5f && std::fabs(p.y - c.y) < 4.6f;
        float tex = valueNoise(p.x * 2.5f, p.y * 2.5f, 71) - 0.5f;
        Rgb col = plastic(p, n, rgb8(20, 20, 21) * (1 + 0.2f * tex), 0.06f, 30);
        if (groove)
            col = col * 0.55f;
        return Rgba{col, 1};
    });
    // Painted after the base, which would otherwise cover the pins.
    for (int s = -1; s <= 1; s += 2)
        squarePin(c + V2{static_cast<float>(s) * pitch / 2, 0}, 2.0f);
}

// Through-hole joint: keep-out in the copper pass, metal in the flat pass. Being flat work, it can
// receive the shadow of the bracket and the connector.
void Photo::solderJoint(V2 c, float r)
{
    auto dist = [c, r](V2 p) { return sd::circle(p, c, r); };
    if (pass_ == Pass::Copper) {
        cv_.stamp(keepout_, rectAround(c, {r + 3, r + 3}), [&](V2 p) { return dist(p) - 1.3f; });
        return;
    }
    if (pass_ != Pass::Flat)
        return;
    cv_.fill(rectAround(c, {r, r}), dist, [&](V2 p, float) {
        V2 rel = p - c;
        float t = length(rel) / r;
        // t * r is the distance itself, so this is the unit direction from the centre; the test
        // avoids dividing by zero in the middle.
        V2 dir = t > 0 ? rel * (1.0f / (t * r)) : V2{0, 0};
        float s = t < 0.32f ? 0.1f : 0.5f + 0.8f * (t - 0.32f); // pin tip, then the solder cone
        V3 n = normalize({dir.x * s, dir.y * s, 1});
        Rgb tint = t < 0.32f ? kTin * 0.85f : kTin;
        return Rgba{metal(p, n, tint, 70, 0.7f), 1};
    });
}

// Paper label with bar code and number. A height of 1 gives a single weak shadow stamp close to
// the edge.
void Photo::sticker(Rect r)
{
    auto dist = [r](V2 p) { return sd::box(p, r, 1.0f); };
    if (pass_ == Pass::Shadow) {
        shadow(r, dist, 1.0f, 0.7f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(r, dist, [&](V2 p, float d) {
        // the label lifts a little at its right end
        float lift = smoothstep(r.x1 - 14, r.x1, p.x);
        V3 n = normalize({0.35f * lift, 0, 1});
        n = bevelNormal({n.x, n.y}, d, 0.8f, 0.4f);
        float fibre = valueNoise(p.x * 1.7f, p.y * 1.7f, 81) - 0.5f;
        return Rgba{plastic(p, n, rgb8(238, 238, 230) * (1 + 0.03f * fibre), 0.04f, 20), 1};
    });
    // bar code
    Rng rng(8871);
    // Bars and gaps alternate, each 0.7, 1.4 or 2.1 wide. The generator is local and has a fixed
    // seed, so the code is the same in every picture and disturbs no other random sequence.
    float x = r.x0 + 5;
    bool bar = true;
    // The last bar can start just short of 6 from the right edge and is at most 2.1 wide, so it
    // stays on the label.
    while (x < r.x1 - 6) {
        float wdt = 0.7f * static_cast<float>(1 + rng.below(3));
        if (bar) {
            Rect b{x, r.y0 + 3, x + wdt, r.y1 - 9};
            cv_.fill(
                b, [b](V2 p) { return sd::box(p, b); },
                [](V2, float) {
                    return Rgba{rgb8(20, 20, 22), 0.95f};
                });
        }
        x += wdt;
        bar = !bar;
    }
    marking({"S/N 8P0427-00871"}, {r.centre().x, r.y1 - 5}, 3.8f, 0, rgb8(30, 30, 30), 0.9f);
}

// Domed cross-head screw; the tilt grows evenly from the centre to 0.9 at the edge.
void Photo::screwHead(V2 c, float r)
{
    auto dist = [c, r](V2 p) { return sd::circle(p, c, r); };
    if (pass_ == Pass::Shadow) {
        shadow(rectAround(c, {r, r}), dist, 5.0f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(rectAround(c, {r, r}), dist, [&](V2 p, float d) {
        V2 rel = p - c;
        float t = length(rel) / r;
        V2 dir = t > 0 ? rel * (1.0f / (t * r)) : V2{0, 0};
        V3 n = normalize({dir.x * t * 0.9f, dir.y * t * 0.9f, 1});
        (void)d;
        Rgb col = metal(p, n, kSteel * 0.95f, 50, 0.6f);
        // cross recess
        float cross = std::min(std::fabs(rel.x - rel.y), std::fabs(rel.x + rel.y)) * 0.7071f;
        // The recess is a band of 0.75 on both sides of each diagonal, ending at 62 % of the
        // radius. Its upper-left half is darker because that wall is turned away from the light.
        if (cross < 0.75f && t < 0.62f) {
            float side = (rel.x + rel.y) < 0 ? 0.35f : 0.75f;
            col = col * side;
        }
        return Rgba{col, 1};
    });
}

// r is the distance to the corners. The routine acts in the shadow and drawing passes; dsub37()
// calls it in both.
void Photo::hexStandoff(V2 c, float r)
{
    std::vector<V2> hex;
    for (int i = 0; i < 6; ++i) {
        // Corners start at 30 degrees, so the middles of the sides lie at 0, 60, 120 degrees and
        // so on. The choice of face below depends on this.
        float a = kPi / 6 + static_cast<float>(i) * kPi / 3;
        hex.push_back(c + V2{std::cos(a), std::sin(a)} * r);
    }
    auto dist = [hex](V2 p) { return sd::polygon(p, hex); };
    Rect b = rectAround(c, {r, r});
    if (pass_ == Pass::Shadow) {
        shadow(b, dist, 14.0f);
        return;
    }
    if (pass_ != Pass::Draw)
        return;
    cv_.fill(b, dist, [&](V2 p, float d) {
        V2 rel = p - c;
        float ang = std::atan2(rel.y, rel.x);
        // which of the six chamfered faces this point is on
        float sector = std::round((ang) / (kPi / 3)) * (kPi / 3);
        // Rounding the angle to the nearest multiple of 60 degrees gives the direction of the
        // nearest side, which is the way its chamfer leans.
        V2 fn{std::cos(sector), std::sin(sector)};
        V3 n{0, 0, 1};
        // The chamfer takes the outer 28 % of r, 2.24 for r = 8; inside it the top is flat up to
        // the hole.
        if (d > -r * 0.28f)
            n = normalize({fn.x * 0.9f, fn.y * 0.9f, 1});
        float rad = length(rel);
        Rgb col = metal(p, n, kNickel * 0.92f, 60, 0.6f);
        if (rad < r * 0.42f) {
            // threaded hole
            float thread = 0.5f + 0.5f * std::sin(rad * 7.0f);
            V2 dir = rad > 0 ? rel * (1.0f / rad) : V2{0, 0};
            // Brightest at the lower right, the wall of the hole that faces the light. The sine
            // adds rings for the thread.
            float lit = 0.5f + 0.5f * dot(dir, V2{0.6f, 0.8f});
            col = rgb8(30, 30, 32) * (0.6f + 1.6f * lit * thread);
        }
        return Rgba{col, 1};
    });
}

// ---------------------------------------------------------------------------
// layout of the card

void Photo::parts()
{
    // Connector pins soldered through the board beside the bracket.
    for (int i = 0; i < 19; ++i)
        solderJoint({66, 125.0f + static_cast<float>(i) * 9.44f}, 2.7f);
    // The second column is set 4.7 lower, half a pitch, and has one joint fewer: 37 in all, as
    // many as the contacts in dsub37().
    for (int i = 0; i < 18; ++i)
        solderJoint({74, 129.7f + static_cast<float>(i) * 9.44f}, 2.7f);

    // Termination jumpers, one per port, and the RS-422/485 transceivers.
    for (int i = 0; i < 8; ++i) {
        // Same row formula as in serialLines() and silkscreen(); see there before changing it.
        float rowY = 147.0f + 173.0f * (static_cast<float>(i) + 0.5f) / 8.0f;
        header2({108.5f, rowY}, 13.0f);
        soic({151, rowY}, 27, 10.5f, 7, 3.6f, false, {"75ALS180"}, 3.2f);
        chipRC({176, rowY}, true, false, 6, 3.4f);
    }
    label("U5", {148, 136});

    // The two quad UARTs.
    plcc({228, 86}, 70, 17, 3.8f, {"ST16C554DCJ68", "0431  A3", "TAIWAN"}, 4.6f);
    // Both UARTs share one column, and this one lies 172 lower. The line starts in bridgeToUarts()
    // and serialLines() are tied to these positions.
    plcc({228, 258}, 70, 17, 3.8f, {"ST16C554DCJ68", "0431  A3", "TAIWAN"}, 4.6f);
    label("U1", {196, 35});
    label("U2", {196, 308});
    for (int i = 0; i < 4; ++i) {
        chipRC({205.0f + static_cast<float>(i) * 14.0f, 150}, true, true);
        // The lower row alternates between resistors and capacitors, the upper one holds resistors
        // only.
        chipRC({205.0f + static_cast<float>(i) * 14.0f, 194}, true, i % 2 == 0);
    }
    soic({228, 172}, 34, 12, 8, 4.0f, false, {"74HC138"}, 3.6f);

    // PCI target bridge, address decoder and bus buffer.
    qfp({345, 272}, 48, 16, 2.7f, {"PLX", "PCI9052", "0427 G1"}, 5.2f);
    label("U3", {345, 312});
    plcc({345, 170}, 38, 7, 4.3f, {"GAL22V10D", "15LJ"}, 3.6f);
    label("U4", {318, 140});
    // The spacing of 4.3 for ten leads matches the ends of the traces from bridgeToDecoder().
    soic({430, 196}, 44, 13, 10, 4.3f, false, {"74HC245"}, 4.0f);
    soic({424, 276}, 17, 13, 4, 4.3f, true, {"93C46"}, 3.0f);
    label("U7", {424, 300});

    // Clock.
    oscillator({490, 206, 558, 250});
    header2({579.5f, 227.5f}, 11.0f);

    // Power: regulator, bulk and tantalum capacitors.
    sot223({532, 318});
    tantalum({502, 318}, true);
    tantalum({562, 318}, true);
    electrolytic({300, 50}, 15);
    electrolytic({530, 46}, 15);
    electrolytic({567, 46}, 15);
    label("C1", {300, 72});
    label("C2", {530, 68});
    label("C3", {567, 68});

    // Scattered decoupling capacitors and pull-up resistors.
    chipRC({274, 150}, false, false);
    chipRC({274, 194}, false, false);
    chipRC({384, 246}, true, false);
    chipRC({384, 298}, true, false);
    chipRC({310, 320}, false, true);
    chipRC({325, 320}, false, true);
    chipRC({465, 160}, true, false);
    chipRC({480, 270}, false, true);
    chipRC({480, 282}, false, true);
    chipRC({575, 250}, false, false);
    chipRC({452, 240}, true, true);
    chipRC({150, 128}, false, false);
    chipRC({100, 110}, true, true);
    chipRC({115, 110}, true, true);
    chipRC({228, 330}, false, false);
    chipRC({260, 330}, false, false);

    sticker({330, 24, 436, 52});

    // Filtering near the connector.
    tantalum({112, 66}, false);
    chipRC({96, 44}, true, false);
    chipRC({108, 44}, true, false);
    chipRC({120, 44}, true, true);
    chipRC({96, 90}, false, true);
    chipRC({120, 90}, false, true);
    label("CN1", {84, 112});
}

// Connector on the bracket, built from the outside in: flange, shell, insert, contacts, standoffs.
// Anything but the shadow pass is treated as drawing, since there is no further test, so it should
// be called in those two passes only.
void Photo::dsub37()
{
    const Rect flange{13, 92, 55, 330};
    auto flangeDist = [flange](V2 p) { return sd::box(p, flange, 4.0f); };
    const std::vector<V2> shell{{18, 118}, {50, 124}, {50, 298}, {18, 304}};
    // The distance to a polygon minus 2.5 grows the shape by 2.5 and rounds its corners. The
    // slanted ends give the D shape.
    auto shellDist = [&shell](V2 p) { return sd::polygon(p, shell) - 2.5f; };
    const std::vector<V2> insert{{22.5f, 124}, {45.5f, 128.5f}, {45.5f, 293.5f}, {22.5f, 298}};
    auto insertDist = [&insert](V2 p) { return sd::polygon(p, insert) - 1.5f; };
    if (pass_ == Pass::Shadow) {
        shadow(flange, flangeDist, 6.0f);
        // Height 22 selects the softest mask, while the flange at 6 is already medium.
        shadow(Rect{15, 115, 53, 307}, shellDist, 22.0f);
        hexStandoff({34, 103}, 8);
        hexStandoff({34, 319}, 8);
        return;
    }
    cv_.fill(flange, flangeDist, [&](V2 p, float d) {
        V3 n = bevelNormal(gradient(flangeDist, p), d, 2.0f, 1.0f);
        float brushed = valueNoise(p.x * 0.3f, p.y * 3.0f, 141) - 0.5f;
        return Rgba{metal(p, n, kNickel * (0.95f + 0.1f * brushed), 60, 0.5f), 1};
    });
    // The D-shaped shell: a raised metal skirt with two retaining dimples a side.
    cv_.fill(Rect{14, 114, 54, 308}, shellDist, [&](V2 p, float d) {
        // The slope takes up the outer 4 of the shell and gives the skirt its depth.
        V3 n = bevelNormal(gradient(shellDist, p), d, 4.0f, 1.6f);
        for (float y : {150.0f, 272.0f})
            for (float x : {21.0f, 47.0f}) {
                float dd = length(p - V2{x, y});
                if (dd < 2.2f) {
                    V2 dir = dd > 0 ? (p - V2{x, y}) * (1.0f / dd) : V2{0, 0};
                    // Within 2.2 of a dimple's centre the normal is replaced, its tilt growing
                    // with the distance up to 1.1. Exactly at the centre there is no direction,
                    // hence the zero vector.
                    n = normalize({dir.x * dd * 0.5f, dir.y * dd * 0.5f, 1});
                }
            }
        return Rgba{metal(p, n, kNickel, 80, 0.9f), 1};
    });
    cv_.fill(Rect{20, 120, 48, 302}, insertDist, [&](V2 p, float d) {
        // A negative slope leans the edge inwards, so the insert looks sunk into the shell.
        V3 n = bevelNormal(gradient(insertDist, p), d, 1.5f, -0.8f);
        float tex = valueNoise(p.x * 2, p.y * 2, 151) - 0.5f;
        return Rgba{plastic(p, n, rgb8(30, 30, 32) * (1 + 0.2f * tex), 0.04f, 20), 1};
    });
    // 19 + 18 socket contacts.
    for (int col = 0; col < 2; ++col) {
        int count = col == 0 ? 19 : 18;
        for (int i = 0; i < count; ++i) {
            // The second column starts 4.72 lower, half the pitch of 9.44, so its contacts lie
            // between those of the first.
            V2 c{col == 0 ? 29.5f : 38.5f, 126.5f + 4.72f * static_cast<float>(col) + 9.44f * static_cast<float>(i)};
            auto hole = [c](V2 p) { return sd::circle(p, c, 1.9f); };
            cv_.fill(rectAround(c, {2.5f, 2.5f}), hole, [&](V2 p, float d) {
                V2 rel = p - c;
                // contact spring visible deep inside the lower right of the hole
                float glint = clamp01(dot(rel, V2{0.6f, 0.8f}) / 1.9f);
                Rgb col2 = rgb8(8, 8, 9) + kTin * (0.5f * glint * glint);
                // Only the outer 0.6 of the hole can be lit, and there just the lower-right side,
                // which faces the light.
                float rimLit = d > -0.6f ? clamp01(dot(rel, V2{0.6f, 0.8f})) * 0.25f : 0.0f;
                return Rgba{col2 + kWhite * rimLit, 1};
            });
        }
    }
    hexStandoff({34, 103}, 8);
    hexStandoff({34, 319}, 8);
}

// Paints the mounting plate from overlapping pieces: ear, tongue, plate, tab, then the screw.
// Later pieces cover the seams of earlier ones, so their order matters. Like dsub37(), it tells
// apart just shadow and drawing.
void Photo::bracket()
{
    // Main plate, the bent-over screw tab at the top and the tongue below.
    const Rect plate{10, 22, 56, 402};
    auto plateDist = [plate](V2 p) { return sd::box(p, plate, 1.2f); };
    const Rect tab{2, 4, 56, 24};
    auto tabDist = [tab](V2 p) {
        float d = sd::box(p, tab, 1.5f);
        // The slot starts outside the tab at x = -4, so subtracting it leaves a notch open to the
        // left for the screw.
        float slot = sd::segment(p, {-4, 14}, {14, 14}, 3.2f);
        return std::max(d, -slot);
    };
    const std::vector<V2> tongue{{22, 400}, {44, 400}, {40, 412}, {26, 412}};
    auto tongueDist = [&tongue](V2 p) { return sd::polygon(p, tongue) - 0.8f; };
    const Rect ear{54, 24, 72, 42};
    auto earDist = [ear](V2 p) { return sd::box(p, ear, 3.0f); };
    if (pass_ == Pass::Shadow) {
        shadow(plate, plateDist, 12.0f);
        shadow(tab, tabDist, 10.0f);
        shadow(ear, earDist, 2.0f);
        // screwHead casts its own shadow here and is painted by the second call at the end.
        screwHead({64, 33}, 5.5f);
        return;
    }
    auto brushedSteel = [&](V2 p, V3 n, float tint) {
        // The noise changes quickly in x and hardly at all in y, which stretches it into long
        // vertical brush marks.
        float streak = valueNoise(p.x * 1.6f, p.y * 0.03f, 131) - 0.5f;
        float fine = valueNoise(p.x * 5.0f, p.y * 0.08f, 133) - 0.5f;
        V3 nn = normalize({n.x + 0.04f * streak, n.y, n.z});
        return metal(p, nn, kSteel * (tint + 0.1f * streak + 0.06f * fine), 25, 0.35f);
    };
    cv_.fill(ear, earDist, [&](V2 p, float d) {
        V3 n = bevelNormal(gradient(earDist, p), d, 1.0f, 0.8f);
        return Rgba{brushedSteel(p, n, 0.9f), 1};
    });
    cv_.fill(Rect{20, 398, 46, 414}, tongueDist, [&](V2 p, float d) {
        V3 n = bevelNormal(gradient(tongueDist, p), d, 1.0f, 0.8f);
        return Rgba{brushedSteel(p, n, 0.95f), 1};
    });
    cv_.fill(plate, plateDist, [&](V2 p, float d) {
        V3 n = bevelNormal(gradient(plateDist, p), d, 1.6f, 1.2f);
        // a shallow stiffening crease along the plate
        float crease = std::fabs(p.x - 20) < 1.2f ? (p.x < 20 ? -0.5f : 0.5f) : 0.0f;
        // The two halves of the crease lean away from each other, so one catches more light than
        // the other.
        n = normalize({n.x + crease, n.y, n.z});
        return Rgba{brushedSteel(p, n, 1.0f), 1};
    });
    cv_.fill(tab, tabDist, [&](V2 p, float d) {
        // bent back away from the camera: it faces up into the light, and
        // rolls over into the plate at its foot
        float fold = smoothstep(16.0f, 24.0f, p.y);
        // fold goes from 0 at y = 16 to 1 at y = 24. The tilt in y starts at -0.35 and fades out,
        // while the term with fold * (1 - fold) * 4 adds a bump of 0.25 halfway, where the metal
        // rolls over into the plate.
        V3 n = normalize({-0.2f * (1 - fold), -0.35f * (1 - fold) + 0.25f * fold * (1 - fold) * 4, 1});
        V3 b = bevelNormal(gradient(tabDist, p), d, 1.2f, 0.9f);
        // Adds the edge bevel to the bend; using either alone would lose the other.
        n = normalize({n.x + b.x, n.y + b.y, 1});
        return Rgba{brushedSteel(p, n, 1.02f), 1};
    });
    screwHead({64, 33}, 5.5f);
}

// Scatters specks and one fibre over the finished picture. It runs after the last drawing pass, so
// dust lies on top of parts and casts no shadow.
void Photo::dust()
{
    // A few specks and a fibre: nobody cleans a card before photographing it.
    Rng rng(6502);
    for (int i = 0; i < 28; ++i) {
        // As with the stitching vias, braces fix the order of the two draws, and each speck uses
        // four numbers in a fixed order.
        V2 c{rng.range(60, 590), rng.range(20, 390)};
        float r = rng.range(0.25f, 0.7f);
        float a = rng.range(0.35f, 0.75f);
        cv_.fill(
            rectAround(c, {r, r}), [c, r](V2 p) { return sd::circle(p, c, r); },
            [a](V2, float) {
                return Rgba{rgb8(215, 212, 200), a};
            });
    }
    V2 prev{452, 128};
    float ang = 0.4f;
    for (int i = 0; i < 14; ++i) {
        // The direction changes by at most 0.35 radians per step of 1.6, so the fibre curls gently
        // instead of zigzagging.
        ang += rng.range(-0.35f, 0.35f);
        V2 next = prev + V2{std::cos(ang), std::sin(ang)} * 1.6f;
        cv_.fill(
            Rect{std::min(prev.x, next.x), std::min(prev.y, next.y), std::max(prev.x, next.x), std::max(prev.y, next.y)}
                .grown(1),
            [prev, next](V2 p) { return sd::segment(p, prev, next, 0.2f); },
            [](V2, float) {
                return Rgba{rgb8(200, 198, 190), 0.5f};
            });
        prev = next;
    }
}

// Turns the canvas into the final bytes: averages it down, softens it, then adds vignette, warm
// tint and grain. Grain comes after the softening, which would otherwise smear it.
std::vector<uint8_t> Photo::finish()
{
    // Divides by kScale alone, not by the whole canvas scale, so the result keeps the extra
    // resolution asked for through scale_ and matches w and h below.
    std::vector<Rgb> img = cv_.downsample(kScale);
    const int w = kPhotoWidth * scale_, h = kPhotoHeight * scale_;
    // A touch of lens softness.
    auto soften = [&](bool horizontal) {
        // Each pass writes to a fresh buffer because it reads neighbours that have to be still
        // unchanged.
        std::vector<Rgb> out(img.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                auto get = [&](int dx, int dy) {
                    int xx = std::clamp(x + dx, 0, w - 1), yy = std::clamp(y + dy, 0, h - 1);
                    return img[static_cast<size_t>(yy) * w + xx];
                };
                Rgb a = horizontal ? get(-1, 0) : get(0, -1);
                Rgb b = horizontal ? get(1, 0) : get(0, 1);
                // The weights 0.78 + 2 * 0.11 add up to 1, so brightness is preserved. At the
                // border the clamped neighbour repeats the edge pixel.
                out[static_cast<size_t>(y) * w + x] = get(0, 0) * 0.78f + (a + b) * 0.11f;
            }
        img.swap(out);
    };
    // The same softness on a finer grid: scale^2 passes spread as far as one on the photo's own.
    for (int pass = 0; pass < scale_ * scale_; ++pass)
        soften(true);
    // One pass has a variance of 0.22 pixels squared, and passes add up. At scale 2, four passes
    // give 0.88, which is 0.22 again when measured in the photo's own pixels.
    for (int pass = 0; pass < scale_ * scale_; ++pass)
        soften(false);

    Rng rng(20240427);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgb c = img[static_cast<size_t>(y) * w + x];
            float dx = (static_cast<float>(x) - w / 2.0f) / (w / 2.0f);
            // Divided by half the width like dx, so the vignette is round and not stretched with
            // the picture.
            float dy = (static_cast<float>(y) - h / 2.0f) / (w / 2.0f);
            float r2 = dx * dx + dy * dy;
            float vig = 1 - 0.13f * r2 - 0.04f * r2 * r2;
            // Light weakens along the diagonal from 1.04 at the top left to nearly 0.95 at the
            // bottom right.
            float falloff = 1.04f - 0.09f * static_cast<float>(x + y) / static_cast<float>(w + h);
            c = c * (vig * falloff);
            c = Rgb{c.r * 1.02f, c.g * 1.0f, c.b * 0.97f}; // warm studio light
            float luma = 0.3f * c.r + 0.59f * c.g + 0.11f * c.b;
            // Grain is stronger in the dark: a spread of 1.1 levels out of 255 in white and 2.4 in
            // black.
            float sigma = (1.1f + 1.3f * (1 - clamp01(luma))) / 255.0f;
            float nl = rng.gauss() * sigma;
            // The draws per pixel have a fixed order and number. Changing either, or the order of
            // the loops, alters the grain of the whole picture.
            float nr = rng.gauss() * sigma * 0.35f, nb = rng.gauss() * sigma * 0.35f;
            // nl is common to the three channels and gives grey grain; red and blue get a small
            // extra share for a hint of colour.
            float ch[3] = {c.r + nl + nr, c.g + nl, c.b + nl + nb};
            for (int k = 0; k < 3; ++k) {
                // Clamping first keeps the conversion in range: the largest value is 255.5, which
                // truncates to 255.
                float v = std::clamp(ch[k], 0.0f, 1.0f) * 255.0f + 0.5f;
                rgb[(static_cast<size_t>(y) * w + x) * 3 + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
            }
        }
    return rgb;
}

// Runs the layers from the bottom up. A step may rely on the masks and pixels left by earlier
// ones, so steps cannot be swapped freely.
std::vector<uint8_t> Photo::render()
{
    // Writes every pixel, so the canvas's initial black never shows.
    background();
    boardDropShadow();
    pass_ = Pass::Copper;
    // In this pass components paint nothing; they reserve their pads in the keep-out mask that
    // routing and pour read.
    parts();
    routing();
    // Follows the routing, so that the pour leaves clearance around the traces and vias.
    pour();
    // The copper mask is complete at this point; copper added later would not be seen.
    boardBase();
    viaHoles();
    fingers();
    silkscreen();
    // Pads, leads and solder joints, painted before the shadows so that they are darkened with the
    // board.
    pass_ = Pass::Flat;
    parts();
    // Fills the shadow masks without touching the picture. Bracket and connector join in here,
    // having no copper, silkscreen or flat work.
    pass_ = Pass::Shadow;
    parts();
    bracket();
    dsub37();
    applyShadows();
    // Bodies go over the shadows, which leaves their own tops at full brightness.
    pass_ = Pass::Draw;
    parts();
    bracket();
    // After the bracket, because the connector sits on its plate and has to cover it.
    dsub37();
    dust();
    return finish();
}

} // namespace

// Returns three bytes per pixel, row by row from the top, for a picture scale times the photo's
// width and height. The same scale gives the same bytes, as all random sequences start from fixed
// seeds.
std::vector<uint8_t> renderBoardPhoto(int scale)
{
    Photo photo(scale);
    return photo.render();
}

} // namespace boardgen
