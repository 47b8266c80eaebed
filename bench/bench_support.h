#pragma once
// What the SSH benchmarks share: a steady clock in milliseconds, percentiles of a sample, the
// store-side providers the session manager asks for (one host's key, fingerprints kept in
// memory) and the saved host they connect to.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "connection/providers.h"

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The p-th fraction (0..1) of v, nearest rank.
inline double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Fps : connection::FingerprintStore {
  std::string fp;
  core::Result<std::string> Get(const std::string&) override { return fp; }
  core::Status Save(const std::string&, const std::string& f) override {
    fp = f;
    return core::Ok();
  }
};
struct Creds : connection::CredentialProvider {
  connection::Credentials c;
  core::Result<connection::Credentials> GetDecrypted(const std::string&) override {
    return c.Clone();
  }
  core::Result<core::SecretString> KeptPassphrase(const std::string&) override {
    return core::Fail("nothing kept here");
  }
  core::Status KeepPassphrase(const std::string&, const core::SecretString&) override {
    return core::Fail("nothing kept here");
  }
};
struct Hosts : connection::HostProvider {
  core::Result<store::Host> GetHost(const std::string&) override { return core::Fail("none"); }
};

// The saved host "bench": SSH with a private key.
inline store::Host BenchHost(const std::string& address, int port, const std::string& user) {
  store::Host host;
  host.id = "bench";
  host.name = "bench";
  host.type = "ssh";
  host.address = address;
  host.port = port;
  host.username = user;
  host.auth_type = "private_key";
  return host;
}

}  // namespace bench_support
