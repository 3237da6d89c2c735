/*
 * Builds a text exposition by appending to one string that grows until text() is read. A caller
 * opens a family and then adds its samples; nothing here checks that order or that the names
 * agree. Label values are escaped on the way in, while sample values must arrive already
 * formatted. A histogram writes its bucket lines itself and leaves the sum and count to sample.
 */
#include "engine/metrics_text.hpp"

#include <charconv>
#include <cmath>

namespace qm {

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string formatValue(uint64_t value) {
  return std::to_string(value);
}

std::string formatValue(int64_t value) {
  return std::to_string(value);
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form that reads back as the same double needs at most 24 characters, so 32 always
  // suffice.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, ec == std::errc() ? end : text);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // Double quotes stay as they are, unlike in label values, because help text is not quoted.
  for (const char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// `extra` follows the caller's labels, which saves copying them for each bucket; with neither, no
// braces are written.
void Exposition::labelSet(std::span<const Label> labels, const Label* extra) {
  if (labels.empty() && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  auto add = [&](const Label& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.name;
    out_ += "=\"";
    out_ += escapeLabelValue(label.value);
    out_ += '"';
  };
  for (const Label& label : labels) add(label);
  if (extra != nullptr) add(*extra);
  out_ += '}';
}

void Exposition::sample(std::string_view name, std::span<const Label> labels,
                        std::string_view value) {
  out_ += name;
  labelSet(labels, nullptr);
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    // Counts 2, 3, 1 with bounds 0.1 and 0.5 give 2 at 0.1, 5 at 0.5 and 6 at +Inf, the index past
    // the last bound.
    cumulative += counts[i];
    const std::string le = i < bounds.size() ? formatValue(bounds[i]) : formatValue(HUGE_VAL);
    const Label bound{"le", le};
    out_ += bucket;
    labelSet(labels, &bound);
    out_ += ' ';
    out_ += formatValue(cumulative);
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, formatValue(sum));
  sample(std::string(name) + "_count", labels, formatValue(cumulative));
}

}  // namespace qm
