// qmload: the benchmark suite's own load tools, for what no packaged tool
// measures (TLS bulk streams, full-handshake and connection rates, idle
// connection holding, the in-memory handshake cost) and the backend that
// every scenario forwards to.
// Each tool prints one JSON object with its result on stdout.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net.hpp"
#include "tools.hpp"

namespace qm::bench {

Args::Args(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) die("unexpected argument " + std::string(arg));
    const std::string name(arg.substr(2));
    const bool hasValue = i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--");
    values_[name] = hasValue ? argv[++i] : "1";
  }
}

std::string Args::text(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::string Args::required(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) die("--" + name + " is required");
  return it->second;
}

double Args::number(const std::string& name, double fallback) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  const double value = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str() || *end != '\0') die("--" + name + " needs a number");
  return value;
}

}  // namespace qm::bench

namespace {

constexpr const char* kUsage =
    "usage: qmload serve --mode http|source [--body BYTES] [--proxy-protocol]\n"
    "       qmload bulk  --to HOST:PORT [--tls SUITE] [--streams N] [--seconds S] [--warmup S]\n"
    "       qmload churn --to HOST:PORT [--tls SUITE [--resume]] [--concurrency N] "
    "[--threads T] [--seconds S] [--warmup S]\n"
    "       qmload hold  --to HOST:PORT --count N [--tls SUITE] [--batch N] [--timeout S]\n"
    "       qmload handshakes --cert FILE --key FILE [--tls SUITE] [--count N] [--warmup N]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::bench;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  const std::string_view tool = argv[1];
  const Args args(argc, argv, 2);
  if (tool == "serve") return runServe(args);
  if (tool == "bulk") return runBulk(args);
  if (tool == "churn") return runChurn(args);
  if (tool == "hold") return runHold(args);
  if (tool == "handshakes") return runHandshakes(args);
  std::fputs(kUsage, stderr);
  return 2;
}
