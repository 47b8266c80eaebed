/*
 * Turns a saved host and its secrets into an authenticated ssh::SshConnection. DialHost fetches
 * decrypted credentials (except for agent hosts) and picks trust on first use; DialSSHChain then
 * builds DialOptions for the one method the host's auth type names and either connects directly or
 * goes through ViaJumpHost. ViaJumpHost dials the jump host with its own credentials through
 * DialHostChain, opens a tunnel on it and connects over that. Chain carries the hosts already on
 * the path, so a loop fails, and the prompt factory used at every hop. TestSSH verifies without
 * storing a key, and TrustNewFingerprint connects without authentication only to store the shown
 * key.
 */
#include "connection/ssh_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "connection/host_key_trust.h"
#include "core/logger.h"
#include "core/paths.h"
#include "ssh/agent_probe.h"
#include "store/errors.h"

namespace connection {
namespace {

using ConnPtr = std::shared_ptr<ssh::SshConnection>;
// Host ids on the way from the host first asked for to the one being dialled, and who asks
// the user what a server asks at each hop.
struct Chain {
  // Hosts whose jump host is being dialled, outermost first; empty while dialling the host the
  // user opened, which is how agent forwarding picks that host alone.
  std::vector<std::string> ids;
  // May be empty; then no hop gets a prompter and nothing is asked.
  PromptFor prompt_for;
};

std::string AddressText(const store::Host& h) { return fmt::format("{}:{}", h.address, h.port); }

}  // namespace

std::string AgentSocket() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  return sock ? std::string(sock) : std::string();
}

// Only a bare "~" or a "~/" prefix is expanded; "~user/x" stays as is. With home "/home/u",
// "~/.ssh/k" becomes "/home/u/.ssh/k" because substr(1) keeps the slash. An unknown or empty home
// leaves the path unchanged.
std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    auto home = core::HomeDir();
    if (home && !home->empty()) return *home + path.substr(1);
  }
  return path;
}

// The host's own identity file comes first, flagged true; the three default names follow, flagged
// false, and only if a home directory is known.
std::vector<ssh::AuthMethod::KeyFile> AgentKeyFiles(const store::Host& host) {
  std::vector<ssh::AuthMethod::KeyFile> files;
  if (!host.identity_file.empty()) files.push_back({ExpandHome(host.identity_file), true});
  if (auto home = core::HomeDir(); home && !home->empty()) {
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      std::string path = core::JoinPath(*home, std::string(".ssh/") + name);
      // Only the front entry is compared, which is the host's identity file when one is set, so a
      // default key that is also the identity file is not listed twice.
      if (files.empty() || files.front().path != path) files.push_back({path, false});
    }
  }
  return files;
}

namespace {

core::Result<ConnPtr> DialHostChain(const core::Context& ctx, const store::Host& host,
                                    CredentialProvider& creds, FingerprintStore& fps,
                                    HostProvider& hosts, Chain chain);

// The agent to forward to a host that asks for it: SSH_AUTH_SOCK when an agent answers
// there; empty (nothing forwarded) when there is none.
std::string ForwardableAgent(const store::Host& host) {
  // Either failure is only logged; the connection still goes ahead, just without a forwarded
  // agent.
  std::string sock = AgentSocket();
  if (sock.empty()) {
    core::NewLogger().Info("ssh agent not forwarded: SSH_AUTH_SOCK is not set",
                           {{"hostId", host.id}});
    return {};
  }
  if (auto probed = ssh::ProbeAgent(sock); !probed) {
    core::NewLogger().Info("ssh agent not forwarded",
                           {{"hostId", host.id}, {"err", probed.error().Message()}});
    return {};
  }
  return sock;
}

// A saved "agent" host's key passphrase: the kept one is tried first, and one the user asks
// to remember is kept. With a locked vault neither (the user is asked, nothing is offered).
// `creds` is used only while Connect runs.
void KeepPassphrases(ssh::AuthMethod& auth, const std::string& host_id, CredentialProvider& creds) {
  // When nothing can be read, neither a kept passphrase nor a keep callback is set, so a
  // passphrase typed during this login is not stored.
  auto kept = creds.KeptPassphrase(host_id);
  if (!kept) {
    core::NewLogger().Info("ssh key passphrase not kept",
                           {{"hostId", host_id}, {"err", kept.error().Message()}});
    return;
  }
  auth.kept_passphrase = std::move(*kept);
  // Captures creds by reference and host_id by copy, so the callback must not outlive creds. A
  // failed store is only logged and never fails the login.
  auth.keep_passphrase = [&creds, host_id](const core::SecretString& passphrase) {
    if (auto st = creds.KeepPassphrase(host_id, passphrase); !st) {
      core::NewLogger().Warn("ssh key passphrase could not be kept",
                             {{"hostId", host_id}, {"err", st.error().Message()}});
    } else {
      core::NewLogger().Info("ssh key passphrase kept", {{"hostId", host_id}});
    }
  };
}

core::Result<ConnPtr> DialSSHChain(const core::Context& ctx, std::string_view password,
                                   std::string_view private_key, std::string_view passphrase,
                                   const store::Host& host, ssh::HostKeyCheck check,
                                   CredentialProvider& creds, FingerprintStore& fps,
                                   HostProvider& hosts, Chain chain);

core::Result<ConnPtr> ViaJumpHost(const core::Context& ctx, ssh::DialOptions opts,
                                  const store::Host& target, CredentialProvider& creds,
                                  FingerprintStore& fps, HostProvider& hosts, Chain chain) {
  auto& log = core::NewLogger();
  auto jump = hosts.GetHost(target.jump_host);
  if (!jump) {
    // A jump host deleted after this host chose it: say so instead of the store's words.
    if (core::Is(jump.error(), store::ErrNoRows())) {
      return core::FailWrap("获取跳板机信息失败",
                            core::Error(fmt::format(
                                "跳板机已被删除（id {}），请编辑主机 {} 重新选择跳板机",
                                target.jump_host, target.name.empty() ? target.id : target.name)));
    }
    return core::FailWrap("获取跳板机信息失败", jump.error());
  }
  // The target is added before the check, so a host naming itself as its jump fails as "A -> A".
  // For A via B via A, the second hop finds A and reports "A -> B -> A".
  chain.ids.push_back(target.id);
  if (std::find(chain.ids.begin(), chain.ids.end(), jump->id) != chain.ids.end()) {
    std::string path;
    for (const auto& id : chain.ids) path += id + " -> ";
    path += jump->id;
    return core::FailWrap("连接跳板机失败",
                          core::Error(fmt::format("跳板机链路出现循环: {}", path)));
  }
  // Each jump host uses its own credentials and trust on first use; the chain is passed by value,
  // so sibling branches do not share ids.
  auto jump_conn = DialHostChain(ctx, *jump, creds, fps, hosts, chain);
  if (!jump_conn) return core::FailWrap("连接跳板机失败", jump_conn.error());
  ConnPtr j = *jump_conn;
  // On failure the jump connection is closed here; on success opts.jump keeps it with the new
  // connection that runs over the tunnel.
  auto fd = j->OpenTunnel(target.address, static_cast<int>(target.port));
  if (!fd) {
    j->Close();
    return core::FailWrap("跳板机连接目标失败", fd.error());
  }
  // The target is reached over the tunnel's descriptor rather than by dialling its address.
  opts.fd = *fd;
  opts.jump = j;
  auto conn = ssh::SshConnection::Connect(ctx, std::move(opts));
  if (!conn) {
    j->Close();
    return core::FailWrap("建立反向通道失败", conn.error());
  }
  log.Info("ssh connected through jump host", {{"hostId", target.id}, {"jumpHostId", jump->id}});
  return conn;
}

core::Result<ConnPtr> DialSSHChain(const core::Context& ctx, std::string_view password,
                                   std::string_view private_key, std::string_view passphrase,
                                   const store::Host& host, ssh::HostKeyCheck check,
                                   CredentialProvider& creds, FingerprintStore& fps,
                                   HostProvider& hosts, Chain chain) {
  ssh::DialOptions opts;
  // A missing secret fails before any network activity.
  if (host.auth_type == store::kAuthPassword) {
    if (password.empty()) return core::Fail("未配置密码");
    opts.auth.kind = ssh::AuthMethod::Kind::kPassword;
    opts.auth.password = core::SecretString(password);
  } else if (host.auth_type == store::kAuthPrivateKey) {
    if (private_key.empty()) return core::Fail("未配置私钥");
    auto key = ssh::PrivateKey::Parse(private_key, passphrase);
    if (!key) return core::FailWrap("解析私钥失败", key.error());
    opts.auth.kind = ssh::AuthMethod::Kind::kPublicKey;
    opts.auth.key = *key;
  } else if (host.auth_type == store::kAuthAgent) {
    opts.auth.kind = ssh::AuthMethod::Kind::kAgent;
    opts.auth.agent_socket = AgentSocket();
    opts.auth.key_files = AgentKeyFiles(host);
    // Passphrases are kept only for hosts with an id; an unsaved host being tested never stores
    // one.
    if (!host.id.empty()) KeepPassphrases(opts.auth, host.id, creds);
  } else {
    return core::Fail(fmt::format("不支持的认证类型: {}", host.auth_type));
  }
  opts.address = host.address;
  opts.port = static_cast<int>(host.port);
  opts.user = host.username;
  opts.host_key_check = std::move(check);
  opts.connect_timeout = std::chrono::seconds(30);
  // The prompter is made per hop, so questions at each hop come with that host.
  if (chain.prompt_for) opts.auth.prompter = chain.prompt_for(host);
  // Only the host the user opens forwards the agent (as ProxyJump does): a jump host only
  // carries the tunnel, and its setting counts when it is opened itself.
  if (host.forward_agent && chain.ids.empty()) opts.forward_agent_socket = ForwardableAgent(host);

  if (!host.jump_host.empty()) {
    return ViaJumpHost(ctx, std::move(opts), host, creds, fps, hosts, std::move(chain));
  }
  // Host-key mismatch and revocation errors are returned as is, without the address wrapper, so
  // callers can still recognize them with core::Is; every other failure gets "连接 host:port 失败".
  auto conn = ssh::SshConnection::Connect(ctx, std::move(opts));
  if (!conn) {
    if (core::Is(conn.error(), ErrHostKeyMismatch()) ||
        core::Is(conn.error(), ErrHostKeyRevoked())) {
      return core::Fail(conn.error());
    }
    return core::FailWrap(fmt::format("连接 {} 失败", AddressText(host)), conn.error());
  }
  return conn;
}

core::Result<ConnPtr> DialHostChain(const core::Context& ctx, const store::Host& host,
                                    CredentialProvider& creds, FingerprintStore& fps,
                                    HostProvider& hosts, Chain chain) {
  // Agent hosts never call GetDecrypted, so they need no stored credential.
  if (host.auth_type == store::kAuthAgent) {
    // Nothing of ours to decrypt: the agent and the key files are the user's.
    return DialSSHChain(ctx, {}, {}, {}, host, TrustOnFirstUse(fps, host.id), creds, fps, hosts,
                        std::move(chain));
  }
  // c lives until this function returns, which keeps valid the string views handed to
  // DialSSHChain.
  auto c = creds.GetDecrypted(host.id);
  if (!c) return core::FailWrap("获取凭据失败", c.error());
  return DialSSHChain(ctx, c->password.View(), c->private_key.View(), c->passphrase.View(), host,
                      TrustOnFirstUse(fps, host.id), creds, fps, hosts, std::move(chain));
}

}  // namespace

// The chain starts empty, so this host is the outermost one and may forward the agent.
core::Result<ConnPtr> DialHost(const core::Context& ctx, const store::Host& host,
                               CredentialProvider& creds, FingerprintStore& fingerprints,
                               HostProvider& hosts, const PromptFor& prompt_for) {
  return DialHostChain(ctx, host, creds, fingerprints, hosts, Chain{{}, prompt_for});
}

core::Result<ConnPtr> DialSSH(const core::Context& ctx, const std::string& password,
                              const std::string& private_key, const std::string& passphrase,
                              const store::Host& host, ssh::HostKeyCheck check,
                              CredentialProvider& creds, FingerprintStore& fingerprints,
                              HostProvider& hosts, const PromptFor& prompt_for) {
  return DialSSHChain(ctx, password, private_key, passphrase, host, std::move(check), creds,
                      fingerprints, hosts, Chain{{}, prompt_for});
}

core::Status TestSSH(const core::Context& ctx, const std::string& password,
                     const std::string& private_key, const std::string& passphrase,
                     const store::Host& host, CredentialProvider& creds,
                     FingerprintStore& fingerprints, HostProvider& hosts,
                     const PromptFor& prompt_for) {
  // Views of the typed secrets or of the saved ones (wiped when saved goes), never copies.
  std::string_view pw = password, key = private_key, pass = passphrase;
  // Only the secret the auth type needs is filled in from the store, and only when it was left
  // empty.
  const bool need_password = host.auth_type == store::kAuthPassword && pw.empty();
  const bool need_key = host.auth_type == store::kAuthPrivateKey && key.empty();
  // Declared outside the if so the views into its secrets stay valid through the dial.
  Credentials saved;
  if (!host.id.empty() && (need_password || need_key)) {
    auto got = creds.GetDecrypted(host.id);
    if (!got) return core::FailWrap("获取凭据失败", got.error());
    saved = std::move(*got);
    if (need_password) pw = saved.password.View();
    if (need_key) {
      key = saved.private_key.View();
      // The saved passphrase is used only when the key also came from the store and no passphrase
      // was typed.
      if (pass.empty()) pass = saved.passphrase.View();
    }
  }
  // VerifyOnly applies to the target alone; jump hosts are reached through DialHostChain with
  // trust on first use.
  auto conn = DialSSHChain(ctx, pw, key, pass, host, VerifyOnly(fingerprints, host.id), creds,
                           fingerprints, hosts, Chain{{}, prompt_for});
  if (!conn) return core::Fail(conn.error());
  (*conn)->Close();
  return core::Ok();
}

core::Status TrustNewFingerprint(const store::Host& host, FingerprintStore& fingerprints,
                                 const std::string& expected) {
  // Shared with the host-key check, so the outcome below can tell whether that check ran.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  ssh::DialOptions opts;
  opts.address = host.address;
  opts.port = static_cast<int>(host.port);
  opts.user = host.username;
  // No credentials are sent; only the host-key exchange matters here.
  opts.auth.kind = ssh::AuthMethod::Kind::kNone;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.host_key_check = TrustShownKey(fingerprints, host.id, expected, ran);
  // The dial timeout and this context both cap the attempt at 10 seconds.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto conn = ssh::SshConnection::Connect(ctx, std::move(opts));
  if (conn) {
    (*conn)->Close();
    return core::Ok();
  }
  // Once the check has run, ErrNoAuthMethod is the expected end of a login with no method and
  // counts as success; any other error after the check is returned unwrapped.
  if (ran->load()) {
    if (core::Is(conn.error(), ssh::ErrNoAuthMethod())) {
      core::NewLogger().Info("ssh host key trusted anew", {{"hostId", host.id}});
      return core::Ok();
    }
    return core::Fail(conn.error());  // storing failed
  }
  // The check never ran, so the key exchange was not reached and nothing was stored.
  return core::FailWrap("无法连接到主机以获取指纹", conn.error());
}

}  // namespace connection
