/*
 * Engine runs the assistant's model requests and the agent loop that may run commands on a
 * session. Each public call wraps the caller's context with WrapCtx, so CancelChat (by session or
 * stream id) or Shutdown can cancel it, then picks a model configuration from the store or the
 * built-in fallback and checks the host policy. Chat streams a reply and extracts its command
 * blocks. Each block is refused, rated, confirmed when risky and then run, and the results go back
 * to the model until it answers without commands or the round limit is reached. Confirmations wait
 * on one-slot channels in confirms_, which RespondCommandConfirm and RespondPtySwitch fill. The
 * exec mode is engine-wide and decides whether runs go to the background or the terminal.
 */
#include "ai/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "ai/redact.h"
#include "ai/reply.h"
#include "ai/risk.h"
#include "bridge/events.h"
#include "core/json_bounded.h"
#include "core/secret.h"
#include "core/time_text.h"

namespace ai {

using json = nlohmann::json;

void to_json(json& j, const ChatResult& r) {
  j = json{{"response", r.response}, {"model", r.model}};
}
void to_json(json& j, const CommandResult& r) {
  j = json{{"command", r.command}, {"explanation", r.explanation}, {"model", r.model},
           {"risk", r.risk},       {"riskReason", r.risk_reason},  {"normalized", r.normalized},
           {"logId", r.log_id}};
}
void to_json(json& j, const DiagnosisResult& r) {
  // suggested_commands is left unset by DiagnoseError when no line survives, so the field is then
  // JSON null rather than an empty array.
  j = json{{"analysis", r.analysis},
           {"suggestedCommands", r.suggested_commands ? json(*r.suggested_commands) : json()},
           {"risks", r.risks},
           {"severity", r.severity},
           {"model", r.model},
           {"logId", r.log_id}};
}
void to_json(json& j, const ExplainResult& r) {
  j = json{{"explanation", r.explanation}, {"model", r.model}};
}

namespace {

// Put in the results in place of output when the user declines a high-risk command, so the model
// learns the command did not run.
constexpr std::string_view kSkipped = "[用户选择跳过执行该命令]";
// Appended after output cut to the configured limit.
constexpr std::string_view kOutputCut = "\n...(输出已截断)";
// Only this many bytes of a command are written to the call log, cut on a character boundary.
constexpr size_t kLoggedCommandBytes = 300;

// All-whitespace input gives an empty string; for example "  42\n" becomes "42".
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A decimal integer setting, trimmed; nullopt when missing or unparsable.
std::optional<int64_t> ParseSetting(const core::Result<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = Trim(*v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Trailing text such as "12abc", a leading '+', which from_chars rejects, or a value outside
  // int64_t all give nullopt.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

// Why a command block is not run at all; empty when it may run.
std::string RefuseCommand(std::string_view command, size_t max_bytes) {
  // Checks run in this order, so a command with both a NUL byte and excess length reports the NUL
  // byte.
  if (command.find('\0') != std::string_view::npos) return "命令包含 NUL 字节，已拒绝执行";
  // Typed into a terminal the line editor acts on them: the line that runs is not the one
  // rated.
  if (HasControlChars(command)) return std::string(kControlCharsRefusal);
  // The limit is in bytes. With a limit of 4096, a 5000-byte block is refused and the message
  // quotes both numbers.
  if (command.size() > max_bytes) {
    return fmt::format("命令过长（{} 字节，上限 {} 字节），已拒绝执行", command.size(), max_bytes);
  }
  return "";
}

std::string LevelName(RiskLevel level) { return std::string(RiskLevelName(level)); }

// The reading the rating saw, when it says something the text does not.
std::string ShownNormalized(const RiskResult& risk, std::string_view command) {
  // Returns an empty string when the rating saw the text as written, so the confirm event and
  // CommandResult carry a reading only when it differs.
  return risk.normalized.empty() || risk.normalized == command ? std::string() : risk.normalized;
}

}  // namespace

// A request's cancellable context, registered under its keys while it runs. The destructor
// removes the registrations (only its own: a later request on the same key keeps its entry)
// and cancels the context.
class Engine::Registration {
 public:
  Registration(Engine& e, core::Context ctx, std::vector<std::string> keys, uint64_t serial,
               uint64_t root_cb)
      : e_(e), ctx_(std::move(ctx)), keys_(std::move(keys)), serial_(serial), root_cb_(root_cb) {}
  // Erases only the entries carrying this serial. It then drops the root_ callback, so a later
  // Shutdown no longer reaches this context, and finally cancels the context to stop anything
  // still tied to it.
  ~Registration() {
    {
      std::lock_guard lk(e_.cancels_mu_);
      for (const auto& key : keys_) {
        auto it = e_.cancels_.find(key);
        // Example: request A registers "s1" with serial 3, then request B takes "s1" with serial
        // 4. A's destructor finds serial 4 and leaves B's entry in place.
        if (it != e_.cancels_.end() && it->second.serial == serial_) e_.cancels_.erase(it);
      }
    }
    e_.root_.RemoveCallback(root_cb_);
    ctx_.Cancel();
  }
  const core::Context& ctx() const { return ctx_; }

 private:
  Engine& e_;
  core::Context ctx_;
  std::vector<std::string> keys_;
  uint64_t serial_;
  uint64_t root_cb_;
};

Engine::Engine(Deps deps) : Engine(deps, Limits{}) {}
// root_ is the parent of every request's cancellation: cancelling it in Shutdown fires the OnDone
// hooks set in WrapCtx.
Engine::Engine(Deps deps, Limits limits)
    : deps_(deps), limits_(limits), root_(core::Context::WithCancel(core::Context::Background())) {}
Engine::~Engine() { Shutdown(); }

// Cancels root_, whose hooks cancel every registered request context. It then closes each pending
// confirm slot, copied under the lock and closed outside it, because waiters take confirms_mu_ to
// erase their entry when they wake.
void Engine::Shutdown() {
  root_.Cancel();
  std::map<std::string, std::shared_ptr<core::Channel<bool>>> waits;
  {
    std::lock_guard lk(confirms_mu_);
    waits = confirms_;
  }
  for (auto& [id, ch] : waits) ch->Close();
}

std::unique_ptr<Engine::Registration> Engine::WrapCtx(const core::Context& parent,
                                                      std::vector<std::string> keys) {
  // The request context derives from the caller's, so it ends when the caller's ends, when its
  // keys are cancelled, or when root_ is cancelled through the hook below.
  core::Context ctx = core::Context::WithCancel(parent);
  uint64_t root_cb = root_.OnDone([ctx] { ctx.Cancel(); });
  // Empty keys are dropped: ExplainCommand passes none, and Chat passes an empty session id when
  // there is no session.
  std::erase(keys, std::string());
  uint64_t serial = 0;
  {
    std::lock_guard lk(cancels_mu_);
    serial = next_serial_++;
    // insert_or_assign lets a newer request take over a key still held by an older one. Both keys
    // of one request share the same serial.
    for (const auto& key : keys) cancels_.insert_or_assign(key, CancelEntry{serial, ctx});
  }
  return std::make_unique<Registration>(*this, ctx, std::move(keys), serial, root_cb);
}

// Returns false for an unknown key. Erasing the entry here leaves nothing for the Registration's
// destructor to remove.
bool Engine::CancelChat(const std::string& key) {
  std::optional<core::Context> ctx;
  {
    std::lock_guard lk(cancels_mu_);
    auto it = cancels_.find(key);
    if (it == cancels_.end()) return false;
    ctx = it->second.ctx;
    cancels_.erase(it);
  }
  ctx->Cancel();  // outside the lock: its callbacks wake the request
  return true;
}

// Counts requests, not keys: a Chat with session "s" and stream "t" holds two entries with one
// serial and counts once.
size_t Engine::RegisteredCancels() const {
  std::lock_guard lk(cancels_mu_);
  std::set<uint64_t> serials;
  for (const auto& [key, entry] : cancels_) serials.insert(entry.serial);
  return serials.size();
}
size_t Engine::PendingConfirms() const {
  std::lock_guard lk(confirms_mu_);
  return confirms_.size();
}

void Engine::SetExecMode(Exec mode) {
  // exec_mode_ sits behind a shared mutex: this is the only writer, and ExecMode is read from
  // every run and every exec event.
  std::unique_lock lk(exec_mode_mu_);
  exec_mode_ = mode;
}
Engine::Exec Engine::ExecMode() const {
  std::shared_lock lk(exec_mode_mu_);
  return exec_mode_;
}

// An unknown or already finished id is ignored, since AwaitAnswer erases the entry when it
// returns.
void Engine::RespondCommandConfirm(const std::string& confirm_id, bool approved) {
  std::shared_ptr<core::Channel<bool>> slot;
  {
    std::lock_guard lk(confirms_mu_);
    auto it = confirms_.find(confirm_id);
    if (it == confirms_.end()) return;
    slot = it->second;
  }
  (void)slot->TrySend(approved);  // a second answer finds the slot full and is dropped
}

void Engine::RespondPtySwitch(const std::string& confirm_id, bool approved) {
  // The mode is set before the waiter is woken, so the re-run in Chat already goes through the
  // terminal. The mode stays kPty for every later request.
  if (approved) SetExecMode(Exec::kPty);
  RespondCommandConfirm(confirm_id, approved);
}

int Engine::MaxAgentRounds() {
  // A missing, unparsable or below-1 setting gives kDefaultRounds; larger values are capped at
  // kMaxRounds, so "0" gives the default.
  auto n = ParseSetting(deps_.store->GetSetting("ai_max_agent_rounds"));
  if (!n || *n < 1) return kDefaultRounds;
  return static_cast<int>(std::min<int64_t>(*n, kMaxRounds));
}

int64_t Engine::MaxCommandOutput() {
  // A missing or negative setting gives 0, which the cut in Chat treats as no limit; other values
  // are capped at kMaxCommandOutput.
  auto n = ParseSetting(deps_.store->GetSetting("ai_max_command_output"));
  if (!n || *n < 0) return 0;
  return std::min<int64_t>(*n, kMaxCommandOutput);
}

// Used when the store has no default configuration. It carries no encrypted key, so ToRequest
// sends no key.
ModelConfig Engine::FallbackConfig() {
  ModelConfig c;
  c.provider = "ollama";
  c.base_url = kFallbackBaseUrl;
  c.model = "llama3";
  c.sanitize = true;
  return c;
}

ModelConfig Engine::GetDefaultModelConfig() {
  auto c = deps_.store->GetDefaultAiConfig();
  return c ? *c : FallbackConfig();
}

// An empty or unknown id falls back to the default configuration.
ModelConfig Engine::GetModelConfig(const std::string& config_id) {
  if (!config_id.empty()) {
    if (auto c = deps_.store->GetAiConfigByID(config_id)) return *c;
  }
  return GetDefaultModelConfig();
}

RequestConfig Engine::ToRequest(const ModelConfig& cfg) const {
  RequestConfig r{cfg.base_url, "", cfg.model, cfg.temperature, cfg.max_tokens};
  // A locked vault or an envelope that does not open: the request goes without a key.
  if (!cfg.api_key_enc.empty() && deps_.vault && !deps_.vault->IsLocked()) {
    // The decrypted key is copied into the plain request; each caller wipes req.api_key right
    // after the client call.
    if (auto key = deps_.vault->Decrypt(cfg.api_key_enc)) r.api_key = std::string(key->View());
  }
  return r;
}

core::Result<std::string> Engine::StreamCompletion(const core::Context& ctx, const ModelConfig& cfg,
                                                   const std::vector<Message>& messages,
                                                   const std::string& stream_id) {
  RequestConfig req = ToRequest(cfg);
  // Each fragment becomes a delta event on the stream's channel as it arrives; the full text is
  // returned at the end.
  auto r = deps_.client->ChatCompletionStream(
      ctx, req, messages, [&](std::string_view frag) { EmitDelta(stream_id, frag); });
  // The key is wiped whether the call succeeded or failed, before either return.
  core::SecureWipe(req.api_key);
  if (!r) return std::unexpected(r.error());
  return std::move(r->text);
}

core::Status Engine::CheckHostPolicy(const std::string& host_id, const ModelConfig& cfg) {
  return ai::CheckHostPolicy(*deps_.policy, host_id, ModelTarget{cfg.provider, cfg.base_url});
}

// Returns the log id made by the store; Chat uses it to mark the command executed, and the other
// callers return it to their caller.
std::string Engine::LogCall(const std::string& session_id, const std::string& host_id,
                            const std::string& kind, const std::string& command,
                            const std::string& risk, const std::string& model) {
  CallLogEntry e{session_id, host_id,
                 kind,       std::string(core::Utf8CutPrefix(command, kLoggedCommandBytes)),
                 risk,       model};
  return deps_.store->InsertAiCallLog(e);
}

void Engine::EmitRound(const std::string& stream_id, int round, int max_rounds, const char* phase) {
  // Without an emitter or stream id no round events are sent; event names are the event prefix
  // followed by the stream id.
  if (!deps_.emitter || stream_id.empty()) return;
  deps_.emitter->Emit(std::string(bridge::events::kAiChatRound) + stream_id,
                      json{{"round", round}, {"maxRounds", max_rounds}, {"phase", phase}});
}

void Engine::EmitDelta(const std::string& stream_id, std::string_view text) {
  // Empty fragments send no event.
  if (!deps_.emitter || stream_id.empty() || text.empty()) return;
  deps_.emitter->Emit(std::string(bridge::events::kAiChatDelta) + stream_id, json{{"text", text}});
}

void Engine::EmitExec(const std::string& stream_id, const std::string& session_id,
                      const std::string& host_id, const std::string& command,
                      const std::string& output, const std::string& error, bool done) {
  if (!deps_.emitter) return;
  json payload{{"hostId", host_id},
               {"command", command},
               {"output", output},
               {"error", error},
               {"done", done}};
  if (!stream_id.empty()) {
    deps_.emitter->Emit(std::string(bridge::events::kAiCommandExec) + stream_id, payload);
  }
  // The same payload also goes to the session's channel when not in PTY mode and the session id
  // differs from the stream id.
  if (!session_id.empty() && ExecMode() != Exec::kPty && session_id != stream_id) {
    deps_.emitter->Emit(std::string(bridge::events::kAiCommandExec) + session_id, payload);
  }
}

core::Result<bool> Engine::AwaitAnswer(const core::Context& ctx, const std::string& confirm_id,
                                       const std::shared_ptr<core::Channel<bool>>& slot,
                                       bool* timed_out) {
  // The wait ends at the first of: an answer, the end of ctx, the slot being closed, or
  // consent_wait elapsing.
  core::Context wait = core::Context::WithTimeout(ctx, limits_.consent_wait);
  std::optional<bool> answer = slot->Receive(&wait);
  {
    std::lock_guard lk(confirms_mu_);
    // The entry is erased whatever the outcome, so a late answer finds nothing and is ignored.
    confirms_.erase(confirm_id);
  }
  *timed_out = false;
  if (answer) return *answer;
  // The turn's end takes precedence; a closed slot after Shutdown reports root_'s error, and only
  // a plain timeout counts as a refusal.
  if (ctx.Done()) return core::Fail(ctx.Err());  // End: the turn ended while waiting
  if (root_.Done()) return core::Fail(root_.Err());
  *timed_out = true;  // no answer in time: a refusal
  return false;
}

std::string Engine::NewConfirmId(const std::string& stream_id) {
  int64_t now = core::UnixNanos(core::Now());
  int64_t prev = last_confirm_nanos_.load();
  // The CAS loop makes stored values strictly increase: with prev 100 and now 100 it stores 101,
  // so two ids asked for in the same nanosecond still differ.
  while (!last_confirm_nanos_.compare_exchange_weak(prev, std::max(now, prev + 1))) {
  }
  // After a successful exchange prev holds the compared value, so this recomputes the value just
  // stored; the id reads "stream:nanos".
  return fmt::format("{}:{}", stream_id, std::max(now, prev + 1));
}

core::Result<bool> Engine::RequestConfirm(const core::Context& ctx, const std::string& stream_id,
                                          const std::string& command, const RiskResult& risk,
                                          int round, int max_rounds) {
  // With no one to ask, the answer is false and Chat skips the command as declined.
  if (!deps_.emitter || stream_id.empty()) return false;  // no one to ask
  std::string id = NewConfirmId(stream_id);
  auto slot = std::make_shared<core::Channel<bool>>(1);
  {
    std::lock_guard lk(confirms_mu_);
    confirms_[id] = slot;
  }
  // The slot is registered before this check. Either Shutdown's copy of confirms_ includes it and
  // closes it, or root_ is already done and it is closed here, so no wait outlasts a shutdown.
  if (root_.Done()) slot->Close();
  EmitRound(stream_id, round, max_rounds, "confirm");
  deps_.emitter->Emit(std::string(bridge::events::kAiCommandConfirm) + stream_id,
                      json{{"confirmId", id},
                           {"command", command},
                           {"risk", LevelName(risk.level)},
                           {"reason", risk.reason},
                           {"normalized", ShownNormalized(risk, command)}});
  bool timed_out = false;
  // A cancelled or shut-down wait returns its error; a timeout returns false, the same as a
  // refusal.
  auto answer = AwaitAnswer(ctx, id, slot, &timed_out);
  if (!answer) return answer;
  EmitRound(stream_id, round, max_rounds, "executing");
  return *answer;
}

core::Result<bool> Engine::RequestPtySwitch(const core::Context& ctx, const std::string& stream_id,
                                            const std::string& command, int round, int max_rounds) {
  // Without an emitter or stream id the switch is declined and the failed background result
  // stands.
  if (!deps_.emitter || stream_id.empty()) return false;
  std::string id = NewConfirmId(stream_id);
  auto slot = std::make_shared<core::Channel<bool>>(1);
  {
    std::lock_guard lk(confirms_mu_);
    confirms_[id] = slot;
  }
  if (root_.Done()) slot->Close();
  EmitRound(stream_id, round, max_rounds, "confirm");
  deps_.emitter->Emit(std::string(bridge::events::kAiCommandPtySwitch) + stream_id,
                      json{{"confirmId", id}, {"command", command}});
  bool timed_out = false;
  auto answer = AwaitAnswer(ctx, id, slot, &timed_out);
  if (!answer) return answer;
  // The turn goes on either way: the re-run, or the next command or model request.
  EmitRound(stream_id, round, max_rounds, "executing");
  return *answer;
}

connection::ExecResult Engine::ExecuteCommand(const core::Context& ctx, const std::string& host_id,
                                              const std::string& session_id,
                                              const std::string& command) {
  // Every path through here is checked again by RefuseCommand, not only the blocks Chat has
  // already checked.
  if (!deps_.executor)
    return connection::ExecResult{"", false, core::Error("命令执行能力未初始化")};
  if (std::string why = RefuseCommand(command, limits_.max_command_bytes); !why.empty()) {
    return connection::ExecResult{"", false, core::Error(why)};
  }
  // A terminal run needs a session id; without one the command runs in the background even in PTY
  // mode.
  if (ExecMode() == Exec::kPty && !session_id.empty()) {
    connection::ExecResult r =
        deps_.executor->ExecuteCommandInPTY(ctx, host_id, session_id, command);
    // The marker is added only in front of non-empty output, to tell the model that the command
    // stopped at an interactive prompt.
    if (r.prompt_detected && !r.output.empty()) {
      r.output = std::string(kInteractivePromptMarker) + "\n" + r.output;
    }
    return r;
  }
  connection::ExecResult r = deps_.executor->ExecuteCommand(ctx, host_id, session_id, command);
  // A background run never reports a prompt, so Chat's loop goes on to the next block after it.
  r.prompt_detected = false;
  return r;
}

core::Result<ChatResult> Engine::Chat(const core::Context& ctx,
                                      const std::vector<Message>& messages,
                                      const std::string& host_description,
                                      const std::string& host_id, const std::string& session_id,
                                      const std::string& config_id, const std::string& stream_id) {
  // Cancellable by the turn's own key (its stream id) and, for the ending of its session, by
  // the session id.
  auto reg = WrapCtx(ctx, {session_id, stream_id});
  // Every model call and command in this turn uses this context, so cancelling the stream or the
  // session stops the whole loop.
  const core::Context& c = reg->ctx();
  ModelConfig cfg = GetModelConfig(config_id);
  if (auto st = CheckHostPolicy(host_id, cfg); !st) {
    return std::unexpected(st.error());  // End: policy refused
  }
  std::vector<Message> msgs;
  msgs.reserve(messages.size() + 1);
  // The system prompt goes first, with the host description sanitized when the configuration asks
  // for it.
  msgs.push_back({"system", AgentSystemPrompt(Sanitize(host_description, cfg.sanitize))});
  msgs.insert(msgs.end(), messages.begin(), messages.end());
  // The round limit is read once per turn; a changed setting applies from the next turn.
  const int n = MaxAgentRounds();

  for (int round = 1; round <= n; ++round) {
    EmitRound(stream_id, round, n, "thinking");
    auto answer = StreamCompletion(c, cfg, msgs, stream_id);
    if (!answer) {
      EmitRound(stream_id, round, n, "error");
      return core::FailWrap("AI 调用失败", answer.error());  // End: model request failed
    }
    std::vector<std::string> blocks = ExtractCommandBlocks(*answer);
    if (blocks.empty()) {
      EmitRound(stream_id, round, n, "done");
      return ChatResult{std::move(*answer), cfg.model};  // End: answered without commands
    }
    // The model's reply is added before the command results, so the next request shows which
    // commands produced them.
    msgs.push_back({"assistant", *answer});
    EmitRound(stream_id, round, n, "executing");
    const int64_t limit = MaxCommandOutput();
    std::vector<std::string> results;
    for (const std::string& cmd : blocks) {
      // Refused before rating: a NUL byte, control characters (typed into a terminal the line
      // editor acts on them, so no rating of the text holds for the line that runs), a block
      // too long to run.
      if (std::string why = RefuseCommand(cmd, limits_.max_command_bytes); !why.empty()) {
        results.push_back(fmt::format("$ {}\n[执行错误: {}]", cmd, why));
        EmitExec(stream_id, session_id, host_id, cmd, "", why, true);
        continue;
      }
      RiskResult risk = ClassifyCommand(cmd);
      std::string log_id;
      // Only high-risk or worse commands ask for consent and are logged; lower levels run without
      // either.
      if (risk.level >= RiskLevel::kHigh) {
        auto ok = RequestConfirm(c, stream_id, cmd, risk, round, n);
        if (!ok) {
          EmitRound(stream_id, round, n, "error");
          return std::unexpected(ok.error());  // End: cancelled while waiting
        }
        // A declined command is recorded as skipped and gets no exec event.
        if (!*ok) {
          results.push_back(fmt::format("$ {}\n{}", cmd, kSkipped));
          continue;
        }
        log_id = LogCall(session_id, host_id, "agent_exec", cmd, LevelName(risk.level), cfg.model);
      }
      EmitExec(stream_id, session_id, host_id, cmd, "", "", false);
      connection::ExecResult out = ExecuteCommand(c, host_id, session_id, cmd);
      // A background run that failed with a permission error may offer a switch to the terminal;
      // the command is re-run at most once.
      if (out.error && !session_id.empty() && ExecMode() != Exec::kPty &&
          IsPermissionError(out.output)) {
        auto sw = RequestPtySwitch(c, stream_id, cmd, round, n);
        if (!sw) {
          EmitRound(stream_id, round, n, "error");
          return std::unexpected(sw.error());  // End: cancelled while waiting
        }
        if (*sw) out = ExecuteCommand(c, host_id, session_id, cmd);
      }
      // Example: with limit 10 and a 25-byte output, at most the first 10 bytes are kept, cut on a
      // character boundary, followed by kOutputCut.
      auto cut = [limit](std::string text) {
        if (limit > 0 && text.size() > static_cast<size_t>(limit)) {
          text = std::string(core::Utf8CutPrefix(text, static_cast<size_t>(limit)));
          text += kOutputCut;
        }
        return text;
      };
      // The panel shows the output as it came; the model reads it redacted when the
      // configuration says so (redacted whole, before the cut, so a key block is seen with
      // its end).
      std::string shown = cut(out.output);
      std::string err_text = out.error ? out.error->Message() : "";
      // The model's copy is sanitized on the whole output first and cut afterwards; the error text
      // is sanitized too.
      std::string for_model = cut(SanitizeCommandOutput(out.output, cfg.sanitize));
      if (out.error) {
        results.push_back(fmt::format("$ {}\n{}\n[执行错误: {}]", cmd, for_model,
                                      SanitizeCommandOutput(err_text, cfg.sanitize)));
      } else {
        results.push_back(fmt::format("$ {}\n{}", cmd, for_model));
        // Only a logged command that ran without error is marked executed.
        if (!log_id.empty()) (void)deps_.store->MarkAiCommandExecuted(log_id);
      }
      EmitExec(stream_id, session_id, host_id, cmd, shown, err_text, true);
      // Nothing is typed into the session after a run: a line the user had typed and not
      // submitted stays theirs, and a full-screen program in front receives nothing.
      if (out.prompt_detected) break;
    }
    std::string joined;
    for (size_t i = 0; i < results.size(); ++i) {
      if (i) joined += "\n\n";
      joined += results[i];
    }
    // The results go back as a user message, joined by blank lines, for the next round.
    msgs.push_back({"user", "命令执行结果：\n" + joined +
                                "\n\n请基于以上输出继续分析，若还需执行命令则继续输出命令块，"
                                "否则给出最终结论。"});
  }
  // After n rounds that all produced commands, one more reply is requested and returned as the
  // answer; no block in it is run.
  EmitRound(stream_id, n, n, "thinking");
  auto last = StreamCompletion(c, cfg, msgs, stream_id);
  if (!last) {
    EmitRound(stream_id, n, n, "error");
    return core::FailWrap("AI 调用失败", last.error());
  }
  EmitRound(stream_id, n, n, "done");
  return ChatResult{std::move(*last), cfg.model};  // End: the final answer after N rounds
}

core::Result<CommandResult> Engine::NaturalLanguageToCommand(
    const core::Context& ctx, const std::string& request, const std::string& host_description,
    const std::string& host_id, const std::string& session_id, const std::string& stream_id) {
  // The command is only proposed here, not run: it is rated and logged, and the log id goes back
  // to the caller.
  auto reg = WrapCtx(ctx, {session_id, stream_id});
  ModelConfig cfg = GetDefaultModelConfig();
  if (auto st = CheckHostPolicy(host_id, cfg); !st) {
    return std::unexpected(st.error());
  }
  std::string prompt =
      prompts_.BuildNL2CmdPrompt(request, Sanitize(host_description, cfg.sanitize));
  auto answer = StreamCompletion(
      reg->ctx(), cfg, {{"system", std::string(kNl2CmdSystemPrompt)}, {"user", prompt}}, stream_id);
  if (!answer) return core::FailWrap("AI 调用失败", answer.error());
  CommandResult out;
  out.command = Trim(*answer);
  // Refused before rating: it would be filled into a terminal, whose line editor acts on them.
  if (HasControlChars(out.command)) return core::Fail(std::string(kControlCharsRefusal));
  RiskResult risk = ClassifyCommand(out.command);
  out.risk = LevelName(risk.level);
  out.risk_reason = risk.reason;
  out.normalized = ShownNormalized(risk, out.command);
  out.model = cfg.model;
  out.log_id = LogCall(session_id, host_id, "nl2cmd", out.command, out.risk, cfg.model);
  return out;
}

core::Result<DiagnosisResult> Engine::DiagnoseError(
    const core::Context& ctx, const std::string& error_text, const std::string& host_description,
    const std::string& host_id, const std::string& session_id, const std::string& stream_id) {
  // Lines with control characters are removed before rating, so risks[i] matches
  // suggested_commands[i].
  auto reg = WrapCtx(ctx, {session_id, stream_id});
  ModelConfig cfg = GetDefaultModelConfig();
  if (auto st = CheckHostPolicy(host_id, cfg); !st) {
    return std::unexpected(st.error());
  }
  std::string prompt = prompts_.BuildDiagnosePrompt(Sanitize(error_text, cfg.sanitize),
                                                    Sanitize(host_description, cfg.sanitize));
  auto answer = StreamCompletion(reg->ctx(), cfg,
                                 {{"system", std::string(kDiagnoseSystemPrompt)}, {"user", prompt}},
                                 stream_id);
  if (!answer) return core::FailWrap("AI 调用失败", answer.error());
  DiagnosisResult out;
  out.analysis = *answer;
  std::vector<std::string> lines = ExtractCommands(*answer);
  // A line with control characters is never offered: it would be filled into a terminal.
  std::erase_if(lines, [](const std::string& l) { return HasControlChars(l); });
  RiskLevel highest = RiskLevel::kSafe;
  for (const auto& l : lines) {
    const RiskLevel level = ClassifyCommand(l).level;
    out.risks.push_back(LevelName(level));
    highest = std::max(highest, level);
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "; ";
    joined += lines[i];
  }
  if (!lines.empty()) out.suggested_commands = std::move(lines);
  // The log entry holds the kept lines joined by "; " and the highest risk among them, safe when
  // none remain.
  out.log_id = LogCall(session_id, host_id, "diagnose", joined, LevelName(highest), cfg.model);
  // Severity is estimated from the raw error text, not the sanitized copy sent to the model.
  out.severity = std::string(EstimateSeverity(error_text));
  out.model = cfg.model;
  return out;
}

core::Result<ExplainResult> Engine::ExplainCommand(const core::Context& ctx,
                                                   const std::string& command) {
  // No keys are registered, so only the caller's context or Shutdown can cancel this call. It
  // takes no host id and checks no policy, and the reply comes back whole rather than streamed.
  auto reg = WrapCtx(ctx, {});
  ModelConfig cfg = GetDefaultModelConfig();
  RequestConfig req = ToRequest(cfg);
  auto r = deps_.client->ChatCompletion(reg->ctx(), req,
                                        {{"system", std::string(kExplainSystemPrompt)},
                                         {"user", prompts_.BuildExplainPrompt(command)}});
  core::SecureWipe(req.api_key);
  if (!r) return core::FailWrap("AI 调用失败", r.error());
  return ExplainResult{std::move(r->text), cfg.model};
}

core::Result<DiagnosisResult> Engine::AnalyzeLog(const core::Context& ctx,
                                                 const std::string& log_text,
                                                 const std::string& host_description,
                                                 const std::string& host_id) {
  // The log and host description are sanitized per configuration, the reply is read whole, and
  // only analysis and model are filled; no call-log entry is made.
  auto reg = WrapCtx(ctx, {});
  ModelConfig cfg = GetDefaultModelConfig();
  if (auto st = CheckHostPolicy(host_id, cfg); !st) {
    return std::unexpected(st.error());
  }
  RequestConfig req = ToRequest(cfg);
  auto r = deps_.client->ChatCompletion(
      reg->ctx(), req,
      {{"system", std::string(kLogAnalysisSystemPrompt)},
       {"user", prompts_.BuildLogAnalysisPrompt(Sanitize(log_text, cfg.sanitize),
                                                Sanitize(host_description, cfg.sanitize))}});
  core::SecureWipe(req.api_key);
  if (!r) return core::FailWrap("AI 调用失败", r.error());
  DiagnosisResult out;
  out.analysis = std::move(r->text);
  out.model = cfg.model;
  return out;
}

}  // namespace ai
