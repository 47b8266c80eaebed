#pragma once
// The contract every terminal shares (local shells and SSH shells) and its records.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "core/time_text.h"

namespace terminal {

// Output types and the event names a terminal raises.
inline constexpr const char* kOutputData = "data";
inline constexpr const char* kOutputEvent = "event";
inline constexpr const char* kProcessExited = "PROCESS_EXITED";
inline constexpr const char* kConnectionLost = "CONNECTION_LOST";

// Capacity of a terminal's output stream, in items.
inline constexpr size_t kOutputQueueCapacity = 4096;

// One chunk of terminal output, or one terminal event (Type "event", Data the event name).
struct Output {
  std::string data;
  std::string type;  // OutputType: "data" or "event"
  core::SysTime timestamp{};
};
void to_json(nlohmann::json& j, const Output& v);

struct SessionInfoData {
  std::string id;
  std::string host_id;
  std::string host_name;
  std::string type;
  bool is_local = false;
};
void to_json(nlohmann::json& j, const SessionInfoData& v);
void from_json(const nlohmann::json& j, SessionInfoData& v);

struct ShellDescriptor {
  std::string id;     // what to pass back to open this shell
  std::string label;  // display name
  std::string path;   // resolved executable; empty when not available
  bool available = false;
};
void to_json(nlohmann::json& j, const ShellDescriptor& v);
void from_json(const nlohmann::json& j, ShellDescriptor& v);

// A terminal's output stream: items in order, ended exactly once after the last item.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // The next item, waiting for it; empty once the stream has ended and every item was taken.
  virtual std::optional<Output> Receive() = 0;
  // Waits at most timeout; empty on time-out or at the end.
  virtual std::optional<Output> ReceiveFor(std::chrono::milliseconds timeout) = 0;
  // True once the stream was ended (items may still wait: Size says how many).
  virtual bool Closed() const = 0;
  // Items that can be taken now.
  virtual size_t Size() const = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // The output stream: the same one on every call. It delivers items in order and is closed
  // exactly once, after the last item.
  virtual OutputStream& Read() = 0;
  // Writes every byte to the shell's input; fails once the terminal is no longer alive.
  virtual core::Status Write(std::string_view data) = 0;
  virtual core::Status Resize(int cols, int rows) = 0;
  // Opens the ready gate: output read so far is delivered, then live output. Only the first
  // call has an effect.
  virtual void SignalReady() = 0;
  virtual SessionInfoData SessionInfo() const = 0;
  virtual std::string Type() const = 0;  // "local" or "ssh"
  virtual bool IsAlive() const = 0;
  // Ends the terminal; always succeeds; repeated calls do nothing more.
  virtual core::Status Close() = 0;

  // Flow control toward a terminal view (see output_pump.h). While engaged, reading stops
  // when too many delivered bytes are unacknowledged and resumes once the view catches up.
  // None of these blocks.
  virtual void EngageFlowControl() = 0;
  virtual void AckOutput(uint64_t bytes) = 0;
  virtual void ReleaseFlowControl() = 0;

  // A program started from the shell holds the terminal, so closing it would end that
  // program. Only a local terminal can tell; the others answer false.
  virtual bool ForegroundBusy() { return false; }
  // Where the shell is now (its working directory), so a restored workspace can open a new
  // shell there. Only a local terminal can tell; the others answer "".
  virtual std::string WorkingDirectory() { return {}; }
};

// Checks a size asked of a terminal: 1..kMaxTerminalSide columns and rows.
inline constexpr int kMaxTerminalSide = 4096;
core::Status ValidateSize(int cols, int rows);

}  // namespace terminal
