#pragma once
// Bytes that are wiped (OPENSSL_cleanse) when dropped or replaced: keys and decrypted secrets.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { Wipe(); }

  // Overwrites the bytes and empties the holder.
  void Wipe();
  unsigned char* data() { return b_.data(); }
  const unsigned char* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(b_.data()), b_.size()};
  }

 private:
  std::vector<unsigned char> b_;
};

}  // namespace vault
