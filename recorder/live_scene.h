// The test scene of a synthetic camera: a moving pattern with the channel
// number and the time of day drawn in a segment font of its own, so that a
// client can read both back from the decoded pixels.
#pragma once

#include <cstdint>
#include <string>

#include "picgen.h"

namespace kdm::recorder {

inline constexpr int kSceneWidth = 704;
inline constexpr int kSceneHeight = 576; // two fields of 288 lines

// Character cells of the segment font: each character takes a cell of
// kGlyphAdvance pixels; a digit fills kGlyphWidth x kGlyphHeight of it with
// segments kGlyphStroke thick.
inline constexpr int kGlyphWidth = 32;
inline constexpr int kGlyphHeight = 56;
inline constexpr int kGlyphStroke = 8;
inline constexpr int kGlyphAdvance = 44;

// Where the clock "HH:MM:SS.cc" (11 cells) and the channel number (up to
// kChannelDigits cells, right-aligned) start.
inline constexpr int kClockX = 40;
inline constexpr int kClockY = 48;
inline constexpr int kClockCells = 11;
inline constexpr int kChannelX = 40;
inline constexpr int kChannelY = 464;
inline constexpr int kChannelDigits = 10;

// Draws the scene of `channel` at `centiseconds` since midnight.
void DrawLiveScene(kdmpic::Bitmap& frame, int64_t channel, uint32_t centiseconds);

// Reads the text drawn at (x, y) over `cells` cells of a top-down 24-bit
// picture: a digit per digit cell, ':' '.' for separators, ' ' for an empty
// cell, '?' for a cell that is no character of the font.
std::string ReadSegmentText(const uint8_t* bgr, int width, int height, int stride, int x, int y,
                            int cells);

} // namespace kdm::recorder
