/*
 * Builds the catalogue of tools that agents call, and the helpers their handlers share. Each Tool
 * pairs a name and description with input and output records. CallTool validates arguments against
 * the input record, treating null as an empty object, and then invokes the handler. Handlers read
 * arguments leniently through Str and Int and work through the session manager and the
 * orchestrator, which decides access, runs commands and logs activity. BuildTools finally wraps
 * every handler so that, while the orchestrator reports Locked, each call returns the same refusal
 * without running. The handlers capture mgr and orch by reference and emitter as a pointer, so
 * those objects must outlive the returned tools.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <thread>

#include "bridge/events.h"
#include "core/json_bounded.h"
#include "store/host_repo.h"
#include "terminal/local_shells.h"

namespace mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Error results from Fail carry no structured value; exec builds its error result directly so that
// it keeps its output.
ToolResult Fail(std::string text) { return ToolResult{std::move(text), nullptr, true}; }

ToolResult Ok(std::string text, json structured = nullptr) {
  return ToolResult{std::move(text), std::move(structured), false};
}

// Absent or non-string values read as empty, which handlers treat as not given.
std::string Str(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number argument (validated before), saturated to int64; 0 when absent.
int64_t Int(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Unsigned values above INT64_MAX saturate; for example, 18446744073709551615 becomes INT64_MAX.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 9.2e18 lies just below 2^63 (about 9.223e18), so larger doubles saturate before the cast,
    // which would otherwise be out of range; the cast truncates toward zero.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  return 0;
}

// Each byte passes through unsigned char before isspace, which needs non-negative values, so bytes
// above 0x7f are kept rather than misread.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// hostId is blanked for local sessions. isActive needs a non-empty active id, so with no active
// tab no session is marked. openedByAgent marks an unshared session that the orchestrator still
// grants access to.
json TerminalInfoJson(const terminal::SessionInfoData& s, const std::string& active,
                      Orchestrator& orch) {
  bool shared = orch.IsShared(s.id);
  return json{
      {"sessionId", s.id},     {"hostId", s.is_local ? std::string() : s.host_id},
      {"host", s.host_name},   {"type", s.type},
      {"isLocal", s.is_local}, {"isActive", !active.empty() && s.id == active},
      {"shared", shared},      {"openedByAgent", !shared && orch.CheckAccess(s.id).has_value()}};
}

// The program of the local shell an agent named: only the shells offered to the user (by
// name as listed, or by their resolved path) may be started; empty means the default one.
core::Result<std::string> AllowedShell(const std::string& name) {
  if (name.empty()) return std::string();
  std::string offered;
  for (const auto& s : terminal::listLocalShells()) {
    // Unavailable shells are neither matched nor named in the error.
    if (!s.available) continue;
    // A match by id or by path returns the resolved path, so the string the agent sent is never
    // started as given.
    if (name == s.id || name == s.path) return s.path;
    if (!offered.empty()) offered += ", ";
    offered += s.id;
  }
  // The error lists the available ids in listing order, or a placeholder when there are none; the
  // requested name is quoted so that control bytes show escaped.
  return core::Fail(fmt::format("不支持的 shell: {}；只能打开本机提供的 shell: {}", Quote(name),
                                offered.empty() ? "（无）" : offered));
}

// Host tags are stored as JSON text. Empty text, a parse failure or anything but an array of
// strings yields null, so one malformed host does not fail list_hosts.
json Tags(const std::string& text) {
  if (text.empty()) return nullptr;
  auto parsed = core::ParseJson(text, 4);
  if (!parsed || !parsed->is_array()) return nullptr;
  for (const auto& t : *parsed) {
    if (!t.is_string()) return nullptr;
  }
  return *parsed;
}

// Empty when the session is not found; close_terminal reads this before disconnecting, for its
// activity entry.
std::string HostNameOf(connection::Manager& mgr, const std::string& session_id) {
  auto s = mgr.GetSession(session_id);
  return s ? s->host.name : std::string();
}

// Returns once the session's output has not changed for `idle`, at `limit`, when the session
// is gone, or when the call ends.
void WaitOutputIdle(connection::Manager& mgr, const core::Context& ctx, const std::string& id,
                    std::chrono::milliseconds idle, std::chrono::milliseconds limit) {
  // Polls every 80 ms, comparing output totals. With idle 600 ms and limit 4000 ms, output that
  // stops changing at 1.2 s returns near 1.8 s, and output that never pauses returns at 4 s.
  auto deadline = Clock::now() + limit;
  auto ref = mgr.OutputTotal(id);
  if (!ref) return;
  auto last_change = Clock::now();
  while (Clock::now() < deadline) {
    // WaitFor returns true when the call's context ends, which also ends the wait.
    if (ctx.WaitFor(std::chrono::milliseconds(80))) return;
    auto now_total = mgr.OutputTotal(id);
    if (!now_total) return;
    if (*now_total != *ref) {
      ref = now_total;
      last_change = Clock::now();
    } else if (Clock::now() - last_change >= idle) {
      return;
    }
  }
}

}  // namespace

// Line-ending bytes become two visible characters each, so "ls\r" previews as ls followed by
// backslash and r; all other bytes, control or not, are copied as they are.
std::string KeyPreview(std::string_view data) {
  std::string out;
  for (char c : data) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
    if (out.size() > 64) break;  // enough to know it is cut
  }
  if (out.size() <= 40) return out;
  // Cutting on a character boundary can leave fewer than 40 bytes before the ellipsis.
  std::string cut(core::Utf8CutPrefix(out, 40));
  return cut + "\xE2\x80\xA6";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes, not characters, are examined. Bytes 0x80 and up pass unchanged, which keeps UTF-8
  // readable, while other control bytes and DEL become \xNN; for example, 0x1b gives \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

json Describe(const Tool& t) {
  json d = {{"name", t.name}, {"description", t.description}, {"inputSchema", SchemaOf(*t.input)}};
  // Only tools with an output record get outputSchema; send_keys and close_terminal have none.
  if (t.output) d["outputSchema"] = SchemaOf(*t.output);
  return d;
}

ToolResult CallTool(const Tool& t, const core::Context& ctx, const json& args,
                    const ProgressFn& progress) {
  // Null arguments are validated as an empty object, so a tool whose input record has no required
  // field accepts a call without arguments.
  const json& a = args.is_null() ? json::object() : args;
  // A validation failure returns its message as an error result, and the handler never runs.
  if (auto st = Validate(*t.input, a); !st) return Fail(st.error().Message());
  return t.handler(ctx, a, progress);
}

std::vector<Tool> BuildTools(connection::Manager& mgr, bridge::Emitter* emitter, Orchestrator& orch,
                             ToolTimings timings) {
  std::vector<Tool> tools;
  namespace r = records;

  tools.push_back(Tool{
      "list_terminals",
      "List the terminal sessions currently open in Velmora. Use a returned sessionId as the "
      "target for exec / send_keys / read_terminal / close_terminal. `activeSessionId` and the "
      "entry with `isActive=true` identify the tab the user is currently looking at \xE2\x80\x94 "
      "for 'act on the host I'm looking at' intents, prefer that session. Each entry also has "
      "`hostId` so you can correlate it with `list_hosts`.",
      &r::Empty(), &r::ListTerminalsOut(), false,
      [&mgr, &orch](const core::Context&, const json&, const ProgressFn&) {
        std::string active = mgr.GetActiveSession().id;
        json list = json::array();
        for (const auto& s : mgr.GetSessions()) list.push_back(TerminalInfoJson(s, active, orch));
        size_t n = list.size();
        json out = {{"activeSessionId", active}, {"terminals", std::move(list)}};
        // The text repeats the JSON and appends the count and the quoted active id, which shows as
        // "" when no tab is active.
        return Ok(fmt::format("{}\n{} open terminal(s), active={}", core::DumpJson(out), n,
                              Quote(active)),
                  out);
      }});

  tools.push_back(Tool{
      "get_active_session",
      "Return the terminal session the user is currently looking at. Returns sessionId='' when "
      "no tab is active. Use this to disambiguate 'the current host' before running exec.",
      &r::Empty(), &r::GetActiveOut(), false,
      [&mgr](const core::Context&, const json&, const ProgressFn&) {
        auto a = mgr.GetActiveSession();
        // With no active tab every field is still present, as empty or false, so the output keeps
        // one shape.
        if (!a.found) {
          json out = {
              {"sessionId", ""}, {"hostId", ""}, {"host", ""}, {"type", ""}, {"isLocal", false}};
          return Ok(core::DumpJson(out) + "\nno active session", out);
        }
        json out = {{"sessionId", a.id},
                    {"hostId", a.info.is_local ? std::string() : a.info.host_id},
                    {"host", a.info.host_name},
                    {"type", a.info.type},
                    {"isLocal", a.info.is_local}};
        return Ok(fmt::format("{}\nactive={} ({})", core::DumpJson(out), a.id, a.info.host_name),
                  out);
      }});

  tools.push_back(Tool{
      "focus_terminal",
      "Switch the user's active terminal tab to a session that is already open. Does NOT open a "
      "new tab, does NOT reconnect SSH. Use when subsequent exec/send_keys must run on a "
      "specific existing session. Pass sessionId from list_terminals. Optionally pass hostId as "
      "a guard against acting on the wrong host. After this call, get_active_session / "
      "list_terminals will reflect the new active session.",
      &r::FocusTerminalIn(), &r::FocusTerminalOut(), false,
      [&mgr, emitter](const core::Context&, const json& args, const ProgressFn&) {
        std::string id = Str(args, "sessionId");
        std::string guard = Str(args, "hostId");
        if (id.empty()) return Fail("sessionId is required");
        std::optional<terminal::SessionInfoData> found;
        // The copy taken from the session list supplies the host id for the guard and the host
        // name for the reply.
        for (const auto& s : mgr.GetSessions()) {
          if (s.id == id) found = s;
        }
        if (!found) return Fail(fmt::format("session not found: {}", id));
        std::string host_id = found->is_local ? std::string() : found->host_id;
        // The guard applies only when both ids are non-empty, so a local session passes any guard:
        // hostId "h1" on a local tab still focuses it.
        if (!guard.empty() && !host_id.empty() && host_id != guard) {
          return Fail(fmt::format("session {} belongs to hostId={}, not {}", id, host_id, guard));
        }
        mgr.SetActiveSession(id);
        // The manager's active session changes first. Without an emitter no UI event goes out, and
        // only later answers show the change.
        if (emitter) emitter->Emit(bridge::events::kUiFocusTerminal, {{"sessionId", id}});
        json out = {
            {"sessionId", id}, {"hostId", host_id}, {"host", found->host_name}, {"focused", true}};
        return Ok(fmt::format("{}\nfocused {} ({})", core::DumpJson(out), id, found->host_name),
                  out);
      }});

  tools.push_back(Tool{
      "list_hosts",
      "List all saved SSH hosts in Velmora. Each entry has a `hostId` \xE2\x80\x94 that is the "
      "ONLY "
      "identifier you may pass to `open_terminal(kind=ssh, hostId=...)`. Do NOT substitute "
      "`name`, `address`, `port`, or any other field for `hostId`; the open call will fail. Use "
      "the `name`, `address`, `tags`, `remark`, and `groupId` fields to pick the right host, "
      "then pass its `hostId` verbatim.",
      &r::Empty(), &r::ListHostsOut(), false,
      [](const core::Context&, const json&, const ProgressFn&) {
        auto hosts = store::ListHosts();
        // A store failure fails the whole listing.
        if (!hosts) return Fail(hosts.error().Message());
        json list = json::array();
        for (const auto& h : *hosts) {
          list.push_back(json{{"hostId", h.id},
                              {"name", h.name},
                              {"address", h.address},
                              {"port", h.port},
                              {"username", h.username},
                              {"type", h.type},
                              {"groupId", h.group_id},
                              {"tags", Tags(h.tags)},
                              {"remark", h.remark}});
        }
        size_t n = list.size();
        json out = {{"hosts", std::move(list)}};
        return Ok(fmt::format("{}\n{} saved host(s)", core::DumpJson(out), n), out);
      }});

  tools.push_back(Tool{
      "open_terminal",
      "Open a new terminal tab in Velmora and return its sessionId. For SSH: set kind='ssh' and "
      "hostId=<id from list_hosts>. For a local shell: set kind='local' (or leave empty); "
      "optionally pass shell='bash' / 'powershell' / etc. The returned sessionId is what you "
      "pass to exec / send_keys / read_terminal / close_terminal.",
      &r::OpenTerminalIn(), &r::OpenTerminalOut(), true,
      [&mgr, &orch, timings](const core::Context& ctx, const json& args,
                             const ProgressFn& progress) {
        std::string raw_kind = Str(args, "kind");
        // kind is trimmed and lower-cased, so " SSH " counts as ssh; the activity log records the
        // raw value.
        std::string kind = Lower(Trim(raw_kind));
        std::string host_id = Str(args, "hostId");
        core::Result<std::string> id;
        std::string host_name;
        if (kind.empty() || kind == "local") {
          auto shell = AllowedShell(Trim(Str(args, "shell")));
          if (!shell) return Fail(shell.error().Message());
          id = mgr.OpenLocalForMCP(*shell);
          host_name = "Local";
        } else if (kind == "ssh") {
          if (host_id.empty()) return Fail("kind=ssh 需要 hostId");
          auto host = store::GetHost(host_id);
          if (!host) return Fail(core::Wrap("主机不存在", host.error()).Message());
          // Progress is sent only for SSH, before a connect that takes the call's context.
          if (progress) progress("connecting");
          id = mgr.OpenSSHForMCP(ctx, *host);
          host_name = host->name;
        } else {
          return Fail("kind 必须是 local 或 ssh");
        }
        if (!id) return Fail(id.error().Message());
        // The session is noted as agent-opened before the wait, whichever way the wait ends.
        orch.NoteOpenedByAgent(*id);
        // With the default timings the handler waits 300 ms, signals ready, then waits up to 4 s
        // for 600 ms of quiet output. If the call ends during the first wait, ready is still
        // signalled but the settling wait is skipped.
        if (!ctx.WaitFor(timings.ready_delay)) {
          mgr.SignalReady(*id);
          WaitOutputIdle(mgr, ctx, *id, timings.settle_idle, timings.settle_limit);
        } else {
          mgr.SignalReady(*id);  // the agent went away; the tab still shows its shell
        }
        orch.LogSimpleActivity("open_terminal", *id, host_name, raw_kind, "ok");
        json out = {{"sessionId", *id}, {"host", host_name}};
        return Ok(fmt::format("{}\nopened terminal {}", core::DumpJson(out), *id), out);
      }});

  tools.push_back(Tool{
      "exec",
      "Run a command in a Velmora terminal session. The command and its output appear live in "
      "the user's terminal. High/critical-risk commands pause for the user to approve in the "
      "app. If userInputNeeded is true the command hit an interactive prompt (e.g. sudo "
      "password) \xE2\x80\x94 tell the user to type it in the terminal, then continue.",
      &r::ExecIn(), &r::ExecOut(), true,
      [&orch](const core::Context& ctx, const json& args, const ProgressFn& progress) {
        std::string command = Str(args, "command");
        // Whitespace-only commands are rejected, but a command that passes is run untrimmed.
        if (Trim(command).empty()) return Fail("command 不能为空");
        int64_t t = Int(args, "timeoutSec");
        // timeoutSec is clamped: absent, zero or negative means 30 s, and anything above 300 runs
        // as 300; for example, 900 gives 300 s.
        if (t <= 0) t = 30;
        if (t > 300) t = 300;
        auto r = orch.RunCommand(ctx, Str(args, "sessionId"), command, std::chrono::seconds(t),
                                 [&progress](std::string_view phase) {
                                   if (progress) progress(phase);
                                 });
        json out = {{"output", r.result.output},
                    {"userInputNeeded", r.result.user_input_needed},
                    {"risk", r.result.risk_level}};
        // An error result still carries the structured output, and its text puts the error message
        // before any partial output.
        if (r.error) {
          return ToolResult{r.error->Message() + "\n" + r.result.output, out, true};
        }
        std::string text = r.result.output.empty() ? "(no output)" : r.result.output;
        if (r.result.user_input_needed) {
          text +=
              "\n[userInputNeeded=true \xE2\x80\x94 the command hit an interactive prompt; ask the "
              "user to answer it in the terminal]";
        }
        return Ok(std::move(text), out);
      }});

  tools.push_back(Tool{
      "send_keys",
      "Write raw input to a terminal session's PTY (e.g. answer a password prompt or send "
      "Ctrl-C as \\u0003). Bypasses the AI input lock. Only for terminals you opened with "
      "open_terminal or tabs the user shared. Keys that end a line (\\r or \\n) are a command: "
      "it is rated like exec and risky or unclear lines wait for the user's approval.",
      &r::SendKeysIn(), nullptr, true,
      [&orch](const core::Context& ctx, const json& args, const ProgressFn& progress) {
        // Access, rating and approval are left to Orchestrator::SendKeys; the handler only turns
        // its status into a result.
        auto st = orch.SendKeys(ctx, Str(args, "sessionId"), Str(args, "data"),
                                [&progress](std::string_view phase) {
                                  if (progress) progress(phase);
                                });
        if (!st) return Fail(st.error().Message());
        return Ok("sent");
      }});

  tools.push_back(
      Tool{"read_terminal",
           "Return the recent output (current screen buffer, ANSI-stripped) of a terminal session.",
           &r::ReadTerminalIn(), &r::ReadTerminalOut(), false,
           [&mgr, &orch](const core::Context&, const json& args, const ProgressFn&) {
             int64_t max = Int(args, "maxBytes");
             // Absent or non-positive maxBytes reads 4000 bytes; larger values pass through
             // unchanged.
             if (max <= 0) max = 4000;
             // A session the orchestrator denies returns its error and no output.
             if (auto st = orch.CheckAccess(Str(args, "sessionId")); !st) {
               return Fail(st.error().Message());
             }
             auto text = mgr.RecentOutput(Str(args, "sessionId"), max);
             if (!text) return Fail(text.error().Message());
             json out = {{"output", *text}};
             return Ok(*text, out);
           }});

  tools.push_back(Tool{"close_terminal",
                       "Close a terminal session that was opened via open_terminal.",
                       &r::CloseTerminalIn(), nullptr, false,
                       [&mgr, &orch](const core::Context&, const json& args, const ProgressFn&) {
                         std::string id = Str(args, "sessionId");
                         // Access is checked first, so only sessions the orchestrator grants can
                         // be closed.
                         if (auto st = orch.CheckAccess(id); !st) return Fail(st.error().Message());
                         std::string host_name = HostNameOf(mgr, id);
                         if (auto st = mgr.Disconnect(id); !st) return Fail(st.error().Message());
                         // Logged only after a successful disconnect, with the host name read
                         // before it.
                         orch.LogSimpleActivity("close_terminal", id, host_name, "", "ok");
                         return Ok("closed");
                       }});

  // While Velmora is locked no tool reads or acts: each answers the same error result.
  for (auto& t : tools) {
    // Each handler is moved into a wrapper that checks Locked on every call, so locking takes
    // effect on the next call without rebuilding the tools; CallTool's validation still runs
    // before this check.
    t.handler = [&orch, inner = std::move(t.handler)](const core::Context& ctx, const json& args,
                                                      const ProgressFn& progress) {
      if (orch.Locked()) return Fail(kLockedRefusal);
      return inner(ctx, args, progress);
    };
  }
  return tools;
}

}  // namespace mcp
