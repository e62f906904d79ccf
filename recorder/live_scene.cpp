/*
 * Draws the synthetic camera's test picture into a 24-bit BGR bitmap, and reads the segment text
 * back out of decoded pixels. DrawLiveScene sizes the bitmap and paints a drifting gradient tinted
 * by channel, a bouncing square and a falling bar. It then lays dark plates under the clock and
 * the channel number and draws both through DrawText. ReadSegmentText tests the centre of each
 * segment rectangle and colon dot with Luma. Drawing and reading therefore share kSegmentRects,
 * kColonDots and kDigitSegments, so a change to any of these tables changes both sides at once.
 */
#include "recorder/live_scene.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kdm::recorder {

namespace {

// Segment bits: a (top), b (upper right), c (lower right), d (bottom),
// e (lower left), f (upper left), g (middle).
enum : uint8_t { kA = 1, kB = 2, kC = 4, kD = 8, kE = 16, kF = 32, kG = 64 };
// Bit s of each entry (kA is bit 0, kG bit 6) selects kSegmentRects[s], so DrawText and
// ReadSegmentText index both tables with the same loop variable.
constexpr uint8_t kDigitSegments[10] = {
    kA | kB | kC | kD | kE | kF, kB | kC,           kA | kB | kD | kE | kG,
    kA | kB | kC | kD | kG,      kB | kC | kF | kG, kA | kC | kD | kF | kG,
    kA | kC | kD | kE | kF | kG, kA | kB | kC,      kA | kB | kC | kD | kE | kF | kG,
    kA | kB | kC | kD | kF | kG,
};

struct Rect {
    int x, y, w, h;
};

constexpr int W = kGlyphWidth, H = kGlyphHeight, T = kGlyphStroke;
// Rectangles are relative to the cell's top-left corner. With W 32, H 56 and T 8, each vertical
// segment is 16 pixels tall (28 - 8 - 4): b covers y 8 to 24, g covers 24 to 32, and c starts at
// 32.
constexpr Rect kSegmentRects[7] = {
    {T, 0, W - 2 * T, T},                         // a
    {W - T, T, T, H / 2 - T - T / 2},             // b
    {W - T, H / 2 + T / 2, T, H / 2 - T - T / 2}, // c
    {T, H - T, W - 2 * T, T},                     // d
    {0, H / 2 + T / 2, T, H / 2 - T - T / 2},     // e
    {0, T, T, H / 2 - T - T / 2},                 // f
    {T, H / 2 - T / 2, W - 2 * T, T},             // g
};
// The colon's two dots; the full stop is segment d alone.
constexpr Rect kColonDots[2] = {{W / 2 - T / 2, H / 4 - T / 2, T, T},
                                {W / 2 - T / 2, 3 * H / 4 - T / 2, T, T}};

// Clips the rectangle to the bitmap, so a rectangle partly outside it paints only the visible
// part, and an empty intersection paints nothing.
void Fill(kdmpic::Bitmap& f, Rect r, uint8_t b, uint8_t g, uint8_t red) {
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(f.width, r.x + r.w), y1 = std::min(f.height, r.y + r.h);
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = &f.bgr[(static_cast<size_t>(y) * f.width + x0) * 3];
        for (int x = x0; x < x1; ++x, p += 3) {
            p[0] = b;
            p[1] = g;
            p[2] = red;
        }
    }
}

// Advances one kGlyphAdvance per character whether or not anything is drawn, so an unknown
// character leaves its cell empty and later cells stay on ReadSegmentText's grid.
void DrawText(kdmpic::Bitmap& f, int x, int y, const char* text) {
    for (int i = 0; text[i] != '\0'; ++i, x += kGlyphAdvance) {
        const char ch = text[i];
        auto lit = [&](Rect r) { Fill(f, {x + r.x, y + r.y, r.w, r.h}, 255, 255, 255); };
        if (ch >= '0' && ch <= '9') {
            for (int s = 0; s < 7; ++s)
                if (kDigitSegments[ch - '0'] & (1 << s))
                    lit(kSegmentRects[s]);
        } else if (ch == ':') {
            lit(kColonDots[0]);
            lit(kColonDots[1]);
        } else if (ch == '.') {
            lit(kSegmentRects[3]);
        }
    }
}

// A dark plate under a line of `cells` characters.
void Plate(kdmpic::Bitmap& f, int x, int y, int cells) {
    // Reaches 16 pixels above and to the left of the text and 16 past the last glyph's right edge
    // and bottom. For the 11 clock cells at x 40, the plate spans x 24 to 528 and is 88 pixels
    // tall.
    Fill(f, {x - 16, y - 16, cells * kGlyphAdvance + 20, kGlyphHeight + 32}, 0, 0, 0);
}

// Averages the in-picture pixels of the 4 x 4 block from (cx-2, cy-2) to (cx+1, cy+1). The weights
// sum to 256, so after the shift white gives 255. Stride is bytes per row. A block wholly outside
// the picture returns 0, which reads as unlit.
int Luma(const uint8_t* bgr, int width, int height, int stride, int cx, int cy) {
    // A 4 x 4 average: one sample may sit on a coding artefact.
    int sum = 0, n = 0;
    for (int y = cy - 2; y < cy + 2; ++y)
        for (int x = cx - 2; x < cx + 2; ++x) {
            if (x < 0 || y < 0 || x >= width || y >= height)
                continue;
            const uint8_t* p = bgr + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
            sum += (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
            ++n;
        }
    return n > 0 ? sum / n : 0;
}

} // namespace

void DrawLiveScene(kdmpic::Bitmap& f, int64_t channel, uint32_t centiseconds) {
    f.width = kSceneWidth;
    f.height = kSceneHeight;
    f.bgr.resize(static_cast<size_t>(kSceneWidth) * kSceneHeight * 3);
    // A background that drifts with time and whose tint tells the channels apart.
    const uint32_t drift = centiseconds / 2;
    // Wraps modulo 256. Since 53 is odd, any 256 consecutive channel numbers get distinct tints.
    const uint8_t tint = static_cast<uint8_t>(channel * 53);
    for (int y = 0; y < kSceneHeight; ++y) {
        uint8_t* p = &f.bgr[static_cast<size_t>(y) * kSceneWidth * 3];
        // The uint8_t casts wrap rather than saturate, so the gradient rolls over every 256 steps;
        // drift advances one step every 2 centiseconds.
        const uint8_t gy = static_cast<uint8_t>(y / 3 + drift);
        for (int x = 0; x < kSceneWidth; ++x, p += 3) {
            p[0] = static_cast<uint8_t>(x / 4 + tint);
            p[1] = gy;
            p[2] = static_cast<uint8_t>((x + y) / 6);
        }
    }
    // A square that crosses the picture in about six seconds and a bar that
    // falls through it.
    const int span = kSceneWidth - 96;
    // A triangle wave over 2 * span. Span is 608, so at 2 pixels per centisecond one crossing
    // takes 304 centiseconds. For example, at 400 centiseconds pos is 800 and sx is 1216 - 800 =
    // 416.
    const int pos = static_cast<int>(centiseconds * 2 % (2 * span));
    const int sx = pos < span ? pos : 2 * span - pos;
    Fill(f, {sx, 200, 96, 96}, 40, 200, 240);
    // The 12-pixel bar's top runs from y 160 to 399 and restarts every 240 centiseconds.
    Fill(f, {0, static_cast<int>(160 + centiseconds % 240), kSceneWidth, 12}, 200, 60, 60);

    char clock[16];
    // Wraps to one day so the hours stay two digits. For example, 4,523,456 centiseconds prints as
    // 12:33:54.56, 11 characters that fit the 16-byte buffer.
    const uint32_t cs = centiseconds % (24 * 360000);
    std::snprintf(clock, sizeof clock, "%02u:%02u:%02u.%02u", cs / 360000, cs / 6000 % 60,
                  cs / 100 % 60, cs % 100);
    Plate(f, kClockX, kClockY, kClockCells);
    DrawText(f, kClockX, kClockY, clock);

    char number[32];
    // Right-aligned in kChannelDigits columns. A longer text keeps only its last 10 characters,
    // which is where digits points. A minus sign draws nothing, since DrawText knows only digits,
    // ':' and '.'.
    std::snprintf(number, sizeof number, "%*lld", kChannelDigits, static_cast<long long>(channel));
    const char* digits =
        number + std::max<int>(0, static_cast<int>(std::strlen(number)) - kChannelDigits);
    Plate(f, kChannelX, kChannelY, kChannelDigits);
    DrawText(f, kChannelX, kChannelY, digits);
}

// Each cell becomes an exact digit mask, segment d alone as '.', both dots with no segment as ':',
// nothing lit as ' ', and '?' otherwise, which includes a digit with both dots lit.
std::string ReadSegmentText(const uint8_t* bgr, int width, int height, int stride, int x, int y,
                            int cells) {
    std::string text;
    for (int i = 0; i < cells; ++i, x += kGlyphAdvance) {
        auto lit = [&](Rect r) {
            return Luma(bgr, width, height, stride, x + r.x + r.w / 2, y + r.y + r.h / 2) >= 128;
        };
        uint8_t segments = 0;
        for (int s = 0; s < 7; ++s)
            if (lit(kSegmentRects[s]))
                segments |= static_cast<uint8_t>(1 << s);
        const bool colon = lit(kColonDots[0]) && lit(kColonDots[1]);
        char ch = '?';
        if (segments == 0)
            ch = colon ? ':' : ' ';
        else if (segments == kD && !colon)
            ch = '.';
        else if (!colon)
            for (int d = 0; d < 10; ++d)
                if (kDigitSegments[d] == segments)
                    ch = static_cast<char>('0' + d);
        text += ch;
    }
    return text;
}

} // namespace kdm::recorder
