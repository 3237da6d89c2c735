#pragma once
// The Prometheus text exposition format, version 0.0.4: each family's HELP
// and TYPE lines, then its samples, one per line, with label values escaped.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The content type of a text exposition.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

// A label value as it stands between the quotes: backslash, double quote and
// line feed escaped.
std::string escapeLabelValue(std::string_view value);

// Sample values: integers exactly; other numbers in their shortest exact
// form, with +Inf, -Inf and NaN spelt as the format spells them.
std::string formatValue(uint64_t value);
std::string formatValue(int64_t value);
std::string formatValue(double value);

class Exposition {
 public:
  // Starts a family: `type` is counter, gauge or histogram. Backslashes and
  // line feeds in `help` are escaped.
  void family(std::string_view name, std::string_view type, std::string_view help);

  // One sample line; `value` is formatted by formatValue.
  void sample(std::string_view name, std::span<const Label> labels, std::string_view value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }

  // A histogram's samples: the cumulative `name_bucket` lines, one per bound
  // and one for +Inf, then `name_sum` and `name_count`. `counts` holds the
  // observations of each bucket alone, one more than `bounds`.
  void histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& text() const { return out_; }

 private:
  void labelSet(std::span<const Label> labels, const Label* extra);

  std::string out_;
};

}  // namespace qm
