#pragma once
// Every event name the backend emits, defined once (mirrored once in the UI's
// services/events.ts). Per-session and per-stream names are a prefix + identifier.
namespace bridge::events {

inline constexpr const char* kSessionOpened = "session:opened";
inline constexpr const char* kSessionClosed = "session:closed";
inline constexpr const char* kTerminalOutput = "terminal:output:";
inline constexpr const char* kTerminalDisconnected = "terminal:disconnected:";
inline constexpr const char* kTerminalLock = "terminal:lock:";
inline constexpr const char* kAiChatDelta = "ai:chat:delta:";
inline constexpr const char* kAiChatRound = "ai:chat:round:";
inline constexpr const char* kAiCommandConfirm = "ai:command:confirm:";
inline constexpr const char* kAiCommandPtySwitch = "ai:command:pty-switch:";
inline constexpr const char* kAiCommandExec = "ai:command:exec:";
inline constexpr const char* kFileProgress = "file:progress:";
inline constexpr const char* kFileUpload = "file:upload:";
inline constexpr const char* kFileDrop = "file:drop";
inline constexpr const char* kWindowResized = "window:resized";
inline constexpr const char* kMonitorSnapshot = "monitor:snapshot:";
inline constexpr const char* kMcpActivity = "mcp:activity";
inline constexpr const char* kMcpConfirm = "mcp:confirm";
inline constexpr const char* kMcpConfirmResolved = "mcp:confirm:resolved";
// A tab was shared with outside agents or stopped being shared: {sessionId, shared}.
inline constexpr const char* kMcpTerminalShared = "mcp:terminal:shared";
// A port forward's state or traffic changed: {id, hostId, kind, state, error, address,
// connections, bytesIn, bytesOut, since}; traffic at most once a second per forward.
inline constexpr const char* kForwardStatus = "forward:status";
inline constexpr const char* kUiFocusTerminal = "ui:focus-terminal";
// A recording stopped by itself (size cap, a folder not writable or full); the session goes on:
// {sessionId, path, reason}.
inline constexpr const char* kRecordingStopped = "recording:stopped";
// A login question for the user: {promptId, hostId, host, name, instruction, prompts}.
inline constexpr const char* kSshAuthPrompt = "ssh:auth-prompt";
inline constexpr const char* kRuntimeOpenLink = "runtime:open-link";
inline constexpr const char* kUpdateAvailable = "update:available";
inline constexpr const char* kUpdateProgress = "update:progress";
inline constexpr const char* kUpdateReady = "update:ready";
inline constexpr const char* kUpdateFailed = "update:failed";

}  // namespace bridge::events
