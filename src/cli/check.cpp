/*
 * Rehearses a start without listening: it loads the certificate files, resolves the run-as user,
 * then plans each tunnel in turn. A tunnel that plans successfully is counted and has its
 * certificates looked at for expiry. The count decides the end result, so one tunnel that fails to
 * start does not fail the check while another can.
 */
#include "cli/check.hpp"

#include <chrono>
#include <ctime>

#include "config/load.hpp"
#include "config/tls_settings.hpp"
#include "console/messages.hpp"
#include "console/reporter.hpp"
#include "engine/tunnel.hpp"
#include "engine/tunnel_plan.hpp"
#include "launch/launch.hpp"
#include "sys/paths.hpp"
#include "tls/cert_expiry.hpp"
#include "tls/client_context.hpp"

namespace qm {
namespace {

constexpr std::chrono::days kExpiryWarning{14};

// One warning per certificate of the file's text that has expired or soon
// will, naming the file and the date.
void warnExpiring(const std::string& file, const std::string& pem, const Reporter& reporter) {
  for (const ExpiringCertificate& cert :
       expiringCertificates(pem, std::time(nullptr), kExpiryWarning)) {
    reporter.warn(cert.expired ? "Certificate %s in %s expired on %s."
                               : "Certificate %s in %s expires on %s.",
                  {cert.subject, file, cert.notAfter});
  }
}

// Backend certificates are looked at only when the backend side uses TLS; the listening side's are
// looked at in either case.
void warnExpiring(const Tunnel& tunnel, const Reporter& reporter) {
  for (const CertKeyPair& pair : tunnel.Listen.Certs) {
    warnExpiring(pair.CertFile, pair.CertPem, reporter);
  }
  for (const CertItem& ca : tunnel.Listen.CADatas) warnExpiring(ca.CertFile, ca.CertPem, reporter);
  if (!tunnel.Connect.ConnectTLS) return;
  for (const CertKeyPair& pair : tunnel.Connect.Certs) {
    warnExpiring(pair.CertFile, pair.CertPem, reporter);
  }
  for (const CertItem& ca : tunnel.Connect.CADatas) warnExpiring(ca.CertFile, ca.CertPem, reporter);
}

// True when the tunnel would start listening.
bool checkTunnel(const Tunnel& tunnel, const Reporter& reporter) {
  auto plan = makePlan(tunnel, reporter, reporter);
  // Invalid settings are reported under kExitConfigInvalid, while another planning failure is a
  // warning that merely leaves this tunnel out of the count.
  if (!plan && plan.error().invalidSettings) {
    CheckError(&plan.error().error, true, kExitConfigInvalid, reporter.mono(), plan.error().format,
               {tunnel.Name()});
  }
  if (!plan) {
    reporter.warnIf(&plan.error().error, kStartFailed, {tunnel.Name()});
    return false;
  }
  // A start builds the backend side's context per connection; built once
  // here, its warnings show now.
  if (tunnel.Connect.ConnectTLS) buildClientContext(connectTlsSettings(tunnel), reporter);
  warnExpiring(tunnel, reporter);
  return true;
}

}  // namespace

void checkConfiguration(ConfigFile& file, bool mono, const Reporter& reporter) {
  auto loaded = loadConfigFiles(file.config, dirName(file.path), askOnStandardError, reporter);
  if (!loaded) endWith(loaded.error(), mono);
  resolveRunAs(file.config, mono);
  int startable = 0;
  for (const Tunnel& tunnel : file.config.Tunnels) {
    startable += checkTunnel(tunnel, reporter) ? 1 : 0;
  }
  // With three tunnels and one planned, startable is 1 and the check passes; with none planned it
  // ends in kExitSystem. A configuration that lists no tunnels passes.
  if (startable == 0 && !file.config.Tunnels.empty()) {
    OutputError(true, kExitSystem, mono, kNoTunnelsActivated);
  }
  reporter.success("Configuration check passed.");
}

}  // namespace qm
