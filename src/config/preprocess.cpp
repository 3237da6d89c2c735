#include "config/preprocess.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "console/messages.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/trim.hpp"

namespace qm {
namespace {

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
  // The output of a file without includes is never longer than its text: one
  // buffer holds it, so no copy of keys in it is left behind by growing.
  out.reserve(text.size());
  // Two plain values, not an optional: g++ 12 at -O3 wrongly reports an
  // optional column as maybe used uninitialized.
  bool continuing = false;  // a continuation is open
  size_t column = 0;        // where its lines are cut
  int lineNumber = 0;
  size_t start = 0;
  for (bool last = false; !last;) {
    size_t end = text.find('\n', start);
    last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    start = end + 1;
    ++lineNumber;

    const std::string_view trimmed = trimUnicodeSpace(line);
    std::string_view content = trimRightOf(line, "\n \r\t");

    if (!continuing && (trimmed.starts_with('#') || trimmed.starts_with("//"))) continue;
    if (!continuing && trimmed.starts_with('%')) {
      auto included = include(trimmed, path, lineNumber);
      if (!included) return included;
      out += *included;
      continue;
    }
    if (trimmed.ends_with(" \\")) {
      if (content.ends_with(" \\")) content.remove_suffix(2);
      if (continuing) {
        content = cutAt(content, column);
      } else {
        column = continuationColumn(content);
        continuing = true;
      }
    } else if (continuing) {
      out += cutAt(content, column);
      continuing = false;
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
  const std::string_view name = trimRightOf(trimmed.substr(1), "/");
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
  line = trimUnicodeSpace(line);
  if (line.empty()) return {};
  const std::string_view text = trimUnicodeSpace(textSoFar);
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
