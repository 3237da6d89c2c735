#include "config/preprocess.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "console/messages.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"

namespace qm {
namespace {

// Length of the Unicode white space character that `s` starts with, or 0.
size_t leadingSpace(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                               "\u2029", "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leadingSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Trims white space in the Unicode sense at both ends.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  const size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string lineMessage(std::string_view format, int lineNumber, const std::string& path) {
  const MsgArg args[] = {lineNumber, path};
  return formatText(format, args);
}

// The byte offset where the following lines of a continuation begin: just
// after the third double quote (the opening quote of a value after a key),
// or just after the first one when the line holds fewer quotes.
size_t continuationColumn(std::string_view content) {
  size_t quotes[3];
  size_t found = 0;
  for (size_t pos = 0; found < 3; ++found, ++pos) {
    pos = content.find('"', pos);
    if (pos == std::string_view::npos) break;
    quotes[found] = pos;
  }
  if (found == 3 && !content.ends_with('\\')) return quotes[2] + 1;
  return found == 0 ? content.size() + 1 : quotes[0] + 1;
}

// The line without its first `column` bytes; a shorter line leaves nothing.
std::string_view cutAt(std::string_view content, size_t column) {
  return content.substr(std::min(column, content.size()));
}

// Identity of a file being included, to recognise an include cycle.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

class Preprocessor {
 public:
  Result<std::string> run(std::string_view text, const std::string& path);

 private:
  Result<std::string> include(std::string_view trimmed, const std::string& path, int lineNumber);

  std::vector<FileId> including_;  // files whose include is in progress
};

Result<std::string> Preprocessor::run(std::string_view text, const std::string& path) {
  std::string out;
  std::optional<size_t> column;  // set while a continuation is open
  int lineNumber = 0;
  size_t start = 0;
  for (bool last = false; !last;) {
    size_t end = text.find('\n', start);
    last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    start = end + 1;
    ++lineNumber;

    const std::string_view trimmed = trimSpace(line);
    std::string_view content = trimRight(line, "\n \r\t");

    if (!column && (trimmed.starts_with('#') || trimmed.starts_with("//"))) continue;
    if (!column && trimmed.starts_with('%')) {
      auto included = include(trimmed, path, lineNumber);
      if (!included) return included;
      out += *included;
      continue;
    }
    if (trimmed.ends_with(" \\")) {
      if (content.ends_with(" \\")) content.remove_suffix(2);
      if (column) {
        content = cutAt(content, *column);
      } else {
        column = continuationColumn(content);
      }
    } else if (column) {
      out += cutAt(content, *column);
      column.reset();
      continue;
    }
    if (auto st = checkJsonError(out, content, path, lineNumber); !st) {
      return std::unexpected(st.error());
    }
    out += content;
  }
  return out;
}

Result<std::string> Preprocessor::include(std::string_view trimmed, const std::string& path,
                                          int lineNumber) {
  const std::string_view name = trimRight(trimmed.substr(1), "/");
  const std::string target =
      name.starts_with('/') ? std::string(name) : joinPath(dirName(path), name);
  auto st = statPath(target);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return fail(target + " isn't a file");

  const FileId id{st->st_dev, st->st_ino};
  for (const FileId& open : including_) {
    if (open == id) {
      const MsgArg args[] = {lineNumber, path, target};
      return fail(
          formatText("Include cycle in line %d of file %s: %s is already being included", args));
    }
  }
  if (including_.size() >= static_cast<size_t>(kMaxIncludeDepth)) {
    const MsgArg args[] = {kMaxIncludeDepth, lineNumber, path};
    return fail(formatText("Includes nested more than %d deep in line %d of file %s", args));
  }
  auto text = readFile(target);
  if (!text) return std::unexpected(text.error());
  including_.push_back(id);
  auto result = run(*text, target);
  including_.pop_back();
  return result;
}

}  // namespace

Result<std::string> PreprocessJson(std::string_view text, const std::string& path) {
  return Preprocessor().run(text, path);
}

Status checkJsonError(std::string_view textSoFar, std::string_view line, const std::string& path,
                      int lineNumber) {
  line = trimSpace(line);
  if (line.empty()) return {};
  const std::string_view text = trimSpace(textSoFar);
  const std::optional<char> last = text.empty() ? std::nullopt : std::optional<char>(text.back());
  bool endsInLiteral = false;
  if (text.size() > 4) {
    std::string tail(text.substr(text.size() - 5));
    for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    endsInLiteral = tail.ends_with("true") || tail.ends_with("null") || tail == "false";
  }
  const auto lastIn = [&](std::string_view allowed) {
    return last && allowed.find(*last) != std::string_view::npos;
  };

  std::string_view format;
  switch (line.front()) {
    case '{':
    case '[':
      if (last && !lastIn(",:[")) format = "Invalid left delimiter ({[) in line %d of file %s";
      break;
    case '"':
      if (last && !lastIn(",:[{")) format = "Invalid quotatine mark (\") in line %d of file %s";
      break;
    case ':':
      if (!lastIn("\"")) format = "Invalid colon (:) in line %d of file %s";
      break;
    case ',':
      if (last && !lastIn("0123456789\"]}") && !endsInLiteral) {
        format = "Invalid comma (,) in line %d of file %s";
      }
      break;
    case '}':
    case ']':
      if (last && !lastIn("0123456789\"[]{}") && !endsInLiteral) {
        format = "Invalid right delimiter (}]) in line %d of file %s";
      }
      break;
    default:
      break;
  }
  if (format.empty()) return {};
  return fail(lineMessage(format, lineNumber, path));
}

}  // namespace qm
