#pragma once
// The configuration preprocessor: turns configuration text with comment
// lines, include lines and continuation lines into one JSON text, checking
// each content line for a misplaced delimiter on the way.

#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

// Lines are joined without separators; trailing white space goes, leading
// indentation stays. `path` names the file in messages and is the base of
// relative includes. Includes nested deeper than kMaxIncludeDepth, or a file
// that includes itself, end with an error naming the file and line.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// The heuristic check of one line about to be appended to `textSoFar`:
// an error such as "Invalid comma (,) in line 4 of file x.json" when the
// line's first character cannot follow the last character of the text.
Status checkJsonError(std::string_view textSoFar, std::string_view line, const std::string& path,
                      int lineNumber);

inline constexpr int kMaxIncludeDepth = 32;

}  // namespace qm
