#pragma once
// Text that must not outlive its use: passwords, private keys, passphrases, decrypted secrets
// and key material. A SecretString owns one heap block of its own (never a small-string
// buffer inside the object, never a block that grows and leaves old copies behind), overwrites
// it before giving it back, and cannot be copied by accident: a second copy is made only by
// an explicit Clone(). Moving hands the block over, so the source keeps no bytes.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Overwrites n bytes at p with zeros; the compiler keeps the stores even when the memory is
// freed right after.
void SecureWipe(void* p, size_t n);
// Overwrites the string's characters (its whole capacity) and empties it.
void SecureWipe(std::string& s);
// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Alloc allocates the block; tests give one that looks at the block before it is freed.
template <class Alloc = std::allocator<char>>
class BasicSecretString {
 public:
  BasicSecretString() = default;
  // n zero bytes, to be filled in place (keys, decryption output).
  explicit BasicSecretString(size_t n) { Allocate(n); }
  // A copy of text; the caller wipes its own copy when it owns one.
  explicit BasicSecretString(std::string_view text) {
    Allocate(text.size());
    if (!text.empty()) std::char_traits<char>::copy(data_, text.data(), text.size());
  }
  BasicSecretString(const BasicSecretString&) = delete;
  BasicSecretString& operator=(const BasicSecretString&) = delete;
  BasicSecretString(BasicSecretString&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  BasicSecretString& operator=(BasicSecretString&& o) noexcept {
    if (this != &o) {
      Wipe();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~BasicSecretString() { Wipe(); }

  // Takes the text of s and wipes s.
  static BasicSecretString Take(std::string& s) {
    BasicSecretString out{std::string_view(s)};
    SecureWipe(s);
    return out;
  }

  // The one way to a second copy.
  BasicSecretString Clone() const { return BasicSecretString(View()); }

  // Overwrites the bytes, frees them and leaves the string empty.
  void Wipe() {
    if (!data_) return;
    SecureWipe(data_, cap_);
    Alloc a;
    std::allocator_traits<Alloc>::deallocate(a, data_, cap_);
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }

  std::string_view View() const {
    return data_ ? std::string_view(data_, size_) : std::string_view();
  }
  // NUL-terminated, for C interfaces; "" when empty.
  const char* c_str() const { return data_ ? data_ : ""; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  // The same bytes as unsigned char, for the crypto libraries.
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Shortens the text in place (the cut-off bytes are wiped), e.g. after a decryption that
  // wrote fewer bytes than reserved.
  void Truncate(size_t n) {
    if (n >= size_) return;
    SecureWipe(data_ + n, size_ - n);
    size_ = n;
  }

  friend bool operator==(const BasicSecretString& a, std::string_view b) {
    return ConstantTimeEqual(a.View(), b);
  }
  friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) {
    return ConstantTimeEqual(a.View(), b.View());
  }

 private:
  void Allocate(size_t n) {
    Alloc a;
    cap_ = n + 1;
    data_ = std::allocator_traits<Alloc>::allocate(a, cap_);
    std::char_traits<char>::assign(data_, cap_, '\0');
    size_ = n;
  }

  char* data_ = nullptr;
  size_t size_ = 0;  // bytes of text
  size_t cap_ = 0;   // bytes of the block: the text, its terminating NUL, what Truncate cut
};

using SecretString = BasicSecretString<>;

}  // namespace core
