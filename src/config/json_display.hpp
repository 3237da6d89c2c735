#pragma once
// Terminal rendering of the indented JSON that the configuration encoder
// writes. The formatter does not parse JSON: it classifies each line by the
// shape the encoder gives it and carries two pieces of state from line to
// line (whether it is inside a list opened on a key line, and the column where
// the last key line's value began).

#include <string>
#include <string_view>

namespace qm {

// The text coloured with SGR escape sequences; keys in `keyColour` ("34" when
// empty), string values wrapped at `width` (0: no wrapping).
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

// The same layout as ColorJSON without any escape sequence.
std::string PlainJSON(std::string_view text, int width);

// Wraps `text`, which starts at column `indent`, to `width` bytes per line;
// every line but the last ends in a space and `mark`. Continuation lines are
// indented one column right of the first byte, at most to half the width.
// A width of 0, or one too narrow for any progress, returns `text` unchanged.
std::string multiLines(std::string_view text, int indent, int width, std::string_view mark);

// Undoes the encoder's escapes of '&', '<' and '>' (\u0026, \u003c, \u003e);
// every other escape stays as written.
std::string decodeEscapeText(std::string_view text);

}  // namespace qm
