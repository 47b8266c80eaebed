// Vault figures: one master-password key derivation (Argon2id, 64 MiB, four lanes) and one
// Encrypt+Decrypt round trip of a 4 KiB secret through the Vault.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <algorithm>

#include "core/uuid.h"
#include "vault/key.h"
#include "vault/vault.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy and returns the element at size/2, which is index 3 of seven samples; for an even
// count it is the upper middle.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // One random salt is reused for all seven derivations, so each timing covers the same work.
  const std::string salt = core::RandomBytes(vault::kSaltLen);
  std::vector<double> derive_ms;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    auto key = vault::DeriveKey("benchmark master password", salt);
    auto t1 = Clock::now();
    if (!key) {
      std::fprintf(stderr, "derivation failed: %s\n", key.error().Message().c_str());
      return 1;
    }
    // Only successful derivations are timed; any failure ends the program first.
    derive_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("vault: key derivation (Argon2id t=1 m=64MiB p=4): median %.1f ms, min %.1f ms\n",
              Median(derive_ms), *std::min_element(derive_ms.begin(), derive_ms.end()));

  vault::Vault v;
  // Unlocks with a random key instead of a derived one, so the second figure measures only Encrypt
  // and Decrypt.
  v.Unlock(vault::SecretBytes(core::RandomBytes(vault::kKeyLen)));
  const std::string secret(4096, 's');
  constexpr int kRounds = 20000;
  std::vector<double> batch_us;
  // Five batches of 20000/5 = 4000 round trips each. Per-trip time is the batch's microseconds
  // divided by 4000, and the median of the five is printed.
  for (int b = 0; b < 5; ++b) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds / 5; ++i) {
      auto env = v.Encrypt(secret);
      auto back = v.Decrypt(*env);
      // The decrypted result is checked by length only.
      if (!back || back->size() != secret.size()) return 1;
    }
    auto t1 = Clock::now();
    batch_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / (kRounds / 5));
  }
  std::printf("vault: Encrypt+Decrypt of a 4 KiB secret: median %.2f us per round trip\n",
              Median(batch_us));
  return 0;
}
