#pragma once
// Error values with a cause chain. Fallible functions return core::Result<T>;
// Wrap("SSH 连接失败", cause) reads "SSH 连接失败: " + the cause's whole text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full text of this error, including every wrapped cause.
  const std::string& Message() const { return message_; }
  const std::shared_ptr<const Error>& Cause() const { return cause_; }

  // A sentinel is an error whose identity, not its text, is compared by Is().
  static Error Sentinel(std::string message);

  // A stable machine-readable name (such as "vault_locked") and, optionally, details as a
  // JSON object text, for callers that branch on the kind of failure rather than its text.
  // Code() and DetailJson() look through the whole cause chain (the outermost one wins).
  Error WithCode(std::string code, std::string detail_json = {}) const&;
  Error WithCode(std::string code, std::string detail_json = {}) &&;
  std::string_view Code() const;
  std::string_view DetailJson() const;

  friend Error Wrap(std::string_view prefix, Error cause);
  friend bool Is(const Error& err, const Error& sentinel);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  // Non-null for sentinels (and errors made from one): the identity Is() compares.
  std::shared_ptr<const int> tag_;
  std::string code_;
  std::string detail_json_;
};

// prefix + ": " + cause.Message(), keeping the cause attached.
Error Wrap(std::string_view prefix, Error cause);
// True when sentinel is err itself or any error in its cause chain.
bool Is(const Error& err, const Error& sentinel);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Wrap(prefix, std::move(cause)));
}
inline Status Ok() { return {}; }

}  // namespace core
