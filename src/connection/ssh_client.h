#pragma once
// Turning a saved host into an authenticated SSH connection: credentials, the one
// authentication method its AuthType names, jump-host chains, and host-key trust.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/providers.h"
#include "core/context.h"
#include "core/error.h"
#include "ssh/ssh_connection.h"
#include "store/host.h"

namespace connection {

// Who asks the user what the server of `host` asks during its login (keyboard-interactive);
// null: nothing is asked.
using PromptFor = std::function<ssh::AuthPrompter(const store::Host& host)>;

// The agent's socket as the environment names it (SSH_AUTH_SOCK); empty when unset.
std::string AgentSocket();
// "~" and "~/..." against the home directory; other paths unchanged.
std::string ExpandHome(const std::string& path);
// What auth type "agent" tries after the agent: the host's identity file, then
// ~/.ssh/id_ed25519, id_ecdsa and id_rsa.
std::vector<ssh::AuthMethod::KeyFile> AgentKeyFiles(const store::Host& host);

// Credentials, trust on first use and the dial (directly or through the host's jump host).
// Errors: "获取凭据失败: %w", then those of DialSSH.
core::Result<std::shared_ptr<ssh::SshConnection>> DialHost(
    const core::Context& ctx, const store::Host& host, CredentialProvider& creds,
    FingerprintStore& fingerprints, HostProvider& hosts, const PromptFor& prompt_for = {});

// Chooses the method by host.auth_type ("未配置密码", "未配置私钥", "解析私钥失败: %w",
// "不支持的认证类型: %s"), then connects directly ("连接 host:port 失败: %w"; the host-key
// mismatch error itself) or through the jump host ("获取跳板机信息失败: %w", "连接跳板机失败: %w",
// "跳板机连接目标失败: %w", "建立反向通道失败: %w"). A jump chain that comes back to a host
// already on it fails instead of recursing.
core::Result<std::shared_ptr<ssh::SshConnection>> DialSSH(
    const core::Context& ctx, const std::string& password, const std::string& private_key,
    const std::string& passphrase, const store::Host& host, ssh::HostKeyCheck check,
    CredentialProvider& creds, FingerprintStore& fingerprints, HostProvider& hosts,
    const PromptFor& prompt_for = {});

// Verify-only connection test: typed secrets, or the saved ones when the host has an id and
// the needed one was left empty; never stores a fingerprint for this host (a jump host is
// reached with its own trust on first use). The connection is closed at once on success.
core::Status TestSSH(const core::Context& ctx, const std::string& password,
                     const std::string& private_key, const std::string& passphrase,
                     const store::Host& host, CredentialProvider& creds,
                     FingerprintStore& fingerprints, HostProvider& hosts,
                     const PromptFor& prompt_for = {});

// Connects directly (never through the jump host), without authentication, within 10 seconds,
// and stores the server's current fingerprint for host.id, replacing any previous one.
// "无法连接到主机以获取指纹: %w" when the key exchange was not reached.
// Stores the server's current key for the host; with `expected`, only when the server still
// shows exactly that fingerprint (otherwise the mismatch error, and nothing is stored).
core::Status TrustNewFingerprint(const store::Host& host, FingerprintStore& fingerprints,
                                 const std::string& expected = {});

}  // namespace connection
