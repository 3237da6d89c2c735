/*
 * Renders messages with or without colours, prints them, and turns rendered ones back into plain
 * text. The three looks below serve both directions: renderMessage writes their prefixes and
 * plainMessage recognises them. Non-fatal messages are posted through postStderr, while fatal ones
 * go through writeStderr, which returns after the write, and then end the process.
 */
#include "console/messages.hpp"

#include <algorithm>

#include "console/output.hpp"

namespace qm {
namespace {

struct Severity {
  std::string_view prefix;
  std::string_view label;  // SGR parameters of the prefix
  std::string_view text;   // SGR parameters of the message text
  LogSeverity log;
};

constexpr Severity kSuccessLook{"SUCCESS: ", "38;5;22", "38;5;28", LogSeverity::Notice};
constexpr Severity kFatalLook{"ABORTED: ", "38;5;124", "38;5;9", LogSeverity::Err};
constexpr Severity kWarningLook{"WARNING: ", "38;5;166", "38;5;208", LogSeverity::Warning};

// Code 0 takes precedence over `fatal`, so a fatal message with code 0 still carries the SUCCESS
// prefix.
Severity severityOf(bool fatal, int code) {
  if (code == 0) return kSuccessLook;
  if (fatal) return kFatalLook;
  return kWarningLook;
}

// The text without its SGR sequences (the renderer's colours); a sequence
// left unfinished ends the text.
std::string withoutColour(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      const size_t end = text.find('m', i);
      if (end == std::string_view::npos) break;
      // Stops on the 'm' itself; the loop's increment then steps past it.
      i = end;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  // The search resumes behind the match in the source text and never looks at what was inserted.
  // Replacing "%s" by a text that itself contains "%s" therefore ends.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos)).append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Colours every placeholder; after each argument the text colour resumes.
std::string colourPlaceholders(std::string_view format, std::string_view textColour) {
  const std::string resume = "\x1b[" + std::string(textColour) + "m";
  // Each pass puts its own placeholder back between escape sequences that contain no percent sign,
  // so the later passes find nothing new to match. "%c" gets no colour of its own.
  std::string out = replaceAll(format, "%s", "\x1b[38;5;32m%s" + resume);
  out = replaceAll(out, "%d", "\x1b[38;5;36m%d" + resume);
  return replaceAll(out, "%v", "\x1b[38;5;2m%v" + resume);
}

// What follows a fatal message: a line feed on standard output, then the end.
[[noreturn]] void endProcess(int code) {
  writeStdout("\n");
  exitNow(code);
}

}  // namespace

std::string MsgArg::text() const {
  return isNumber_ ? std::to_string(number_) : text_;
}

std::string formatText(std::string_view format, std::span<const MsgArg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments leave a visible mark instead of reading past the span: "%s: %d" with the
    // single argument "a" gives "a: %!d(MISSING)".
    if (next >= args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const MsgArg& arg = args[next++];
    if (verb == 'c' && arg.isNumber()) {
      out.push_back(static_cast<char>(arg.number()));
    } else {
      // The verb is not checked against the argument's kind: a number under %s comes out in
      // decimal, and a text under %d or %c is inserted unchanged.
      out.append(arg.text());
    }
  }
  return out;
}

std::string renderMessage(bool fatal, int code, bool mono, std::string_view format,
                          std::span<const MsgArg> args, const Error* err) {
  const Severity sev = severityOf(fatal, code);
  if (mono) {
    std::string text = formatText(format, args);
    // The nine spaces equal the width of each prefix, such as "WARNING: ", so the error line
    // starts under the message text.
    if (err != nullptr) text.append("\n         Error: ").append(err->text).append(".");
    return std::string(sev.prefix) + text + "\n";
  }
  // Placeholders are coloured before the arguments go in. The other way round, a "%s" inside an
  // argument, such as a file name, would be taken for a placeholder.
  std::string text = formatText(colourPlaceholders(format, sev.text), args);
  if (err != nullptr) {
    text.append("\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m")
        .append(err->text)
        .append("\x1b[38;5;196m.");
  }
  std::string out;
  out.append("\x1b[").append(sev.label).append(";1m").append(sev.prefix);
  out.append("\x1b[0;").append(sev.text).append("m").append(text).append("\x1b[0m\n");
  return out;
}

void outputMessage(bool fatal, int code, bool mono, std::string_view format,
                   std::span<const MsgArg> args, const Error* err) {
  const std::string text = renderMessage(fatal, code, mono, format, args, err);
  if (!fatal) {
    postStderr(text);
    return;
  }
  // Fatal: fully written, after every message posted before it.
  writeStderr(text);
  endProcess(code);
}

PlainMessage plainMessage(std::string_view rendered) {
  // For example, "WARNING: Cannot open a\n         Error: b.\n" becomes severity Warning with the
  // text "Cannot open a Error: b.". Colours go first because a coloured message starts with an
  // escape sequence, which would hide the prefix.
  const std::string text = withoutColour(rendered);
  std::string_view rest = text;
  // Warning stands when no prefix matches.
  PlainMessage out{LogSeverity::Warning, {}};
  for (const Severity& look : {kSuccessLook, kFatalLook, kWarningLook}) {
    if (!rest.starts_with(look.prefix)) continue;
    rest.remove_prefix(look.prefix.size());
    out.severity = look.log;
    break;
  }
  for (bool first = true; !rest.empty(); first = false) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The extra one is the line feed; the minimum covers a last line without one.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // For a line of spaces only, find_first_not_of returns npos and the minimum removes the whole
    // line, which is then skipped.
    if (!first) line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    if (line.empty()) continue;
    if (!out.text.empty()) out.text.push_back(' ');
    out.text.append(line);
  }
  return out;
}

std::string renderFailure(const Failure& failure, bool mono) {
  // Points into `failure`, which outlives the rendering.
  const Error* err = failure.error ? &*failure.error : nullptr;
  return renderMessage(true, failure.code, mono, failure.format, failure.args, err);
}

void endWith(const Failure& failure, bool mono) {
  writeStderr(renderFailure(failure, mono));
  endProcess(failure.code);
}

}  // namespace qm
