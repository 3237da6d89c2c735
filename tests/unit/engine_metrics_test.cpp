// The text exposition writer, the per-worker connection counters fed with
// records as the connections' workers give them, and the registry that shows
// them by tunnel across reloads.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <cmath>
#include <future>
#include <map>
#include <sstream>

#include "engine/metrics_registry.hpp"
#include "engine/metrics_text.hpp"
#include "engine/workers.hpp"
#include "tls_context_fixture.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Both formatters are pure text functions, so each case is an input and its exact output. The last
// label case mixes all three escapes: a backslash, a quote and a real line break become two
// backslashes, backslash-quote and backslash-n. A backslash added for one character must not be
// escaped again. Tabs, non-ASCII bytes and the "->" of a tunnel name pass through untouched.
TEST(MetricsText, LabelValuesAndNumbers) {
  struct Case {
    std::string_view value;
    std::string_view escaped;
  };
  for (const Case& c : {
           Case{"<127.0.0.1:443 -> backend:80>", "<127.0.0.1:443 -> backend:80>"},
           Case{R"(a\b)", R"(a\\b)"},
           Case{R"(say "hi")", R"(say \"hi\")"},
           Case{"two\nlines", R"(two\nlines)"},
           Case{"tab\tand ünïcode", "tab\tand ünïcode"},
           Case{R"(\"
)",
                R"(\\\"\n)"},
       }) {
    EXPECT_EQ(escapeLabelValue(c.value), c.escaped) << c.value;
  }
  struct Number {
    double value;
    std::string_view text;
  };
  // Text is compared, not numbers, because NaN equals nothing, itself included. Infinities need
  // the signed spelling "+Inf", which the last histogram bucket also uses.
  for (const Number& n :
       {Number{0, "0"}, Number{0.001, "0.001"}, Number{2.5, "2.5"}, Number{86400, "86400"},
        Number{HUGE_VAL, "+Inf"}, Number{-HUGE_VAL, "-Inf"}, Number{NAN, "NaN"}}) {
    EXPECT_EQ(formatValue(n.value), n.text);
  }
  // Counters must not pass through a double: above 2^53 it rounds, and this value would come out
  // ending in 616 instead of 615.
  EXPECT_EQ(formatValue(UINT64_MAX), "18446744073709551615");
  // The explicit type picks signed formatting; read as unsigned, -1 would print as the maximum
  // above.
  EXPECT_EQ(formatValue(int64_t{-1}), "-1");
}

TEST(MetricsText, FamiliesSamplesAndCumulativeBuckets) {
  Exposition out;
  out.family("x_total", "counter", "Help with a \\ and a\nline break.");
  out.sample("x_total", {{"tunnel", "a\"b"}, {"reason", "clean"}}, "3");
  // With no labels the braces are left out entirely, giving "x_total 4".
  out.sample("x_total", std::span<const Label>{}, "4");
  out.family("h_seconds", "histogram", "Times.");
  const double bounds[] = {0.1, 1};
  // Counts are per bucket and one longer than the bounds; the extra one holds what exceeds the
  // last bound. The writer adds them up: 1, 0, 2 becomes 1, 1, 3, so the +Inf bucket equals the
  // _count line. The sum is passed in, as it can't be derived from buckets.
  const uint64_t counts[] = {1, 0, 2};
  const Label labels[] = {{"tunnel", "t"}};
  out.histogram("h_seconds", labels, bounds, counts, 7.25);
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with a \\\\ and a\\nline break.\n"
            "# TYPE x_total counter\n"
            "x_total{tunnel=\"a\\\"b\",reason=\"clean\"} 3\n"
            "x_total 4\n"
            "# HELP h_seconds Times.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{tunnel=\"t\",le=\"0.1\"} 1\n"
            "h_seconds_bucket{tunnel=\"t\",le=\"1\"} 1\n"
            "h_seconds_bucket{tunnel=\"t\",le=\"+Inf\"} 3\n"
            "h_seconds_sum{tunnel=\"t\"} 7.25\n"
            "h_seconds_count{tunnel=\"t\"} 3\n");
}

TEST(MetricsCounters, DialFailureClasses) {
  struct Case {
    std::string_view detail;
    DialFailure want;
  };
  // The class is read from the message text alone, so the cases fix which wording wins. A time
  // limit counts as Timeout whatever step it struck, even in a TLS handshake, and an empty detail
  // falls back to Other.
  for (const Case& c : {
           Case{"connect 127.0.0.1:9: Connection refused", DialFailure::Refused},
           Case{"connect 10.0.0.1:80: time limit passed", DialFailure::Timeout},
           Case{"dial db:5432: time limit passed", DialFailure::Timeout},
           Case{"connect [::1]:80: Connection timed out", DialFailure::Timeout},
           Case{"lookup nowhere.invalid: Host not found (authoritative)",
                DialFailure::NameResolution},
           Case{"connect 192.0.2.1:80: Network is unreachable", DialFailure::Unreachable},
           Case{"connect 192.0.2.1:80: No route to host", DialFailure::Other},
           Case{"TLS handshake: time limit passed", DialFailure::Timeout},
           Case{"certificate verify failed", DialFailure::Tls},
           Case{"", DialFailure::Other},
       }) {
    EXPECT_EQ(classifyDialFailure(c.detail), c.want) << c.detail;
  }
}

// Leaves `opened`, `dialled` and `tls` unset, so a test adds just the stages its connection
// reached. Acceptance is set 2 s back to give the connection a known duration without sleeping.
ConnectionRecord record(EndedBy by, EndReason reason, uint64_t up, uint64_t down) {
  ConnectionRecord r;
  r.accepted = ConnectionRecord::Clock::now() - 2s;
  r.endedBy = by;
  r.reason = reason;
  r.bytesUp = up;
  r.bytesDown = down;
  return r;
}

// Runs `f` on worker `i` and waits for it.
void onWorker(WorkerPool& pool, size_t i, const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(pool.at(i), [&] {
    f();
    done.set_value();
  });
  // Blocking here keeps the captured references alive while the task runs, and makes its writes
  // visible to the caller afterwards. Calling this from worker `i` itself would wait forever, as
  // that worker could not reach the task.
  done.get_future().wait();
}

// Gives the number of observations in a histogram, as long as its counts are per bucket and not
// yet cumulative.
uint64_t sum(const std::vector<uint64_t>& counts) {
  uint64_t n = 0;
  for (uint64_t c : counts) n += c;
  return n;
}

TEST(MetricsCounters, WorkersCountApartAndAreSummed) {
  WorkerPool pool(2);
  // One slot per worker. accepted() and ended() take no worker index, so the test calls them on
  // the worker whose slot should count.
  TunnelCounters counters(pool.size());
  // Worker 0: a TLS connection that relayed and ended cleanly, and one whose
  // handshake failed; worker 1: a dial failure and one still open.
  onWorker(pool, 0, [&] {
    counters.accepted();
    ConnectionRecord clean = record(EndedBy::Client, EndReason::Clean, 100, 2000);
    clean.opened = clean.accepted + 3ms;
    // The TLS details mark the time from `accepted` to `opened` as a handshake; the dial failure
    // below sets `opened` too but has none, and adds no handshake time.
    clean.tls.emplace().version = "TLSv1.3";
    // Dial time runs from `opened`, not from `accepted`: 20 ms, not 23.
    clean.dialled = *clean.opened + 20ms;
    counters.ended(clean);
    counters.accepted();
    // `opened` stays unset, so this failed handshake is counted by its reason but not timed.
    ConnectionRecord refused = record(EndedBy::Client, EndReason::HandshakeFailed, 0, 0);
    refused.handshakeFailure = HandshakeFailure::CertificateMissing;
    counters.ended(refused);
  });
  onWorker(pool, 1, [&] {
    counters.accepted();
    // The 5 bytes count although the backend was never reached: 100 + 0 + 5 gives the 105 expected
    // below.
    ConnectionRecord dial = record(EndedBy::Backend, EndReason::DialFailed, 5, 0);
    dial.opened = dial.accepted;
    dial.detail = "connect 127.0.0.1:9: Connection refused";
    counters.ended(dial);
    // Has no matching ended(), so 4 accepted less 3 ended leaves 1 open.
    counters.accepted();
  });

  // Exact values can be expected because both onWorker calls have returned, so no worker is still
  // counting.
  const TunnelTotals t = counters.totals();
  EXPECT_EQ(t.accepted, 4u);
  EXPECT_EQ(t.open, 1u);
  EXPECT_EQ(t.bytesUp, 105u);
  EXPECT_EQ(t.bytesDown, 2000u);
  auto closed = [&](EndedBy by, EndReason reason) {
    return t.closed[static_cast<size_t>(by)][static_cast<size_t>(reason)];
  };
  EXPECT_EQ(closed(EndedBy::Client, EndReason::Clean), 1u);
  EXPECT_EQ(closed(EndedBy::Client, EndReason::HandshakeFailed), 1u);
  EXPECT_EQ(closed(EndedBy::Backend, EndReason::DialFailed), 1u);
  EXPECT_EQ(t.handshakeFailures[static_cast<size_t>(HandshakeFailure::CertificateMissing)], 1u);
  EXPECT_EQ(t.dialFailures[static_cast<size_t>(DialFailure::Refused)], 1u);

  // Only the TLS connection had a handshake to time: 3 ms, in the 5 ms bucket.
  ASSERT_EQ(t.handshake.counts.size(), kLatencyBounds.size() + 1);
  EXPECT_EQ(sum(t.handshake.counts), 1u);
  EXPECT_EQ(t.handshake.counts[2], 1u);  // le=0.005
  EXPECT_NEAR(t.handshake.sum, 0.003, 1e-9);
  EXPECT_EQ(sum(t.dial.counts), 1u);
  EXPECT_EQ(t.dial.counts[4], 1u);  // le=0.025
  // Every ended connection lasted about 2 s: le=10.
  EXPECT_EQ(sum(t.duration.counts), 3u);
  EXPECT_EQ(t.duration.counts[3], 3u);
}

// The exposition as "name{labels}" -> value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Equal ports give equal names, which lets a second call stand for the same tunnel in a reloaded
// configuration.
Tunnel plainTunnel(int32_t port) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = port;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 9;
  return t;
}

TEST(MetricsRegistry, TunnelsByNameAcrossReloadsWithCertificatesAndReloads) {
  const tlstest::TestCert cert =
      tlstest::makeCert("metrics.test", "DNS:metrics.test", nullptr, false);
  Config config;
  Tunnel tls = tlstest::tlsTunnel(cert);
  tls.Listen.Certs = {tlstest::pairOf(cert, "/etc/q/server.pem")};
  config.Tunnels = {plainTunnel(1000), tls};
  MetricsRegistry registry(1, BuildInfo{"1.1", 5502});
  registry.configured(config);

  auto sink = registry.forTunnel(config.Tunnels[0]);
  sink->accepted();
  sink->ended(record(EndedBy::Backend, EndReason::Reset, 7, 9));
  // A reload that keeps the first tunnel and drops the second.
  Config next;
  next.Tunnels = {plainTunnel(1000)};
  // A different Tunnel object with the same name gets the same sink, so connections from before
  // the reload and after it add to the same counters.
  EXPECT_EQ(registry.forTunnel(next.Tunnels[0]), sink);
  registry.configured(next);
  registry.reloaded(true, 1'800'000'000);
  // A failed reload raises only the failure count; the success timestamp checked below stays at
  // 1800000000.
  registry.reloaded(false, 1'800'000'100);

  const std::string text = registry.render();
  const auto s = samples(text);
  const std::string plain = "tunnel=\"<127.0.0.1:1000 -> 127.0.0.1:9>\"";
  EXPECT_EQ(s.at("quillmere_build_info{version=\"1.1\",build=\"5502\"}"), "1");
  EXPECT_EQ(s.at("quillmere_connections_accepted_total{" + plain + "}"), "1");
  EXPECT_EQ(s.at("quillmere_connections_open{" + plain + "}"), "0");
  EXPECT_EQ(s.at("quillmere_connections_closed_total{" + plain +
                 ",ended_by=\"backend\",reason=\"reset\"}"),
            "1");
  EXPECT_EQ(s.at("quillmere_bytes_total{" + plain + ",direction=\"client_to_backend\"}"), "7");
  EXPECT_EQ(s.at("quillmere_bytes_total{" + plain + ",direction=\"backend_to_client\"}"), "9");
  // Reasons that never occurred are still written, as 0. at() throws on a missing key, so these
  // lines also check that the series exists.
  EXPECT_EQ(s.at("quillmere_handshake_failures_total{" + plain + ",reason=\"pin-mismatch\"}"), "0");
  EXPECT_EQ(s.at("quillmere_dial_failures_total{" + plain + ",reason=\"name-resolution\"}"), "0");
  EXPECT_EQ(s.at("quillmere_connection_duration_seconds_count{" + plain + "}"), "1");
  EXPECT_EQ(s.at("quillmere_reloads_total{result=\"success\"}"), "1");
  EXPECT_EQ(s.at("quillmere_reloads_total{result=\"failure\"}"), "1");
  EXPECT_EQ(s.at("quillmere_last_reload_success_timestamp_seconds"), "1800000000");
  // The dropped tunnel and its certificate are gone.
  EXPECT_EQ(text.find("8443"), std::string::npos) << text;
  EXPECT_EQ(registry.tunnelCount(), 1u);

  // Shown again, its certificate's expiry is its not-after time (a day
  // after it was made) as a Unix time.
  registry.configured(config);
  const auto again = samples(registry.render());
  const std::string key = "quillmere_certificate_not_after_timestamp_seconds{tunnel=\"" +
                          tls.Name() + "\",cert=\"/etc/q/server.pem\"}";
  ASSERT_TRUE(again.contains(key)) << registry.render();
  const auto notAfter = std::stoll(again.at(key));
  // The minute of tolerance covers the time between making the certificate and reading the clock
  // here.
  EXPECT_NEAR(static_cast<double>(notAfter), static_cast<double>(std::time(nullptr) + 86400), 60);
  // This tunnel never had a sink requested, yet being configured is enough for its counters to
  // show, at 0.
  EXPECT_EQ(again.at("quillmere_connections_accepted_total{tunnel=\"" + tls.Name() + "\"}"), "0");
}

}  // namespace
}  // namespace qm
