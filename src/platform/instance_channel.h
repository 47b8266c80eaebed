#pragma once
// One running instance per data directory. A second start of the program hands its message
// (an ssh:// link, or a request to show the window) to the running one over a local socket
// that only this user can reach, instead of opening a second window on the same data.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

// A message is one line of at most this many bytes; the answer is one line too.
inline constexpr size_t kMaxInstanceMessage = 4096;

// Where the instance of data_dir listens: $XDG_RUNTIME_DIR/velmora-<hash of data_dir>.sock
// when the runtime folder is set (it is private to the user), else <data_dir>/instance.sock.
std::string InstanceSocketPath(const std::string& data_dir);

// Sends message to the instance listening at path and returns its answer. An error when
// nothing listens there (no instance runs), or when it does not answer within timeout.
core::Result<std::string> SendToInstance(const std::string& path, std::string_view message,
                                         std::chrono::milliseconds timeout);

// Listens at path until destroyed (which stops and joins the listening thread). Each message,
// from a peer of this user only, goes to handle on that thread; its return value is the
// answer. A message over kMaxInstanceMessage bytes, or a peer silent for 2 s, is answered
// with an error and handle never sees it. A stale socket file (no one listening) is replaced;
// a live one makes this fail.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
};
using InstanceHandler = std::function<std::string(std::string_view message)>;
core::Result<std::unique_ptr<InstanceListener>> ListenForInstances(const std::string& path,
                                                                   InstanceHandler handle);

}  // namespace platform
