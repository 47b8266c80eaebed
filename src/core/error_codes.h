#pragma once
// Every machine-readable error code a bound call may answer with beside its text, defined
// once (mirrored once in the UI's api/errors.ts, which a test holds to this list). Errors
// carry them through core::Error::WithCode; the UI branches on the code, never on the text.
// They live in core because the modules that fail with them (vault, ssh, terminal) sit
// below the bridge.
namespace core::error_codes {

inline constexpr const char* kHostKeyMismatch = "host_key_mismatch";  // detail: the fingerprints
// known_hosts marks the offered key @revoked; detail: host, key type, fingerprint, file:line.
inline constexpr const char* kHostKeyRevoked = "host_key_revoked";
inline constexpr const char* kVaultLocked = "vault_locked";
inline constexpr const char* kBadArgument = "bad_argument";
inline constexpr const char* kUnknownMethod = "unknown_method";
// The call was cancelled: by the page (Bridge.Cancel), or by the application quitting.
inline constexpr const char* kCanceled = "canceled";
inline constexpr const char* kInputQueueFull = "input_queue_full";  // the peer reads no input
// A forward rule binds beyond loopback without allowNonLoopback.
inline constexpr const char* kNonLoopbackBind = "non_loopback_bind";
inline constexpr const char* kNotReady = "not_ready";  // no native window part (a served page)
// The settings table has no row for the key (a failed read carries no code).
inline constexpr const char* kSettingNotFound = "setting_not_found";

}  // namespace core::error_codes
