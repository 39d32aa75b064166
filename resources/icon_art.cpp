// Drawing of the program's icons. Each icon is a list of filled shapes in a unit square, painted in
// order; the rasteriser averages 8x8 samples over each pixel that an edge crosses (anti-aliasing), and
// the SVG writer emits the same list, so the themed icon and the pixmaps the tray hosts receive are the same
// picture.
#include "resources/icon_art.h"

#include "resources/resource.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <variant>
#include <vector>

namespace {

constexpr float kPi = 3.14159265358979f;

struct Rgba {
    float r, g, b, a;
};

// Splits 0xRRGGBB into channels in 0..1, with the alpha given separately; for example,
// Hex(0x80FF00) gives r = 128/255 ≈ 0.502, g = 1, b = 0.
constexpr Rgba Hex(unsigned rgb, float alpha = 1.0f) {
    return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

struct Point {
    float x, y;
};

struct Stop {
    float offset;
    Rgba color;
};

// A solid colour (one stop), or a gradient from (x0, y0) towards (x1, y1) (linear) or around the
// centre (x0, y0) out to the radius x1 (radial).
struct Paint {
    // Radial stores its radius in x1 and leaves y1 at 0.
    enum class Kind { Solid, Linear, Radial } kind = Kind::Solid;
    std::vector<Stop> stops;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One stop at offset 0, which ColourAt returns without looking at the point.
Paint Solid(Rgba color) {
    return {Paint::Kind::Solid, {{0.0f, color}}};
}
Paint Linear(Point from, Point to, std::vector<Stop> stops) {
    return {Paint::Kind::Linear, std::move(stops), from.x, from.y, to.x, to.y};
}
Paint Radial(Point centre, float radius, std::vector<Stop> stops) {
    return {Paint::Kind::Radial, std::move(stops), centre.x, centre.y, radius, 0};
}

struct Circle {
    float cx, cy, r;
};
struct EllipseRing { // the outline of an ellipse, centred on it
    float cx, cy, rx, ry, width;
};
// Inside only lifts angles upwards, so fromDeg must not exceed toDeg and the span must stay within
// 360 degrees.
struct Arc { // a stroked circular arc; angles in degrees, clockwise on screen
    float cx, cy, r, width, fromDeg, toDeg;
    bool roundEnds = false;
};
struct RoundRect {
    float x0, y0, x1, y1, radius;
};
struct Ellipse {
    float cx, cy, rx, ry;
};
struct Capsule { // a stroked segment with round ends
    float x0, y0, x1, y1, width;
};
// The cached bounds let Inside and Bounds reject a point without walking the outline;
// SmoothOutline fills them.
struct Polygon {
    std::vector<Point> points;
    float minX, minY, maxX, maxY;
};
using Geometry = std::variant<Circle, EllipseRing, Arc, RoundRect, Ellipse, Capsule, Polygon>;

// The optional clip circle limits the shape both in the rasteriser (Covers) and in the SVG (a
// clipPath).
struct Shape {
    Geometry geometry;
    Paint paint;
    std::optional<Circle> clip;
};

// Squared distances avoid a square root; a point on the boundary counts as inside.
bool Inside(const Circle& c, Point p) {
    const float dx = p.x - c.cx, dy = p.y - c.cy;
    return dx * dx + dy * dy <= c.r * c.r;
}

// A zero or negative radius covers nothing, so a ring wider than twice its radius has no hole.
bool InsideEllipse(float cx, float cy, float rx, float ry, Point p) {
    if (rx <= 0 || ry <= 0)
        return false;
    const float dx = (p.x - cx) / rx, dy = (p.y - cy) / ry;
    return dx * dx + dy * dy <= 1.0f;
}

// The band lies between the ellipse grown by half the width and the one shrunk by it. For example,
// rx = 0.335 with width 0.02 covers 0.325 to 0.345 along x.
bool Inside(const EllipseRing& e, Point p) {
    const float h = e.width / 2;
    return InsideEllipse(e.cx, e.cy, e.rx + h, e.ry + h, p) &&
           !InsideEllipse(e.cx, e.cy, e.rx - h, e.ry - h, p);
}

// The point must first lie within half the width of the centre line, then within the angles. atan2
// gives -180..180, and with y pointing down a positive angle is clockwise. The angle is raised by
// 360 until it reaches fromDeg. For the stand's -120..90, a point at -150 becomes 210 and lies
// outside, while one at 0 lies inside.
bool Inside(const Arc& a, Point p) {
    const float dx = p.x - a.cx, dy = p.y - a.cy;
    const float distance = std::sqrt(dx * dx + dy * dy);
    if (std::fabs(distance - a.r) > a.width / 2)
        return false;
    float angle = std::atan2(dy, dx) * 180.0f / kPi;
    while (angle < a.fromDeg)
        angle += 360.0f;
    return angle <= a.toDeg;
}

// Round ends add a disc of half the width at each end of the centre line. The stand's box in
// Bounds already reaches r + width/2, so these discs stay inside it.
bool InsideArc(const Arc& a, Point p) {
    if (Inside(a, p))
        return true;
    if (!a.roundEnds)
        return false;
    for (float degrees : {a.fromDeg, a.toDeg}) {
        const float angle = degrees * kPi / 180.0f;
        if (Inside(Circle{a.cx + a.r * std::cos(angle), a.cy + a.r * std::sin(angle), a.width / 2}, p))
            return true;
    }
    return false;
}

// Clamping p into the rectangle shrunk by the radius finds the nearest point of that inner
// rectangle; away from the corners this is p itself. std::clamp needs its low bound not above its
// high one, so the radius must not exceed half the width or height.
bool Inside(const RoundRect& r, Point p) {
    if (p.x < r.x0 || p.x > r.x1 || p.y < r.y0 || p.y > r.y1)
        return false;
    const float cx = std::clamp(p.x, r.x0 + r.radius, r.x1 - r.radius);
    const float cy = std::clamp(p.y, r.y0 + r.radius, r.y1 - r.radius);
    const float dx = p.x - cx, dy = p.y - cy;
    return dx * dx + dy * dy <= r.radius * r.radius;
}

bool Inside(const Ellipse& e, Point p) {
    return InsideEllipse(e.cx, e.cy, e.rx, e.ry, p);
}

// Projects p onto the segment and clamps t to 0..1, so beyond either end the distance is measured
// to that endpoint, which gives the round caps. A zero-length segment becomes a disc at its start.
bool Inside(const Capsule& c, Point p) {
    const float vx = c.x1 - c.x0, vy = c.y1 - c.y0;
    const float length2 = vx * vx + vy * vy;
    float t = length2 > 0 ? ((p.x - c.x0) * vx + (p.y - c.y0) * vy) / length2 : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    const float dx = p.x - (c.x0 + t * vx), dy = p.y - (c.y0 + t * vy);
    return dx * dx + dy * dy <= c.width * c.width / 4;
}

// Even-odd ray casting to the right, with j trailing i so the closing edge from the last point
// back to the first is included. The division only runs when the edge's ends differ in y, so it
// never divides by zero.
bool Inside(const Polygon& poly, Point p) {
    if (p.x < poly.minX || p.x > poly.maxX || p.y < poly.minY || p.y > poly.maxY)
        return false;
    bool inside = false;
    const std::size_t n = poly.points.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Point a = poly.points[i], b = poly.points[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
    }
    return inside;
}

// Plain linear interpolation of straight (not premultiplied) channels, alpha included.
Rgba Mix(Rgba a, Rgba b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Linear: t is the projection onto from→to, 0 at from and 1 at to. Radial: t is the distance
// divided by the radius. Stops must be non-empty and in rising offset order, and t beyond either
// end takes the end stop. Example: at distance 0.3 from the sea's light with radius 0.47, t ≈
// 0.638, which lies 0.196 of the way from stop 0.55 to stop 1.
Rgba ColourAt(const Paint& paint, Point p) {
    float t = 0;
    switch (paint.kind) {
    case Paint::Kind::Solid:
        return paint.stops.front().color;
    case Paint::Kind::Linear: {
        const float vx = paint.x1 - paint.x0, vy = paint.y1 - paint.y0;
        const float length2 = vx * vx + vy * vy;
        t = length2 > 0 ? ((p.x - paint.x0) * vx + (p.y - paint.y0) * vy) / length2 : 0.0f;
        break;
    }
    case Paint::Kind::Radial: {
        const float dx = p.x - paint.x0, dy = p.y - paint.y0;
        t = paint.x1 > 0 ? std::sqrt(dx * dx + dy * dy) / paint.x1 : 0.0f;
        break;
    }
    }
    const std::vector<Stop>& stops = paint.stops;
    if (t <= stops.front().offset)
        return stops.front().color;
    for (std::size_t i = 1; i < stops.size(); ++i) {
        if (t <= stops[i].offset) {
            // Two stops at the same offset give a hard edge, because a zero span takes the later
            // colour.
            const float span = stops[i].offset - stops[i - 1].offset;
            return Mix(stops[i - 1].color, stops[i].color,
                       span > 0 ? (t - stops[i - 1].offset) / span : 1.0f);
        }
    }
    return stops.back().color;
}

// Rounds the corners of a hand-drawn outline (Chaikin's corner cutting), so coasts look natural.
Polygon SmoothOutline(std::vector<Point> points, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        std::vector<Point> next;
        next.reserve(points.size() * 2);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Point a = points[i], b = points[(i + 1) % points.size()];
            next.push_back({0.75f * a.x + 0.25f * b.x, 0.75f * a.y + 0.25f * b.y});
            next.push_back({0.25f * a.x + 0.75f * b.x, 0.25f * a.y + 0.75f * b.y});
        }
        points = std::move(next);
    }
    // Starting from min 1 and max 0, the box is exact for points in the unit square, and for
    // points outside it the box only grows too large, never too small.
    Polygon poly{std::move(points), 1, 1, 0, 0};
    for (const Point& p : poly.points) {
        poly.minX = std::min(poly.minX, p.x);
        poly.minY = std::min(poly.minY, p.y);
        poly.maxX = std::max(poly.maxX, p.x);
        poly.maxY = std::max(poly.maxY, p.y);
    }
    return poly;
}

enum class Badge { None, Plain, Exclamation, Cross, SpinTop, SpinRight, SpinLeft };

struct IconInfo {
    unsigned resourceId;
    const char* themeName;
    Badge badge;
};

// The position of an entry is also its slot in LoadIconResource's cache, so that cache grows and
// shrinks with this table. The four sync frames go plain, then spin top, right and left.
constexpr IconInfo kIcons[] = {
    {IDR_MAINFRAME, "velmora", Badge::None},
    {IDI_NEEDS_CREDENTIALS, "velmora-needs-credentials", Badge::Exclamation},
    {IDI_ERROR, "velmora-error", Badge::Cross},
    {IDI_ANIMATION_FIRST, "velmora-sync-1", Badge::Plain},
    {IDI_ANIMATION_FIRST + 1, "velmora-sync-2", Badge::SpinTop},
    {IDI_ANIMATION_FIRST + 2, "velmora-sync-3", Badge::SpinRight},
    {IDI_ANIMATION_LAST, "velmora-sync-4", Badge::SpinLeft},
};

// Linear search; an unknown id gives nullptr, which each public function below turns into nullptr
// or nullopt.
const IconInfo* FindIcon(unsigned resourceId) {
    for (const IconInfo& info : kIcons) {
        if (info.resourceId == resourceId)
            return &info;
    }
    return nullptr;
}

// Continents on the globe, in coordinates relative to its centre and radius.
const std::vector<Point> kAmericas = {{-0.80f, -0.50f}, {-0.55f, -0.78f}, {-0.20f, -0.82f}, {0.02f, -0.62f},
                                      {-0.12f, -0.42f}, {-0.30f, -0.30f}, {-0.32f, -0.12f}, {-0.10f, 0.02f},
                                      {0.05f, 0.22f},   {-0.05f, 0.48f},  {-0.22f, 0.86f},  {-0.36f, 0.60f},
                                      {-0.42f, 0.22f},  {-0.55f, -0.02f}, {-0.78f, -0.18f}};
const std::vector<Point> kAfroEurasia = {{0.30f, -0.62f}, {0.55f, -0.80f}, {0.92f, -0.50f}, {0.80f, -0.28f},
                                         {0.98f, -0.05f}, {0.86f, 0.36f},  {0.62f, 0.70f},  {0.48f, 0.42f},
                                         {0.36f, 0.10f},  {0.26f, -0.06f}, {0.38f, -0.30f}};

// Scales the outline by the radius and moves it to the centre; for example, x = -0.80 at radius
// 0.335 about 0.56 lands at 0.292.
std::vector<Point> PlaceOnGlobe(const std::vector<Point>& outline, Point centre, float radius) {
    std::vector<Point> placed;
    for (const Point& p : outline)
        placed.push_back({centre.x + p.x * radius, centre.y + p.y * radius});
    return placed;
}

// The shapes of one icon as drawn at sizePx pixels: thin lines never get thinner than about one
// pixel, the badge grows at the small sizes, and the grid lines are left out where they would blur.
std::vector<Shape> Scene(const IconInfo& icon, float sizePx) {
    // One pixel in unit coordinates. atLeast keeps a width but never lets it fall below the given
    // number of pixels. At 16 px, atLeast(0.05, 1.3) = max(0.05, 0.08125) = 0.08125; at 48 px, 1.3
    // px is 0.027 and the 0.05 stays.
    const float pixel = 1.0f / sizePx;
    auto atLeast = [pixel](float width, float pixels) { return std::max(width, pixels * pixel); };
    std::vector<Shape> shapes;

    // The stand, continents, grid and rim all derive from this one centre and radius, so they stay
    // aligned.
    const Point g{0.56f, 0.41f};
    const float radius = 0.335f;
    const Circle globe{g.x, g.y, radius};

    // The stand: a half ring holding the globe at its poles, a stem and a foot.
    const Paint metal = Linear({0.30f, 0.0f}, {0.95f, 0.0f}, {{0.0f, Hex(0xB4BEC9)}, {1.0f, Hex(0x5B6675)}});
    // With y pointing down, -90 is the top and 90 the bottom, so the arc runs from just left of
    // the top, round the right side, down to the bottom, 0.065 outside the globe.
    shapes.push_back({Arc{g.x, g.y, radius + 0.065f, atLeast(0.05f, 1.3f), -120.0f, 90.0f}, metal, {}});
    // The stem starts at 0.815, below the globe, and runs to 0.90, where the foot centred at 0.915
    // covers its end.
    shapes.push_back({RoundRect{g.x - 0.045f, g.y + radius + 0.07f, g.x + 0.045f, 0.90f, 0.02f}, metal, {}});
    shapes.push_back({Ellipse{g.x, 0.915f, 0.21f, 0.06f},
                      Linear({0.0f, 0.86f}, {0.0f, 0.975f}, {{0.0f, Hex(0xA7B1BD)}, {1.0f, Hex(0x4A5462)}}),
                      {}});

    // The globe: sea, land, grid, light and shade, rim.
    const Point light{g.x - 0.12f, g.y - 0.13f};
    // The sea is brightest at the light point, up and to the left of the centre, where the radial
    // gradient starts.
    shapes.push_back(
        {globe,
         Radial(light, 0.47f, {{0.0f, Hex(0x8AD4FF)}, {0.55f, Hex(0x2C86E0)}, {1.0f, Hex(0x0F4595)}}),
         {}});
    const Paint land =
        Radial(light, 0.47f, {{0.0f, Hex(0xA8EC78)}, {0.55f, Hex(0x46A335)}, {1.0f, Hex(0x23641A)}});
    // The land is clipped to the globe, so no coast is drawn past the rim.
    shapes.push_back({SmoothOutline(PlaceOnGlobe(kAmericas, g, radius), 3), land, globe});
    shapes.push_back({SmoothOutline(PlaceOnGlobe(kAfroEurasia, g, radius), 3), land, globe});
    // Below 24 px the grid is left out. At 24 px, 0.75 px is 0.031, which outweighs the 0.016.
    if (sizePx >= 24) {
        const Paint grid = Solid(Hex(0xFFFFFF, 0.30f));
        const float line = atLeast(0.016f, 0.75f);
        // The first ring is flattened to 30% height, the second narrowed to 52% width, and the
        // capsule draws the central meridian.
        shapes.push_back({EllipseRing{g.x, g.y, radius, radius * 0.30f, line}, grid, globe});
        shapes.push_back({EllipseRing{g.x, g.y, radius * 0.52f, radius, line}, grid, globe});
        shapes.push_back({Capsule{g.x, g.y - radius, g.x, g.y + radius, line}, grid, globe});
    }
    // Painted over the land and grid, this lightens the area near the light point and darkens
    // towards the rim, transparent in between.
    shapes.push_back({globe,
                      Radial(light, 0.50f,
                             {{0.0f, Hex(0xFFFFFF, 0.40f)},
                              {0.35f, Hex(0xFFFFFF, 0.0f)},
                              {0.72f, Hex(0x000000, 0.0f)},
                              {1.0f, Hex(0x000000, 0.30f)}}),
                      {}});
    shapes.push_back(
        {EllipseRing{g.x, g.y, radius, radius, atLeast(0.022f, 0.8f)}, Solid(Hex(0x0B3470, 0.85f)), {}});

    // The main icon has no badge and ends here.
    if (icon.badge == Badge::None)
        return shapes;

    // The badge: a red disc with a white rim at the lower left, larger when the icon is small.
    const float badge = sizePx <= 24 ? 0.25f : 0.215f;
    const float scale = badge / 0.215f;
    // Keeps the disc 0.035 from the left and bottom edges: at the larger badge its centre is
    // (0.285, 0.715).
    const Point b{badge + 0.035f, 1.0f - badge - 0.035f};
    // This wider disc is painted first, so the badge drawn over it leaves only a ring of at least
    // one pixel showing.
    shapes.push_back({Circle{b.x, b.y, badge + atLeast(0.035f, 1.0f)}, Solid(Hex(0xFFFFFF)), {}});
    shapes.push_back(
        {Circle{b.x, b.y, badge},
         Linear({b.x, b.y - badge}, {b.x, b.y + badge}, {{0.0f, Hex(0xF5493C)}, {1.0f, Hex(0xB8170D)}}),
         {}});

    const Paint white = Solid(Hex(0xFFFFFF));
    // Marks are at least 1.1 px thick, so they survive at 16 px.
    const float stroke = atLeast(0.062f * scale, 1.1f);
    switch (icon.badge) {
    case Badge::Exclamation:
        // A bar above the centre, then a dot below it whose radius is 0.62 of the stroke.
        shapes.push_back({Capsule{b.x, b.y - 0.115f * scale, b.x, b.y + 0.025f * scale, stroke}, white, {}});
        shapes.push_back({Circle{b.x, b.y + 0.098f * scale, stroke * 0.62f}, white, {}});
        break;
    case Badge::Cross: {
        // Two capsules along the diagonals, each reaching arm along x and y from the centre.
        const float arm = 0.085f * scale;
        shapes.push_back({Capsule{b.x - arm, b.y - arm, b.x + arm, b.y + arm, stroke}, white, {}});
        shapes.push_back({Capsule{b.x - arm, b.y + arm, b.x + arm, b.y - arm, stroke}, white, {}});
        break;
    }
    case Badge::SpinTop:
    case Badge::SpinRight:
    case Badge::SpinLeft: {
        // A short arc that goes round the badge clockwise from frame to frame.
        const float middle = icon.badge == Badge::SpinTop     ? -90.0f
                             : icon.badge == Badge::SpinRight ? 30.0f
                                                              : 150.0f;
        shapes.push_back(
            {Arc{b.x, b.y, 0.105f * scale, stroke, middle - 55.0f, middle + 55.0f, true}, white, {}});
        break;
    }
    case Badge::None:
    case Badge::Plain:
        break;
    }
    return shapes;
}

// Edges count as inside, matching the <= tests of the Inside functions.
struct Box {
    float x0, y0, x1, y1;
    bool Contains(Point p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
};

// A box that holds everything the shape covers, to skip it quickly elsewhere.
Box Bounds(const Shape& shape) {
    Box box{0, 0, 1, 1};
    if (const auto* c = std::get_if<Circle>(&shape.geometry)) {
        box = {c->cx - c->r, c->cy - c->r, c->cx + c->r, c->cy + c->r};
    } else if (const auto* e = std::get_if<EllipseRing>(&shape.geometry)) {
        const float h = e->width / 2;
        box = {e->cx - e->rx - h, e->cy - e->ry - h, e->cx + e->rx + h, e->cy + e->ry + h};
    } else if (const auto* a = std::get_if<Arc>(&shape.geometry)) {
        const float reach = a->r + a->width / 2;
        box = {a->cx - reach, a->cy - reach, a->cx + reach, a->cy + reach};
    } else if (const auto* r = std::get_if<RoundRect>(&shape.geometry)) {
        box = {r->x0, r->y0, r->x1, r->y1};
    } else if (const auto* el = std::get_if<Ellipse>(&shape.geometry)) {
        box = {el->cx - el->rx, el->cy - el->ry, el->cx + el->rx, el->cy + el->ry};
    } else if (const auto* cap = std::get_if<Capsule>(&shape.geometry)) {
        const float h = cap->width / 2;
        box = {std::min(cap->x0, cap->x1) - h, std::min(cap->y0, cap->y1) - h, std::max(cap->x0, cap->x1) + h,
               std::max(cap->y0, cap->y1) + h};
    } else if (const auto* poly = std::get_if<Polygon>(&shape.geometry)) {
        box = {poly->minX, poly->minY, poly->maxX, poly->maxY};
    }
    if (shape.clip) {
        const Circle& c = *shape.clip;
        box = {std::max(box.x0, c.cx - c.r), std::max(box.y0, c.cy - c.r), std::min(box.x1, c.cx + c.r),
               std::min(box.y1, c.cy + c.r)};
    }
    return box;
}

// The cheap box test comes first, then the clip. An Arc is routed to InsideArc because the visit
// below would reach the plain Inside, which ignores round ends.
bool Covers(const Shape& shape, const Box& box, Point p) {
    if (!box.Contains(p))
        return false;
    if (shape.clip && !Inside(*shape.clip, p))
        return false;
    if (const auto* arc = std::get_if<Arc>(&shape.geometry))
        return InsideArc(*arc, p);
    return std::visit([p](const auto& geometry) { return Inside(geometry, p); }, shape.geometry);
}

// Colour channels are already multiplied by alpha, so averaging samples weights each colour by how
// much of the pixel it covers.
struct Premultiplied {
    float r = 0, g = 0, b = 0, a = 0;
};

// Keeps a reference to the caller's shapes, which must outlive it. A shape's index is its bit in a
// 64-bit mask, so a scene may hold at most 64 shapes; Scene makes at most 15.
class Rasteriser {
public:
    explicit Rasteriser(const std::vector<Shape>& shapes) : m_shapes(shapes) {
        for (const Shape& shape : shapes)
            m_boxes.push_back(Bounds(shape));
    }

    // First the masks at all (size+1)² pixel corners are computed, then each pixel's centre mask
    // is compared with them. At 16 px that is 289 corner masks and 256 centre masks, plus 64
    // samples for each pixel an edge crosses.
    platform::IconPixmap Render(int size) const {
        const float scale = 1.0f / static_cast<float>(size);
        // Which shapes cover each pixel corner, shared by the four pixels that meet there.
        const std::size_t stride = static_cast<std::size_t>(size) + 1;
        std::vector<std::uint64_t> corners(stride * stride);
        for (int y = 0; y <= size; ++y) {
            for (int x = 0; x <= size; ++x)
                corners[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] =
                    Mask({static_cast<float>(x) * scale, static_cast<float>(y) * scale});
        }

        platform::IconPixmap pixmap{size, size, {}};
        pixmap.argb.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::size_t corner = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
                const Point centre{(static_cast<float>(x) + 0.5f) * scale,
                                   (static_cast<float>(y) + 0.5f) * scale};
                const std::uint64_t mask = Mask(centre);
                Premultiplied colour;
                // Where the same shapes cover the centre and all four corners, no edge crosses the
                // pixel (every shape is wider than half a pixel), and one sample is enough.
                if (mask == corners[corner] && mask == corners[corner + 1] &&
                    mask == corners[corner + stride] && mask == corners[corner + stride + 1])
                    colour = Composite(centre, mask);
                else
                    colour = Supersample(x, y, scale);
                Store(pixmap.argb, colour);
            }
        }
        return pixmap;
    }

private:
    // Bit i is set when shape i covers p.
    std::uint64_t Mask(Point p) const {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < m_shapes.size(); ++i) {
            if (Covers(m_shapes[i], m_boxes[i], p))
                mask |= std::uint64_t{1} << i;
        }
        return mask;
    }

    // Source-over in shape order, so later shapes lie on top. Example: a white shape of alpha 0.3
    // over nothing gives (0.3, 0.3, 0.3, 0.3), and an opaque shape after it replaces that
    // entirely.
    Premultiplied Composite(Point p, std::uint64_t mask) const {
        Premultiplied out;
        for (std::size_t i = 0; i < m_shapes.size(); ++i) {
            if (!(mask & (std::uint64_t{1} << i)))
                continue;
            const Rgba c = ColourAt(m_shapes[i].paint, p);
            const float keep = 1.0f - c.a;
            out.r = c.r * c.a + out.r * keep;
            out.g = c.g * c.a + out.g * keep;
            out.b = c.b * c.a + out.b * keep;
            out.a = c.a + out.a * keep;
        }
        return out;
    }

    // Samples at the centres of an 8×8 grid inside the pixel and averages them; an opaque shape
    // over half the samples yields alpha 0.5.
    Premultiplied Supersample(int x, int y, float scale) const {
        constexpr int kSamples = 8; // per axis
        Premultiplied sum;
        for (int sy = 0; sy < kSamples; ++sy) {
            for (int sx = 0; sx < kSamples; ++sx) {
                const Point p{(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples) * scale,
                              (static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples) * scale};
                const Premultiplied c = Composite(p, Mask(p));
                sum.r += c.r;
                sum.g += c.g;
                sum.b += c.b;
                sum.a += c.a;
            }
        }
        constexpr float kCount = kSamples * kSamples;
        return {sum.r / kCount, sum.g / kCount, sum.b / kCount, sum.a / kCount};
    }

    // Hosts take the colours straight, not premultiplied, in the byte order A, R, G, B.
    static void Store(std::vector<std::uint8_t>& argb, const Premultiplied& c) {
        auto byte = [](float v) {
            return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        };
        argb.push_back(byte(c.a));
        argb.push_back(byte(c.a > 0 ? c.r / c.a : 0.0f));
        argb.push_back(byte(c.a > 0 ? c.g / c.a : 0.0f));
        argb.push_back(byte(c.a > 0 ? c.b / c.a : 0.0f));
    }

    const std::vector<Shape>& m_shapes;
    std::vector<Box> m_boxes;
};

platform::IconPixmap Rasterise(const std::vector<Shape>& shapes, int size) {
    return Rasteriser(shapes).Render(size);
}

// SVG output, in a 48-unit view box.
constexpr float kSvgUnits = 48.0f;

// Scales to the 48-unit box, prints two decimals, then trims trailing zeros and the point. For
// example, 0.5 → "24.00" → "24", and -0.0001 → "-0.00" → "-0", which becomes "0".
std::string Number(float unitValue) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(unitValue * kSvgUnits));
    std::string s = text;
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

// Alpha is dropped here; callers write it as a separate opacity attribute. Clamping keeps each
// byte at two hex digits, so the text fits its 8 bytes.
std::string ColourHex(const Rgba& c) {
    char text[8];
    auto byte = [](float v) {
        return static_cast<unsigned>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
    return text;
}

// Two decimals, used both for alphas and for stop offsets, which lie in 0..1.
std::string Opacity(float alpha) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(alpha));
    return text;
}

// Writes the paint's definition (for gradients) and returns what a fill or stroke refers to.
std::string PaintReference(const Paint& paint, const std::string& id, std::string& defs,
                           std::string& opacity) {
    if (paint.kind == Paint::Kind::Solid) {
        const Rgba& c = paint.stops.front().color;
        if (c.a < 1.0f)
            opacity = Opacity(c.a);
        return ColourHex(c);
    }
    if (paint.kind == Paint::Kind::Linear)
        defs += "<linearGradient id=\"" + id + "\" gradientUnits=\"userSpaceOnUse\" x1=\"" +
                Number(paint.x0) + "\" y1=\"" + Number(paint.y0) + "\" x2=\"" + Number(paint.x1) +
                "\" y2=\"" + Number(paint.y1) + "\">";
    else
        defs += "<radialGradient id=\"" + id + "\" gradientUnits=\"userSpaceOnUse\" cx=\"" +
                Number(paint.x0) + "\" cy=\"" + Number(paint.y0) + "\" r=\"" + Number(paint.x1) + "\">";
    for (const Stop& stop : paint.stops) {
        defs += "<stop offset=\"" + Opacity(stop.offset) + "\" stop-color=\"" + ColourHex(stop.color) + "\"";
        if (stop.color.a < 1.0f)
            defs += " stop-opacity=\"" + Opacity(stop.color.a) + "\"";
        defs += "/>";
    }
    defs += paint.kind == Paint::Kind::Linear ? "</linearGradient>\n" : "</radialGradient>\n";
    return "url(#" + id + ")";
}

std::string SvgElement(const Shape& shape, std::size_t index, std::string& defs) {
    std::string opacity;
    // The shape's index makes the ids "p<i>" and "c<i>" unique within one document.
    const std::string paint = PaintReference(shape.paint, "p" + std::to_string(index), defs, opacity);
    std::string clip;
    if (shape.clip) {
        const std::string id = "c" + std::to_string(index);
        defs += "<clipPath id=\"" + id + "\"><circle cx=\"" + Number(shape.clip->cx) + "\" cy=\"" +
                Number(shape.clip->cy) + "\" r=\"" + Number(shape.clip->r) + "\"/></clipPath>\n";
        clip = " clip-path=\"url(#" + id + ")\"";
    }
    const std::string fill =
        " fill=\"" + paint + "\"" + (opacity.empty() ? "" : " fill-opacity=\"" + opacity + "\"");
    // Rings, arcs and capsules become strokes centred on their line, half the width each side,
    // matching the Inside tests.
    auto stroke = [&](float width, const char* cap) {
        return " fill=\"none\" stroke=\"" + paint + "\"" +
               (opacity.empty() ? "" : " stroke-opacity=\"" + opacity + "\"") + " stroke-width=\"" +
               Number(width) + "\" stroke-linecap=\"" + cap + "\"";
    };

    if (const auto* c = std::get_if<Circle>(&shape.geometry))
        return "<circle cx=\"" + Number(c->cx) + "\" cy=\"" + Number(c->cy) + "\" r=\"" + Number(c->r) +
               "\"" + fill + clip + "/>\n";
    if (const auto* e = std::get_if<EllipseRing>(&shape.geometry))
        return "<ellipse cx=\"" + Number(e->cx) + "\" cy=\"" + Number(e->cy) + "\" rx=\"" + Number(e->rx) +
               "\" ry=\"" + Number(e->ry) + "\"" + stroke(e->width, "butt") + clip + "/>\n";
    if (const auto* a = std::get_if<Arc>(&shape.geometry)) {
        const float from = a->fromDeg * kPi / 180.0f, to = a->toDeg * kPi / 180.0f;
        const char* cap = a->roundEnds ? "round" : "butt";
        // Large-arc is set for spans over 180 degrees, such as the stand's 210. Sweep flag 1
        // follows increasing angles, clockwise with y down, like Arc.
        const char* large = a->toDeg - a->fromDeg > 180.0f ? "1" : "0";
        return "<path d=\"M" + Number(a->cx + a->r * std::cos(from)) + " " +
               Number(a->cy + a->r * std::sin(from)) + " A" + Number(a->r) + " " + Number(a->r) + " 0 " +
               large + " 1 " + Number(a->cx + a->r * std::cos(to)) + " " +
               Number(a->cy + a->r * std::sin(to)) + "\"" + stroke(a->width, cap) + clip + "/>\n";
    }
    if (const auto* r = std::get_if<RoundRect>(&shape.geometry))
        return "<rect x=\"" + Number(r->x0) + "\" y=\"" + Number(r->y0) + "\" width=\"" +
               Number(r->x1 - r->x0) + "\" height=\"" + Number(r->y1 - r->y0) + "\" rx=\"" +
               Number(r->radius) + "\"" + fill + clip + "/>\n";
    if (const auto* e = std::get_if<Ellipse>(&shape.geometry))
        return "<ellipse cx=\"" + Number(e->cx) + "\" cy=\"" + Number(e->cy) + "\" rx=\"" + Number(e->rx) +
               "\" ry=\"" + Number(e->ry) + "\"" + fill + clip + "/>\n";
    if (const auto* c = std::get_if<Capsule>(&shape.geometry))
        return "<line x1=\"" + Number(c->x0) + "\" y1=\"" + Number(c->y0) + "\" x2=\"" + Number(c->x1) +
               "\" y2=\"" + Number(c->y1) + "\"" + stroke(c->width, "round") + clip + "/>\n";
    // Polygon is the only alternative left. The even-odd rule matches the crossing test in Inside.
    const auto& poly = std::get<Polygon>(shape.geometry);
    std::string d;
    for (const Point& p : poly.points)
        d += (d.empty() ? "M" : " L") + Number(p.x) + " " + Number(p.y);
    return "<path d=\"" + d + " Z\" fill-rule=\"evenodd\"" + fill + clip + "/>\n";
}

} // namespace

std::shared_ptr<const platform::NotifyIconImage> LoadIconResource(unsigned resourceId) {
    const IconInfo* icon = FindIcon(resourceId);
    if (!icon)
        return nullptr;
    // Each group is drawn once and then shared: the anti-aliased drawing is costly, and the animation and
    // the tests that compare what a host shows ask for the same groups over and over.
    static std::mutex drawnMutex;
    static std::shared_ptr<const platform::NotifyIconImage> drawn[std::size(kIcons)];
    std::lock_guard lock(drawnMutex);
    // The entry's offset in kIcons picks its slot.
    std::shared_ptr<const platform::NotifyIconImage>& image = drawn[icon - kIcons];
    // Drawing happens while the lock is held, so concurrent first requests wait instead of drawing
    // the same group twice.
    if (!image) {
        auto made = std::make_shared<platform::NotifyIconImage>();
        made->themeName = icon->themeName;
        // One pixmap per size in kIconSizes, each drawn from a Scene built for that size, so line
        // floors and the grid suit each size.
        for (int size : kIconSizes)
            made->pixmaps.push_back(Rasterise(Scene(*icon, static_cast<float>(size)), size));
        image = std::move(made);
    }
    return image;
}

// Draws at any positive size without caching; a zero or negative size, or an unknown id, gives
// nullopt.
std::optional<platform::IconPixmap> RenderIconResource(unsigned resourceId, int sizePx) {
    const IconInfo* icon = FindIcon(resourceId);
    if (!icon || sizePx <= 0)
        return std::nullopt;
    return Rasterise(Scene(*icon, static_cast<float>(sizePx)), sizePx);
}

const char* IconResourceThemeName(unsigned resourceId) {
    const IconInfo* icon = FindIcon(resourceId);
    return icon ? icon->themeName : nullptr;
}

std::optional<std::string> IconResourceSvg(unsigned resourceId) {
    const IconInfo* icon = FindIcon(resourceId);
    if (!icon)
        return std::nullopt;
    // The scene is built for 48 px, the size of the view box, so the widths and the grid are those
    // of a 48 px drawing.
    const std::vector<Shape> shapes = Scene(*icon, kSvgUnits);
    std::string defs, body;
    for (std::size_t i = 0; i < shapes.size(); ++i)
        body += SvgElement(shapes[i], i, defs);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\" viewBox=\"0 0 48 48\">\n"
           "<defs>\n" +
           defs + "</defs>\n" + body + "</svg>\n";
}
