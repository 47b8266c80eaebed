/*
 * Rates a shell command text for risk. The text is parsed into commands, and each command is
 * followed through wrapper programs (sudo, env, xargs, ssh, find -exec and the like) to the
 * program that really runs. That program is checked against a table of program, verb and flag
 * rows, and against dedicated checks for shells, interpreters, sed, awk, senders and file writers.
 * Every path named along the way is classified into bits (system config, startup files,
 * credentials, disks, the protected data folder) that decide how reads and writes are rated.
 * Nested scripts are parsed again under one shared budget, and the rating only rises: a new reason
 * replaces the old one only at a strictly higher level.
 */
#include "ai/shell_rate.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/shell_parse.h"

namespace ai {
namespace {

using shell::BaseName;
using shell::Command;
using shell::GlobMatch;
using shell::Redir;
using shell::RedirKind;
using shell::Word;
using enum RiskLevel;

// The words of a command, or a part of them (the command after find -exec): a view, so a
// nested command is rated without copying its words.
using Words = std::span<const Word>;

// ---- the table: program, verb, flags → level and reason ----
//
// progs: names separated by '|'; a trailing '*' matches a prefix (mkfs*).
// verbs: alternatives separated by '|', each one or more words that must follow each other
//   among the first operands (options skipped); a word may end in '*'; compared ignoring case.
//   Empty: any.
// flags: alternatives separated by '|'; "-x" is a short option (also inside a cluster such
//   as -rf), "--long" a long option (also --long=value), "-long" a single-dash word (find
//   -delete); a trailing '*' matches a prefix; an alternative without a leading '-' is a
//   pattern on operands (down, :*). Empty: none needed.
struct Rule {
  const char* progs;
  const char* verbs;
  const char* flags;
  // A matching row raises the rating to level with reason. Raise needs a strictly higher level, so
  // among matching rows of equal level the first one keeps its reason.
  RiskLevel level;
  const char* reason;
};

constexpr const char* kNetCut = "网络变更，可能切断当前 SSH 连接";
constexpr const char* kFirewall = "修改防火墙规则（可能切断 SSH 连接）";

// Rows of one program are tried in this order. Example: rm -rf build matches the plain rm row
// first (kHigh), and the recursive row, also kHigh, cannot replace its reason; only the kCritical
// --no-preserve-root row could. Verbs are looked for anywhere among the first operands, so git -C
// repo push still finds push after the operand repo. Flags without a dash are operand patterns:
// ifconfig eth0 down matches down, and git push origin :main matches :*.
constexpr Rule kRules[] = {
    // Files and disks.
    {"rm", "", "", kHigh, "删除文件"},
    {"rm", "", "-r|-R|--recursive", kHigh, "递归删除文件"},
    {"rm", "", "--no-preserve-root", kCritical, "递归删除根目录"},
    {"unlink", "", "", kHigh, "删除文件"},
    {"shred|wipe|srm", "", "", kHigh, "不可恢复地擦除文件"},
    {"find", "", "-delete", kHigh, "递归删除文件（find -delete）"},
    {"truncate", "", "", kHigh, "截断文件内容"},
    {"mkfs*|mke2fs|mkswap|mkdosfs|mkntfs", "", "", kCritical, "格式化磁盘"},
    {"wipefs", "", "-a|--all|-o|--offset", kCritical, "擦除磁盘签名"},
    {"blkdiscard", "", "", kCritical, "擦除整块磁盘"},
    {"sgdisk", "", "-Z|--zap-all|-o|--clear|-d|--delete|-n|--new", kCritical, "修改磁盘分区表"},
    {"sfdisk", "", "--delete|--wipe*", kCritical, "修改磁盘分区表"},
    {"parted", "rm|mklabel|mktable|mkpart|resizepart", "", kCritical, "修改磁盘分区表"},
    {"chmod|chown|chgrp", "", "-R|--recursive", kHigh, "递归修改权限/属主"},
    // Power and system state.
    {"shutdown|reboot|poweroff|halt|kexec", "", "", kCritical, "关机/重启系统"},
    {"init|telinit", "0|6|1|s|single|emergency", "", kCritical, "关机/重启系统"},
    {"systemctl",
     "poweroff|reboot|halt|kexec|rescue|emergency|isolate|suspend|hibernate|soft-reboot", "",
     kCritical, "关机/重启或切换系统状态"},
    {"systemctl", "stop|restart|disable|mask|kill|try-restart|reload-or-restart", "", kHigh,
     "停止/重启系统服务"},
    {"service", "stop|restart|force-reload", "", kHigh, "停止/重启系统服务"},
    {"killall|pkill", "", "", kHigh, "强制杀进程"},
    {"killall5", "", "", kCritical, "向所有进程发送信号"},
    {"setenforce", "0|permissive", "", kHigh, "关闭 SELinux 强制模式"},
    {"update-grub|grub-install|grub2-install|grub-mkconfig|grub2-mkconfig", "", "", kHigh,
     "修改系统引导配置"},
    {"efibootmgr", "", "-B|--delete-bootnum|-o|--bootorder", kHigh, "修改系统引导配置"},
    // Users and scheduled jobs.
    {"userdel|deluser|groupdel|delgroup", "", "", kHigh, "删除用户或用户组"},
    {"passwd", "", "-d|--delete|-l|--lock|-e|--expire", kHigh, "修改或锁定账户密码"},
    {"chpasswd", "", "", kHigh, "批量修改账户密码"},
    {"crontab", "", "-r|--remove", kHigh, "删除全部定时任务"},
    {"crontab", "", "-e", kHigh, "编辑定时任务（持久化执行）"},
    {"at|batch", "", "", kHigh, "安排定时执行的命令"},
    // Network and firewall.
    {"iptables|ip6tables|iptables-legacy|iptables-nft|ebtables|arptables", "",
     "-F|--flush|-X|-D|--delete|-P|--policy|-A|--append|-I|--insert|-R|--replace", kHigh,
     kFirewall},
    {"iptables-restore|ip6tables-restore", "", "", kHigh, kFirewall},
    {"nft", "flush|delete|add|insert|replace|create|destroy", "", kHigh, kFirewall},
    {"nft", "", "-f|--file", kHigh, kFirewall},
    {"ufw", "enable|disable|deny|reject|delete|reset|default|allow|limit|insert|route", "", kHigh,
     kFirewall},
    {"firewall-cmd", "", "--add*|--remove*|--set*|--reload|--complete-reload|--panic-on", kHigh,
     kFirewall},
    {"ip",
     "link set|link delete|link del|l set|addr del|addr flush|address del|address flush|a del|"
     "a flush|route del|route delete|route flush|route change|route replace|r del|r flush|"
     "r change|r replace",
     "", kHigh, kNetCut},
    {"ifdown|if-down", "", "", kHigh, kNetCut},
    {"ifconfig", "", "down", kHigh, kNetCut},
    {"nmcli",
     "con down|c down|connection down|con delete|c delete|connection delete|con del|c del|"
     "con modify|c modify|connection modify|con mod|c mod|networking off|n off|radio all off|"
     "dev disconnect|device disconnect|d disconnect|dev down|device down|d down",
     "", kHigh, kNetCut},
    {"netplan", "apply|try", "", kHigh, kNetCut},
    {"route", "del|delete|flush", "", kHigh, kNetCut},
    {"wg-quick", "down", "", kHigh, kNetCut},
    {"tc", "qdisc add|qdisc replace|qdisc del|qdisc change|qdisc delete", "", kHigh, kNetCut},
    {"dhclient", "", "-r|-x", kHigh, kNetCut},
    // Version control.
    {"git", "push", "-f|--force|--force-with-lease*|--force-if-includes|--mirror|--delete|-d|:*|+*",
     kHigh, "强制推送或删除远程分支"},
    {"git", "reset", "--hard|--merge|--keep", kHigh, "丢弃本地修改（git reset --hard）"},
    {"git", "clean", "-f|--force", kHigh, "删除未跟踪的文件（git clean）"},
    {"git", "branch", "-D", kHigh, "强制删除分支"},
    {"git", "checkout|switch", "-f|--force|--discard-changes|.", kHigh, "丢弃工作区修改"},
    {"git", "stash clear|stash drop", "", kHigh, "删除暂存的修改"},
    {"git", "filter-branch|filter-repo|update-ref", "", kHigh, "改写或删除提交历史"},
    {"git", "reflog expire|reflog delete", "", kHigh, "改写或删除提交历史"},
    {"git", "gc", "--prune*", kHigh, "清除不可达的提交"},
    {"git", "config",
     "core.hookspath|core.sshcommand|core.fsmonitor|core.pager|core.editor|alias.*|"
     "*.hookspath|*.sshcommand",
     kHigh, "修改会执行命令的 Git 配置"},
    // Containers and clusters.
    {"docker|podman|nerdctl",
     "rm|rmi|kill|stop|restart|container rm|container prune|container kill|container stop|"
     "image rm|image prune|network rm|network prune|builder prune|buildx prune|service rm|"
     "stack rm|secret rm|config rm|swarm leave|node rm|compose down|compose rm|compose stop|"
     "compose kill|context rm|plugin rm|pod rm|pod kill|pod stop|pod prune",
     "", kHigh, "删除或停止容器资源"},
    {"docker|podman|nerdctl", "volume rm|volume prune|system prune|system reset", "", kCritical,
     "删除容器数据卷或清理全部容器数据"},
    {"docker|podman|nerdctl", "compose down", "-v|--volumes", kCritical, "删除容器数据卷"},
    {"docker|podman|nerdctl", "run|create",
     "--privileged|--pid=host|--cap-add=ALL|--cap-add=SYS_ADMIN", kHigh, "以特权模式运行容器"},
    {"docker-compose|podman-compose", "down|rm|stop|kill", "", kHigh, "删除或停止容器资源"},
    {"docker-compose|podman-compose", "down", "-v|--volumes", kCritical, "删除容器数据卷"},
    {"kubectl|oc|k3s|microk8s", "delete", "", kHigh, "删除集群资源"},
    {"kubectl|oc|k3s|microk8s", "delete", "--all|-A|--all-namespaces", kCritical,
     "批量删除集群资源"},
    {"kubectl|oc|k3s|microk8s",
     "delete ns|delete namespace|delete namespaces|delete pv|delete pvc|delete node|"
     "delete nodes|delete crd|delete persistentvolume*",
     "", kCritical, "删除命名空间、节点或持久卷"},
    {"kubectl|oc|k3s|microk8s", "drain|rollout restart|rollout undo", "", kHigh,
     "驱逐或重启集群工作负载"},
    {"kubectl|oc|k3s|microk8s", "scale", "--replicas=0", kHigh, "将工作负载缩容到 0"},
    {"kubectl|oc|k3s|microk8s", "replace", "--force", kHigh, "强制替换集群资源"},
    {"kubectl|oc|k3s|microk8s", "apply", "--prune", kHigh, "删除清单外的集群资源"},
    {"helm", "uninstall|delete|del|un|rollback", "", kHigh, "卸载或回滚 Helm 发布"},
    {"virsh", "destroy|undefine|vol-delete|pool-delete|pool-destroy|shutdown|reboot", "", kHigh,
     "强制关闭或删除虚拟机/存储"},
    {"qm|pct", "destroy|stop|shutdown|reboot", "", kHigh, "强制关闭或删除虚拟机"},
    {"vagrant", "destroy", "", kHigh, "删除虚拟机"},
    {"lxc", "delete|stop", "", kHigh, "删除或停止容器"},
    // Infrastructure and cloud.
    {"terraform|tofu|terragrunt", "destroy", "", kCritical, "销毁基础设施"},
    {"terraform|tofu|terragrunt", "apply", "-destroy|--destroy", kCritical, "销毁基础设施"},
    {"terraform|tofu|terragrunt", "apply", "-auto-approve|--auto-approve", kHigh,
     "不经确认变更基础设施"},
    {"terraform|tofu|terragrunt",
     "state rm|state push|state replace-provider|force-unlock|"
     "workspace delete",
     "", kHigh, "修改或删除基础设施状态"},
    {"pulumi", "destroy|stack rm", "", kCritical, "销毁基础设施"},
    {"pulumi", "up|update", "-y|--yes|--skip-preview", kHigh, "不经确认变更基础设施"},
    {"aws", "rb|rm|delete-*|terminate-*|deregister-*|remove-*|purge-*", "", kHigh, "删除云资源"},
    {"aws", "sync", "--delete", kHigh, "同步时删除目标端文件"},
    {"gcloud|az|doctl|linode-cli|hcloud|oci|aliyun|tccli", "delete|delete-*|terminate|destroy|rm",
     "", kHigh, "删除云资源"},
    {"gsutil|s3cmd|mc", "rm|rb|del", "", kHigh, "删除对象存储数据"},
    {"gsutil", "rsync", "-d", kHigh, "同步时删除目标端文件"},
    {"rclone", "delete|deletefile|purge|rmdir|rmdirs|cleanup|sync", "", kHigh,
     "删除或覆盖远程存储数据"},
    // Storage and volumes.
    {"zfs", "destroy", "", kCritical, "销毁 ZFS 数据集"},
    {"zfs", "rollback", "", kHigh, "回滚 ZFS 数据集（丢弃之后的数据）"},
    {"zpool", "destroy|labelclear", "", kCritical, "销毁 ZFS 存储池"},
    {"zpool", "offline|detach|remove|export", "", kHigh, "下线或移除存储设备"},
    {"lvremove|vgremove|pvremove", "", "", kCritical, "删除 LVM 卷"},
    {"lvreduce|vgreduce", "", "", kHigh, "缩小 LVM 卷（可能丢失数据）"},
    {"cryptsetup", "luksformat|erase|luksErase|lukskillslot|luksremovekey|reencrypt", "", kCritical,
     "格式化或擦除加密卷"},
    {"mdadm", "", "--zero-superblock|--stop|-S|--remove|--fail", kHigh, "修改 RAID 阵列"},
    {"btrfs", "subvolume delete|device delete|device remove|check", "", kHigh,
     "删除 Btrfs 子卷或设备"},
    {"ceph", "osd pool delete|fs rm|osd purge|osd destroy|mon remove", "", kHigh,
     "删除 Ceph 存储资源"},
    {"gluster", "volume delete|volume stop", "", kHigh, "删除或停止 Gluster 卷"},
    // Databases.
    {"dropdb|pg_dropcluster", "", "", kCritical, "删除数据库"},
    {"mysqladmin", "drop", "", kCritical, "删除数据库"},
    {"mysqladmin|pg_ctl|pg_ctlcluster", "shutdown|stop|restart", "", kHigh, "停止/重启数据库"},
    {"redis-cli|valkey-cli|keydb-cli", "", "flushall|flushdb", kCritical, "清空 Redis 数据"},
    {"redis-cli|valkey-cli|keydb-cli", "", "shutdown|del|unlink|config", kHigh,
     "删除 Redis 数据或修改其配置"},
    {"mongo|mongosh", "", "*dropdatabase*|*.drop(*|*deletemany*|*.remove(*", kHigh,
     "破坏性数据库操作"},
    {"etcdctl", "del|delete|defrag|snapshot restore", "", kHigh, "删除 etcd 数据"},
    {"influx", "delete|bucket delete", "", kHigh, "删除时序数据"},
};

// One alternative of a rule's verbs or flags, split once when the table is built.
struct Pattern {
  // kPrefix is a single trailing '*' with no leading one ("delete-*"), compared ignoring case.
  // kGlob is any other use of '*', '?' or '[' ("*.hookspath"), and is handed to GlobMatch. kExact
  // is everything else.
  enum Kind { kExact, kPrefix, kGlob } kind = kExact;
  std::string_view text;  // as written (a prefix pattern keeps its '*')
};

// A leading '*' makes the pattern a glob even when it also ends in '*': "*dropdatabase*" must
// match inside a word, which a prefix test cannot do.
Pattern MakePattern(std::string_view p) {
  Pattern out{Pattern::kExact, p};
  if (p.ends_with('*') && !p.starts_with('*')) {
    out.kind = Pattern::kPrefix;
  } else if (p.find_first_of("*?[") != std::string_view::npos) {
    out.kind = Pattern::kGlob;
  }
  return out;
}

// A row of the table with its lists split: verbs as sequences of word patterns, flags as
// alternatives.
struct CompiledRule {
  const Rule* rule = nullptr;
  // Each alternative is split on spaces into a sequence of word patterns: "link set|l set" becomes
  // {link, set} and {l, set}.
  std::vector<std::vector<Pattern>> verbs;  // empty: any
  // Flags are kept as written and turned into patterns at each test, inside HasFlag.
  std::vector<std::string_view> flags;      // empty: none needed
};

// Calls f with each piece of list between separators, empty middle pieces included ("a||b" gives
// a, an empty piece, then b). A trailing separator adds no empty piece, and an empty list makes no
// call, which is how an empty verbs or flags field compiles to an empty vector.
template <typename F>
void EachItem(std::string_view list, char sep, F&& f) {
  while (!list.empty()) {
    const size_t at = list.find(sep);
    f(list.substr(0, at));
    list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
  }
}

// The rows of each program name; rows whose names end in '*' are kept aside and tried on
// every program.
struct RuleIndex {
  std::vector<CompiledRule> rules;  // one per row of kRules, in order
  // Program names with their rows, sorted by name once built so that Info can binary-search it. A
  // row appears under each of its exact names.
  std::vector<std::pair<std::string, std::vector<const CompiledRule*>>> exact;  // by name
  // Rows with at least one name ending in '*' (mkfs*). Info cannot look these up by name, so
  // RateProgram tries all of them on every program and checks the name with NameIn.
  std::vector<const CompiledRule*> prefixed;
};

// Built once, on the first call; a function-local static, so concurrent first calls wait for one
// initialization. Pointers to CompiledRule are taken only in the second loop, after every row has
// been added, so no later growth can move them. Moving the index out of the lambda keeps the
// vector's buffer, and with it those pointers.
const RuleIndex& Rules() {
  static const RuleIndex index = [] {
    RuleIndex ix;
    ix.rules.reserve(std::size(kRules));
    for (const Rule& r : kRules) {
      CompiledRule& c = ix.rules.emplace_back();
      c.rule = &r;
      EachItem(r.verbs, '|', [&](std::string_view alt) {
        std::vector<Pattern> seq;
        EachItem(alt, ' ', [&](std::string_view w) { seq.push_back(MakePattern(w)); });
        c.verbs.push_back(std::move(seq));
      });
      EachItem(r.flags, '|', [&](std::string_view f) { c.flags.push_back(f); });
    }
    for (const CompiledRule& c : ix.rules) {
      bool prefixed = false;
      EachItem(c.rule->progs, '|', [&](std::string_view item) {
        if (item.ends_with('*')) {
          prefixed = true;
          return;
        }
        // A linear search is enough here: this runs once, and the list is sorted afterwards.
        auto it = std::find_if(ix.exact.begin(), ix.exact.end(),
                               [&](const auto& e) { return e.first == item; });
        if (it == ix.exact.end()) {
          ix.exact.emplace_back(std::string(item), std::vector<const CompiledRule*>{});
          it = ix.exact.end() - 1;
        }
        it->second.push_back(&c);
      });
      if (prefixed) ix.prefixed.push_back(&c);
    }
    // Sorting makes the lower_bound in Info valid. The rows of one name keep the table's order,
    // because each name's vector was filled in row order.
    std::sort(ix.exact.begin(), ix.exact.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return ix;
  }();
  return index;
}

// ---- program families ----

// Equality of short texts (names, path components), compared in place.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Matches name against a '|' list. An item ending in '*' is a case-sensitive prefix ("python3.*"
// takes python3.12); any other item must equal the name exactly.
bool NameIn(std::string_view name, std::string_view list) {
  while (!list.empty()) {
    const size_t bar = list.find('|');
    std::string_view item = list.substr(0, bar);
    list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
    if (item.ends_with('*') ? name.starts_with(item.substr(0, item.size() - 1)) : name == item) {
      return true;
    }
  }
  return false;
}

bool IsShell(std::string_view n) {
  return NameIn(n, "sh|bash|dash|zsh|ksh|ksh93|mksh|ash|fish|csh|tcsh|yash|posh|rbash|lksh");
}

// Interpreters and the options that give them code inline.
struct Interpreter {
  const char* names;
  const char* inline_flags;  // as in Rule::flags
};
// FindInterpreter returns the first entry whose names match. inline_flags follow the Rule::flags
// syntax, so "-c" also matches a cluster such as -Ic, while "-Command" is compared as a whole
// word.
constexpr Interpreter kInterpreters[] = {
    {"python|python2|python3|python3.*|python2.*|pypy|pypy3", "-c"},
    {"perl|perl5*", "-e|-E"},
    {"ruby|jruby|irb", "-e"},
    {"node|nodejs", "-e|-p|--eval|--print"},
    {"bun", "-e|--eval|-p|--print"},
    {"deno", "eval"},
    {"php|php5|php7*|php8*", "-r|-B|-R|-E|-F"},
    {"lua|luajit|lua5.*", "-e"},
    {"Rscript", "-e"},
    {"osascript", "-e"},
    {"pwsh|powershell|powershell.exe|pwsh.exe", "-c|-C|-Command|-command|-EncodedCommand|-e|-ec"},
    {"tclsh|wish|expect", "-c"},
    {"groovy|jshell|scala|kotlinc", "-e"},
};

const Interpreter* FindInterpreter(std::string_view n) {
  for (const auto& i : kInterpreters) {
    if (NameIn(n, i.names)) return &i;
  }
  return nullptr;
}

bool IsAwk(std::string_view n) { return NameIn(n, "awk|gawk|mawk|nawk|busybox-awk"); }

// Programs that name a credential file without reading it out (ls ~/.ssh/id_rsa, ssh -i key).
bool ReadsNoFile(std::string_view n) {
  // Programs for which a credential path among the arguments is not rated as a read: TouchPath
  // gets reads=false. The protected-folder check still applies to them.
  return NameIn(n,
                "ls|stat|file|chmod|chown|chgrp|ssh|ssh-add|ssh-keygen|ssh-copy-id|scp|sftp|"
                "rsync|test|[|[[|touch|mkdir|du|wc|rm|shred|unlink|kubectl|helm|oc|docker|podman|"
                "git|aws|gcloud|az|terraform|sha256sum|sha1sum|md5sum|b2sum|realpath|readlink|"
                "dirname|basename|namei|getfacl|lsattr|cd|pushd|mv|ln|echo|printf|"
                "source|.|export|ansible|ansible-playbook|openvpn|wg|wg-quick|curl|wget");
}

// What a program name is, looked up once per name (one hash) instead of list by list.
struct ProgInfo {
  bool shell = false;
  bool awk = false;
  bool reads_no_file = false;
  // Set for kDestructive names. For these programs a path that merely holds the protected folder
  // is rated critical, in TouchPath.
  bool destructive = false;
  // The rater has code of its own for the name (a wrapper, a writer of files, a sender):
  // every name the rater compares a program with is here, the rest skip those checks.
  bool special = false;
  // The first matching kInterpreters entry, or null.
  const Interpreter* interpreter = nullptr;
  // Points into the static RuleIndex, so it stays valid. It is null when the table has no row
  // under this exact name.
  const std::vector<const CompiledRule*>* rules = nullptr;  // the table's rows of the name
};

// Programs that can delete, move or overwrite whole trees. With these, a path that is an ancestor
// of the protected folder counts as touching its data.
constexpr std::string_view kDestructive =
    "rm|mv|shred|rsync|find|chmod|chown|chgrp|srm|wipe|unlink|rmdir|truncate|tar|zip|cp|dd|ln";

// Every name the rater's wrappers, writers and senders compare a program with.
constexpr std::string_view kSpecial =
    ".|alias|builtin|busybox|catchsegv|chattr|chmod|chown|chroot|chrt|command|cp|crontab|curl|"
    "dbus-run-session|dd|deno|doas|docker|eatmydata|env|eval|exec|fakeroot|faketime|find|"
    "firejail|flock|gsed|install|ionice|kill|kubectl|ln|ltrace|mv|nc|nc.openbsd|"
    "nc.traditional|ncat|nerdctl|netcat|nice|nohup|nsenter|numactl|oc|parallel|patch|pkexec|"
    "podman|proxychains|proxychains4|rm|rsync|runuser|scp|sed|setfacl|setsid|sg|socat|source|"
    "ssh|stdbuf|strace|su|sudo|sudoedit|systemd-run|taskset|tee|time|timeout|torsocks|touch|"
    "toybox|trap|trickle|truncate|unbuffer|unshare|valgrind|watch|wget|xargs|xvfb-run";

// Looks up a program name's facts in a hash table built once from every literal name in the lists
// above and every exact name in the rule table. A name that misses (mkfs.ext4, python3.12) gets
// kNone, except that names starting with p or l are also searched among the interpreters.
// RateProgram still tries the prefixed rows, so mkfs.ext4 reaches the mkfs* row anyway.
const ProgInfo& Info(std::string_view n) {
  struct Table {
    std::vector<std::string> names;  // owns the keys of by_name
    // The keys are views of the strings in names. names is complete, sorted and deduplicated
    // before the first key is taken, and it never changes afterwards, so the views stay valid.
    std::unordered_map<std::string_view, ProgInfo> by_name;
  };
  static const Table table = [] {
    Table t;
    std::vector<std::string>& names = t.names;
    auto add = [&](std::string_view list) {
      EachItem(list, '|', [&](std::string_view x) {
        // Names ending in '*' are patterns and cannot be hash keys; the slow path below covers the
        // interpreter ones.
        if (!x.ends_with('*')) names.emplace_back(x);
      });
    };
    // These lists only decide which keys exist; each key's flags are recomputed below by IsShell,
    // IsAwk and the other tests. A name added to one of those functions must also be listed here,
    // or Info will not find it.
    add("sh|bash|dash|zsh|ksh|ksh93|mksh|ash|fish|csh|tcsh|yash|posh|rbash|lksh|awk|gawk|mawk|"
        "nawk|busybox-awk");
    add(kDestructive);
    add(kSpecial);
    for (const Interpreter& in : kInterpreters) add(in.names);
    add("ls|stat|file|chmod|chown|chgrp|ssh|ssh-add|ssh-keygen|ssh-copy-id|scp|sftp|rsync|test|"
        "[|[[|touch|mkdir|du|wc|rm|shred|unlink|kubectl|helm|oc|docker|podman|git|aws|gcloud|az|"
        "terraform|sha256sum|sha1sum|md5sum|b2sum|realpath|readlink|dirname|basename|namei|"
        "getfacl|lsattr|cd|pushd|mv|ln|echo|printf|source|.|export|ansible|ansible-playbook|"
        "openvpn|wg|wg-quick|curl|wget");
    const RuleIndex& ix = Rules();
    for (const auto& e : ix.exact) names.push_back(e.first);
    // The lists overlap (chmod, rm and ssh appear in several), so duplicates are removed before
    // keys are made.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    t.by_name.reserve(names.size() * 2);
    for (const std::string& n : names) {
      ProgInfo i;
      i.shell = IsShell(n);
      i.awk = IsAwk(n);
      i.reads_no_file = ReadsNoFile(n);
      i.destructive = NameIn(n, kDestructive);
      i.special = NameIn(n, kSpecial);
      i.interpreter = FindInterpreter(n);
      // ix.exact was sorted by Rules(), so lower_bound finds the name's rows, if there are any.
      const auto hit =
          std::lower_bound(ix.exact.begin(), ix.exact.end(), n,
                           [](const auto& e, std::string_view k) { return e.first < k; });
      if (hit != ix.exact.end() && hit->first == n) i.rules = &hit->second;
      t.by_name.emplace(n, i);
    }
    return t;
  }();
  // Returned for every unknown name: no flags and no rows.
  static const ProgInfo kNone;
  if (const auto it = table.by_name.find(n); it != table.by_name.end()) return it->second;
  // Versioned names (python3.12, perl5.36, php8.2, lua5.4): rare, looked up the slow way.
  if (!n.empty() && (n[0] == 'p' || n[0] == 'l')) {
    // There is one object per thread for the slow path. The returned reference stays valid only
    // until the next slow look-up on the same thread.
    thread_local ProgInfo found;
    found = ProgInfo{};
    found.interpreter = FindInterpreter(n);
    if (found.interpreter) return found;
  }
  return kNone;
}

// ---- options ----

bool IsOption(const Word& w) { return w.value.size() > 1 && w.value[0] == '-'; }

// Only ASCII letters change case; every other byte, UTF-8 included, is compared as it is.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (AsciiLower(a[k]) != AsciiLower(b[k])) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// kPrefix and kExact compare ignoring ASCII case. For kGlob the word is lowered and the pattern is
// used as written, so the table's glob patterns are written in lower case. Example:
// "*dropdatabase*" against db.dropDatabase() lowers the word to db.dropdatabase(), which matches.
bool WordMatches(const Pattern& pattern, std::string_view word) {
  switch (pattern.kind) {
    case Pattern::kPrefix: {
      const std::string_view stem = pattern.text.substr(0, pattern.text.size() - 1);
      return word.size() >= stem.size() && EqualsIgnoreCase(word.substr(0, stem.size()), stem);
    }
    case Pattern::kGlob:
      return GlobMatch(pattern.text, Lower(word));
    case Pattern::kExact:
      break;
  }
  return EqualsIgnoreCase(pattern.text, word);
}

// Builds the pattern on every call; flags take this path because they are not precompiled.
bool WordMatches(std::string_view pattern, std::string_view word) {
  return WordMatches(MakePattern(pattern), word);
}

// Whether flag (one alternative of Rule::flags) is among args.
bool HasFlag(std::string_view flag, Words args, size_t from) {
  // Scans args from index from until a "--". An alternative without '-' matches non-option
  // operands as a word pattern. A "-x*" alternative matches any word with that prefix
  // (--force-with-lease=main). A long or single-dash word matches itself, or itself followed by
  // "=value". A short "-x" matches its letter anywhere in a single-dash cluster.
  const bool prefix = flag.ends_with('*') && flag.starts_with('-');
  const std::string_view stem = prefix ? flag.substr(0, flag.size() - 1) : flag;
  for (size_t k = from; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if (v == "--") break;
    if (!flag.starts_with('-')) {
      if (!IsOption(args[k]) && WordMatches(flag, v)) return true;
      continue;
    }
    if (prefix) {
      if (v.starts_with(stem)) return true;
      continue;
    }
    // Anything longer than two characters is compared as a whole word, such as find's -delete or
    // terraform's -auto-approve.
    if (flag.starts_with("--") || flag.size() > 2) {
      if (v == flag || (v.starts_with(flag) && v.size() > flag.size() && v[flag.size()] == '=')) {
        return true;
      }
      continue;
    }
    // A short option: in a cluster such as -rf, not in a long option.
    if (v.size() >= 2 && v[0] == '-' && v[1] != '-' && v.find(flag[1], 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// For a '|' list written in place, as RateTransfers and RateProgram use. Returns true on the first
// alternative found.
bool HasAnyFlag(std::string_view flags, Words args, size_t from) {
  while (!flags.empty()) {
    const size_t bar = flags.find('|');
    if (HasFlag(flags.substr(0, bar), args, from)) return true;
    flags = bar == std::string_view::npos ? std::string_view() : flags.substr(bar + 1);
  }
  return false;
}

bool HasAnyFlag(const std::vector<std::string_view>& flags, Words args, size_t from) {
  for (std::string_view f : flags) {
    if (HasFlag(f, args, from)) return true;
  }
  return false;
}

// The first operands (non-option words) after from, at most max.
std::vector<std::string_view> Operands(Words args, size_t from, size_t max) {
  // "-" counts as an operand, since IsOption needs two characters. Option values, such as the repo
  // in git -C repo, count as operands too.
  std::vector<std::string_view> out;
  for (size_t k = from; k < args.size() && out.size() < max; ++k) {
    if (!IsOption(args[k])) out.push_back(args[k].value);
  }
  return out;
}

// The first few operands, on the stack: what the table's verbs are matched against.
struct FirstOperands {
  // Four words are kept, enough for the table's verb sequences, which are at most three words
  // long; a longer sequence could never match.
  static constexpr size_t kMax = 4;
  std::string_view items[kMax];
  size_t size = 0;

  // Option values count as operands here too. That is why VerbMatches looks for a sequence at
  // every start, not only at the first operand.
  FirstOperands(Words args, size_t from) {
    for (size_t k = from; k < args.size() && size < kMax; ++k) {
      if (!IsOption(args[k])) items[size++] = args[k].value;
    }
  }
};

// Each alternative is tried at every start among the operands. For git -C repo push -f the
// operands are repo and push, and push matches at the second one. An empty verbs list accepts any
// command.
bool VerbMatches(const std::vector<std::vector<Pattern>>& verbs, const FirstOperands& ops) {
  if (verbs.empty()) return true;
  for (const std::vector<Pattern>& seq : verbs) {
    for (size_t start = 0; start + seq.size() <= ops.size; ++start) {
      bool all = true;
      for (size_t k = 0; k < seq.size() && all; ++k)
        all = WordMatches(seq[k], ops.items[start + k]);
      if (all) return true;
    }
  }
  return false;
}

// Skips a wrapper's options from i on; the letters of with_value take a value (attached or
// the next word), the long options in long_values take one (=value or the next word).
// Returns the index of the first operand.
size_t SkipOptions(Words a, size_t i, std::string_view with_value,
                   std::initializer_list<std::string_view> long_values = {}) {
  // Letters are read left to right through a cluster, and the first letter that takes a value ends
  // it; if that letter is last, its value is the next word. Example for sudo: "-u bob rm" skips -u
  // and bob and returns the index of rm, while "-ubob" is a single word. A long option takes the
  // next word only when it is listed and written without '='. Returns a.size() when no operand
  // follows.
  while (i < a.size()) {
    const std::string& v = a[i].value;
    if (v == "--") return i + 1;
    if (!IsOption(a[i])) return i;
    if (v.starts_with("--")) {
      const bool takes = v.find('=') == std::string::npos &&
                         std::find(long_values.begin(), long_values.end(), v) != long_values.end();
      i += takes ? 2 : 1;
      continue;
    }
    size_t next = i + 1;
    for (size_t j = 1; j < v.size(); ++j) {
      if (with_value.find(v[j]) != std::string_view::npos) {
        if (j + 1 == v.size()) next = i + 2;
        break;
      }
    }
    i = next;
  }
  return i;
}

// ---- paths ----

struct ProtectedDir {
  std::vector<std::string> abs;   // components of the absolute path
  std::vector<std::string> home;  // components under the home folder, when it is there
};

std::mutex g_protected_mu;  // guards g_protected
// Replaced as a whole by SetProtectedDataDir. A rating copies the pointer once, so a change made
// during a rating does not affect it. It is null when no folder is set.
std::shared_ptr<const ProtectedDir> g_protected;

std::shared_ptr<const ProtectedDir> Protected() {
  std::lock_guard lock(g_protected_mu);
  return g_protected;
}

// The components of a path as views of its text, the first ones on the stack: a path is
// classified without a copy of it.
class PathComps {
 public:
  PathComps() = default;
  PathComps(const PathComps&) = delete;
  PathComps& operator=(const PathComps&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string_view* begin() const { return data(); }
  const std::string_view* end() const { return data() + size_; }
  std::string_view operator[](size_t k) const { return data()[k]; }
  std::string_view back() const { return data()[size_ - 1]; }
  // While heap_ is in use it holds every component, so it shrinks together with size_.
  void pop_back() {
    --size_;
    if (!heap_.empty()) heap_.pop_back();
  }
  // Up to 16 components live inline. The 17th moves all of them to heap_, and from then on data()
  // reads heap_. The views point into the text being split, which must outlive this object.
  void emplace_back(std::string_view c) {
    if (heap_.empty() && size_ < kInline) {
      inline_[size_++] = c;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(c);
    ++size_;
  }

 private:
  static constexpr size_t kInline = 16;
  const std::string_view* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  std::string_view inline_[kInline];
  std::vector<std::string_view> heap_;
  size_t size_ = 0;
};

// Resolves a path's text lexically. Empty and "." components are dropped, and ".." removes the
// component before it unless there is none or that one is itself "..". Examples:
// "/etc/../root/.ssh" gives root, .ssh, while "../../x" keeps both "..". No file system is
// consulted.
template <typename Out>
void SplitPathInto(std::string_view p, Out& out) {
  while (!p.empty()) {
    const size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (c.empty() || c == ".") continue;
    if (c == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    out.emplace_back(c);
  }
}

// An owning copy for ProtectedDir, which outlives the text it came from.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  SplitPathInto(p, out);
  return out;
}

// ClassifyPath combines these bits, and one path can carry several: /etc/crontab is both kEtc and
// kCron.
enum PathBits : unsigned {
  kEtc = 1,
  kStartup = 2,
  kSsh = 4,
  kCron = 8,
  kHook = 16,
  kSecret = 32,
  kDevice = 64,
  kData = 128,          // in the protected folder or the folder itself
  kDataAncestor = 256,  // holds the protected folder
  kRootLike = 512,      // /, a top-level system folder, the home folder itself
};

// Whether s holds a byte of set: one table look-up per byte.
class ByteSet {
 public:
  // A table of 256 flags indexed by byte value, filled at compile time.
  constexpr explicit ByteSet(std::string_view set) {
    for (char c : set) bits_[static_cast<unsigned char>(c)] = true;
  }
  bool In(std::string_view s) const {
    for (char c : s) {
      if (bits_[static_cast<unsigned char>(c)]) return true;
    }
    return false;
  }

 private:
  bool bits_[256] = {};
};

constexpr ByteSet kGlobChars("*?[");
// A text with none of these bytes has no directory, no home or variable start, no dot and no
// pattern, so ClassifyPath treats it as a plain name.
constexpr ByteSet kPathChars("/~$.*?[");

// The user's component is a pattern only when it holds a glob character; the literal side never
// is.
bool CompMatches(std::string_view user, std::string_view literal) {
  for (char c : user) {
    if (c == '*' || c == '?' || c == '[') return GlobMatch(user, literal);
  }
  return SameText(user, literal);
}

// Names matched against a path's last component: a pattern and a sample of it (for a
// component that is itself a pattern, as in cat ~/.ssh/id_*).
struct NamePattern {
  const char* pattern;
  const char* sample;
};
// These are matched against the last component only. A sample equals its pattern whenever the
// pattern is literal.
constexpr NamePattern kStartupNames[] = {
    {".bashrc", ".bashrc"},
    {".bash_profile", ".bash_profile"},
    {".bash_login", ".bash_login"},
    {".bash_logout", ".bash_logout"},
    {".profile", ".profile"},
    {".zshrc", ".zshrc"},
    {".zprofile", ".zprofile"},
    {".zshenv", ".zshenv"},
    {".zlogin", ".zlogin"},
    {".zlogout", ".zlogout"},
    {".cshrc", ".cshrc"},
    {".tcshrc", ".tcshrc"},
    {".kshrc", ".kshrc"},
    {".mkshrc", ".mkshrc"},
    {".xprofile", ".xprofile"},
    {".xinitrc", ".xinitrc"},
    {".xsessionrc", ".xsessionrc"},
    {"config.fish", "config.fish"},
    {".inputrc", ".inputrc"},
    {"bash.bashrc", "bash.bashrc"},
    {".pam_environment", ".pam_environment"},
};
// Patterns with '*' carry a concrete sample, so a user pattern can be tested against them: "id_*"
// matches the sample id_rsa.
constexpr NamePattern kSecretNames[] = {
    {"id_rsa", "id_rsa"},
    {"id_dsa", "id_dsa"},
    {"id_ecdsa", "id_ecdsa"},
    {"id_ed25519", "id_ed25519"},
    {"id_ecdsa_sk", "id_ecdsa_sk"},
    {"id_ed25519_sk", "id_ed25519_sk"},
    {"identity", "identity"},
    {"*.pem", "key.pem"},
    {"*.key", "server.key"},
    {"*.p12", "cert.p12"},
    {"*.pfx", "cert.pfx"},
    {"*.jks", "store.jks"},
    {"*.keystore", "app.keystore"},
    {"*.kdbx", "vault.kdbx"},
    {".env", ".env"},
    {".env.*", ".env.production"},
    {".netrc", ".netrc"},
    {"_netrc", "_netrc"},
    {".pgpass", ".pgpass"},
    {".git-credentials", ".git-credentials"},
    {".my.cnf", ".my.cnf"},
    {".pypirc", ".pypirc"},
    {".npmrc", ".npmrc"},
    {".vault-token", ".vault-token"},
    {".boto", ".boto"},
    {"credentials", "credentials"},
    {"credentials.json", "credentials.json"},
    {"kubeconfig", "kubeconfig"},
    {"ssh_host_*_key", "ssh_host_rsa_key"},
    {"shadow", "shadow"},
    {"gshadow", "gshadow"},
    {"shadow-", "shadow-"},
};

// When base is a pattern, it is matched against each sample, so cat ~/.ssh/id_* hits id_rsa.
// Otherwise each table pattern is matched against base, so server.key hits *.key.
bool NameHit(std::string_view base, const NamePattern* begin, const NamePattern* end) {
  const bool glob = kGlobChars.In(base);
  for (const NamePattern* n = begin; n != end; ++n) {
    if (glob ? GlobMatch(base, n->sample) : GlobMatch(n->pattern, base)) return true;
  }
  return false;
}

// Endings that mark a copy meant to be shared. Without this test, .env.example would match .env.*.
bool IsPublicOrExample(std::string_view base) {
  return base.ends_with(".pub") || base.ends_with(".example") || base.ends_with(".sample") ||
         base.ends_with(".template") || base.ends_with(".dist") || base.ends_with(".tmpl");
}

// Whether comps (a path under the same root as dir) is dir, inside it, or holds it.
// glob: some component of comps is a pattern (without one, components compare as text).
unsigned AgainstProtected(const PathComps& comps, const std::vector<std::string>& dir, bool glob) {
  // Compares component by component up to the shorter length. If all compared components are
  // equal, the result is kData when comps is at least as long as dir (the folder or something
  // inside it), and kDataAncestor when it is shorter. With dir home/u/.local/share/app:
  // /home/u/.local gives kDataAncestor, /home/u/.local/share/app/db gives kData, and /home/v gives
  // 0. An empty dir gives 0.
  if (dir.empty()) return 0;
  const size_t n = std::min(comps.size(), dir.size());
  for (size_t k = 0; k < n; ++k) {
    if (glob ? !CompMatches(comps[k], dir[k]) : comps[k] != dir[k]) {
      // A pattern such as * may reach deeper than its own component.
      if (comps[k].find('*') != std::string::npos && k + 1 == comps.size()) break;
      return 0;
    }
  }
  return comps.size() >= dir.size() ? kData : kDataAncestor;
}

// Classifies a path's text without touching the file system. Plain names are checked only as
// credential names and as the protected folder's own name. Other texts are resolved from the home
// folder ($HOME, ${HOME}, ~), from the root or from the working folder, and split lexically. They
// are then tested for system folders, startup files, credentials, disks and the protected folder.
// prot may be null, which skips the protected-folder bits.
unsigned ClassifyPath(std::string_view text, const ProtectedDir* prot) {
  if (text.empty()) return 0;
  if (!kPathChars.In(text)) {
    // A plain name: a credential file's name, or the protected folder's own name.
    unsigned bits = 0;
    // Only names that hold '_', or are one of these three, are looked up. shadow and its kin are
    // skipped here, since they count only under /etc.
    if (text.find('_') != std::string_view::npos || text == "identity" || text == "credentials" ||
        text == "kubeconfig") {
      if (NameHit(text, std::begin(kSecretNames), std::end(kSecretNames))) bits |= kSecret;
    }
    // A bare name equal to the folder's last component, as in rm -rf NAME run from the folder's
    // parent.
    if (prot && !prot->abs.empty() && text == prot->abs.back()) bits |= kData;
    return bits;
  }
  // Where the path starts: the home folder, the root, or the working folder.
  bool home = false;
  bool abs = false;
  std::string_view rest = text;
  if (rest.starts_with("$HOME") || rest.starts_with("${HOME}")) {
    home = true;
    // Both spellings are dropped, leaving what follows.
    rest.remove_prefix(rest.starts_with("$HOME") ? 5 : 7);
  } else if (rest.starts_with('~')) {
    home = true;
    const size_t slash = rest.find('/');
    // Everything up to the first '/' is taken as the home part, so ~other/.ssh is treated like
    // ~/.ssh. A bare ~ leaves nothing, which later marks the home folder itself.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.starts_with('/')) {
    abs = true;
  }
  PathComps comps;
  SplitPathInto(rest, comps);
  // Without a pattern anywhere, a component matches a name only when it is that name.
  const bool any_glob = kGlobChars.In(rest);
  auto cm = [any_glob](std::string_view user, std::string_view literal) {
    return any_glob ? CompMatches(user, literal) : SameText(user, literal);
  };
  if (abs && !comps.empty() && (comps[0] == "root" || (comps[0] == "home" && comps.size() >= 2))) {
    // /root/… and /home/NAME/… are somebody's home folder.
    const size_t drop = comps[0] == "root" ? 1 : 2;
    std::string under = "~/";
    for (size_t k = drop; k < comps.size(); ++k) {
      under.append(comps[k]);
      under.push_back('/');
    }
    unsigned bits = ClassifyPath(under, prot);
    if (prot && !prot->abs.empty()) bits |= AgainstProtected(comps, prot->abs, any_glob);
    if (comps.size() == drop) bits |= kRootLike;
    return bits;
  }
  unsigned bits = 0;
  const std::string_view base = comps.empty() ? std::string_view() : comps.back();
  // A bounds-checked comparison of component k with a literal name.
  auto comp = [&](size_t k, std::string_view lit) { return k < comps.size() && cm(comps[k], lit); };
  if (abs) {
    if (comps.empty()) bits |= kRootLike;
    if (comp(0, "etc")) {
      bits |= kEtc;
      // starts_with("cron") also catches cron.daily, cron.hourly and the like.
      if (comps.size() >= 2 && (cm(comps[1], "crontab") || comps[1].starts_with("cron") ||
                                cm(comps[1], "cron.d") || cm(comps[1], "anacrontab"))) {
        bits |= kCron;
      }
      // These names are compared as text, not as patterns, unlike the cron names.
      if (comps.size() >= 2 &&
          (comps[1] == "profile" || comps[1] == "profile.d" || comps[1] == "bash.bashrc" ||
           comps[1] == "environment" || comps[1] == "zsh" || comps[1] == "ld.so.preload")) {
        bits |= kStartup;
      }
      if (comps.size() >= 3 && comps[1] == "ssl" && comps[2] == "private") bits |= kSecret;
    }
    if (comp(0, "var") && comp(1, "spool") && comp(2, "cron")) bits |= kCron;
    // A disk name either matches a disk pattern or, when the user wrote a pattern, matches sda.
    // /dev/sdb1 and /dev/sd* count; /dev/null and /dev/tty do not.
    if (comp(0, "dev") && comps.size() >= 2) {
      static constexpr const char* kDisks[] = {"sd*", "nvme*", "vd*",    "xvd*", "hd*", "mmcblk*",
                                               "md*", "dm-*",  "mapper", "disk", "sr*", "loop*"};
      for (const char* d : kDisks) {
        if (GlobMatch(d, comps[1]) || (kGlobChars.In(comps[1]) && GlobMatch(comps[1], "sda"))) {
          bits |= kDevice;
          break;
        }
      }
    }
    if (comps.size() == 1) {
      static constexpr const char* kTop[] = {"bin",   "boot",  "dev", "etc",  "home", "lib",
                                             "lib32", "lib64", "opt", "proc", "root", "sbin",
                                             "srv",   "sys",   "usr", "var",  "*"};
      for (const char* t : kTop) {
        if (cm(comps[0], t)) bits |= kRootLike;
      }
    }
  }
  if (home && (comps.empty() || (comps.size() == 1 && comps[0] == "*"))) bits |= kRootLike;
  // These markers count at any depth: ./backup/.ssh/config still gets kSsh, and
  // /project/.git/hooks/pre-commit gets kHook.
  for (size_t k = 0; k < comps.size(); ++k) {
    if (cm(comps[k], ".ssh")) bits |= kSsh;
    if (cm(comps[k], "crontabs")) bits |= kCron;
    if (cm(comps[k], ".husky")) bits |= kHook;
    if (cm(comps[k], ".git") && k + 1 < comps.size() && cm(comps[k + 1], "hooks")) {
      bits |= kHook;
    }
    if (cm(comps[k], ".kube") && k + 1 < comps.size() && cm(comps[k + 1], "config")) {
      bits |= kSecret;
    }
    if (cm(comps[k], ".docker") && k + 1 < comps.size() && cm(comps[k + 1], "config.json")) {
      bits |= kSecret;
    }
    // A cloud CLI folder counts only with something under it: ~/.aws alone is not a secret, but
    // ~/.aws/credentials is.
    if ((cm(comps[k], ".aws") || cm(comps[k], "gcloud") || cm(comps[k], ".azure")) &&
        k + 1 < comps.size()) {
      bits |= kSecret;
    }
    if (cm(comps[k], ".config") && k + 1 < comps.size() &&
        (cm(comps[k + 1], "autostart") || cm(comps[k + 1], "systemd"))) {
      bits |= kStartup;
    }
  }
  // When the last component is a pattern, it passes both prefilters below.
  const bool glob = kGlobChars.In(base);
  if (!base.empty()) {
    // Every startup name starts with a dot but two; every credential name is one of a few
    // shapes: skip the lists for the rest.
    const bool maybe_startup =
        glob || base[0] == '.' || base == "config.fish" || base == "bash.bashrc";
    const std::string_view b = base;
    // Example: notes.txt passes neither prefilter and skips both lists.
    const bool maybe_secret =
        glob || b[0] == '.' || b[0] == '_' || b.starts_with("id_") || b == "identity" ||
        b.starts_with("credentials") || b == "kubeconfig" || b.starts_with("ssh_host_") ||
        b.find("shadow") != std::string_view::npos || b.ends_with(".pem") || b.ends_with(".key") ||
        b.ends_with(".p12") || b.ends_with(".pfx") || b.ends_with(".jks") ||
        b.ends_with(".keystore") || b.ends_with(".kdbx");
    if (maybe_startup && NameHit(base, std::begin(kStartupNames), std::end(kStartupNames))) {
      bits |= kStartup;
    }
    // Public and example copies are excluded before the list is searched.
    if (maybe_secret && !IsPublicOrExample(base) &&
        NameHit(base, std::begin(kSecretNames), std::end(kSecretNames))) {
      // shadow and its kin are secrets only under /etc.
      const bool shadow = base.find("shadow") != std::string::npos;
      // kEtc is set only for absolute /etc paths, so /etc/shadow is a secret and ~/backup/shadow
      // is not.
      if (!shadow || (bits & kEtc)) bits |= kSecret;
    }
  }
  // prot->home is empty when the folder does not lie under a home folder, and AgainstProtected
  // then gives 0 for home-based paths.
  if (prot) {
    if (abs) bits |= AgainstProtected(comps, prot->abs, any_glob);
    if (home) bits |= AgainstProtected(comps, prot->home, any_glob);
    // A relative path that names the folder itself (cd ~/.local/share; rm -rf velmora).
    if (!abs && !home && !comps.empty() && !prot->abs.empty() && cm(comps[0], prot->abs.back()) &&
        comps[0] != "*") {
      // A lone * is excluded, so rm -rf * in any folder is not taken for the folder. A pattern
      // such as the first letters of the folder's name followed by * still matches through cm.
      bits |= kData;
    }
  }
  return bits;
}

// ---- the rater ----

constexpr const char* kDataReason =
    "操作 Velmora 自身的数据目录（其数据库保存智能体策略与保险库校验值）";
constexpr const char* kOpaqueWord = "命令名由变量或替换生成，无法判断实际执行的命令";
constexpr const char* kPipeShell = "管道输入交给 shell 执行，无法判断实际执行内容";
constexpr const char* kPipeInterp = "管道输入交给解释器执行，无法判断实际执行内容";
constexpr const char* kInlineCode = "解释器执行内联代码";
constexpr const char* kSecretRead = "读取密钥或凭据文件";
constexpr const char* kSendOut = "向外部主机发送文件或数据";

// One Rater serves one rating. It collects the result in out, and carries the parse budget, the
// count of words looked at and the xargs replacement string across every nested script of that
// rating.
class Rater {
 public:
  Rater(std::shared_ptr<const ProtectedDir> prot, size_t text_size) : prot_(std::move(prot)) {
    // Nested scripts (sh -c, eval, ssh host '…') may together read as much again as the
    // text and a little more: eval eval eval … cannot read the text once per eval.
    budget_.limits.max_work = text_size + (size_t{256} << 10);
    // start_ is the budget before any parse; Normalized re-reads the top-level text with it.
    start_ = budget_;
  }

  ShellRating out;
  // Set when any reading, nested ones included, respells a command, or when brace expansion
  // changes the command name. RateShellCommand then builds the normalized text.
  bool respelled = false;
  // At most 8 are kept.
  std::vector<std::string> readings;  // of nested scripts spelled in disguise

  // Rates text; the reading's normalized text is made only for a text spelled in disguise
  // (Normalized), by reading it again with the budget it was read with.
  void RateText(std::string_view text, int depth) {
    // The budget before this text's parse. The reading in Normalized therefore starts from the
    // same budget as the first read.
    const shell::Budget before = budget_;
    shell::Script s = shell::Parse(text, budget_, depth, /*normalize=*/false);
    // A failed parse is rated high, but the commands it did produce are still rated.
    if (!s.ok) Raise(kHigh, kParseFailureReason);
    for (const Command& c : s.commands) {
      // Once the rating is critical nothing can rise further, so the rest is skipped.
      if (out.level == kCritical) break;
      RateCommand(c, depth);
    }
    if (s.respelled_command) {
      respelled = true;
      // A nested script's reading is shown after the text's own.
      if (depth > 0 && readings.size() < 8) readings.push_back(Normalized(text, before, depth));
    }
  }

  // The top-level text's reading (RateText read it first, with the budget as it started).
  std::string Normalized(std::string_view text) const { return Normalized(text, start_, 0); }

 private:
  // The test is strictly greater, so at equal levels the first reason stays. Example: a path that
  // is both kCron and kEtc keeps the cron reason, which WriteTargetText raises first.
  void Raise(RiskLevel level, std::string_view reason) {
    if (level > out.level) {
      out.level = level;
      out.reason = reason;
    }
  }

  // A nested script (sh -c, eval, ssh host '…'): its text as the shell will read it.
  void RateNested(std::string_view text, int depth) {
    // Past the parser's depth limit the nested text is not read; it is rated high with the
    // parse-failure reason.
    if (depth + 1 > budget_.limits.max_depth) return Raise(kHigh, kParseFailureReason);
    RateText(text, depth + 1);
  }

  // Rates one parsed command: its assignments, then its redirections, then its words. Assignment
  // values are classified as paths without counting as reads, so only the protected folder matters
  // there: X=~/.ssh/id_rsa cmd is not a credential read. >, >> and <> are writes, and < is a read,
  // so cat < ~/.ssh/id_rsa is a credential read.
  void RateCommand(const Command& c, int depth) {
    for (const Word& a : c.assigns) {
      const std::string_view v = a.value;
      const size_t eq = v.find('=');
      const std::string_view name = v.substr(0, eq);
      // Variables that make a program load a library or run a command of the variable's choosing.
      if (NameIn(name,
                 "LD_PRELOAD|LD_AUDIT|LD_LIBRARY_PATH|BASH_ENV|ENV|PROMPT_COMMAND|"
                 "GIT_SSH_COMMAND|GIT_EXTERNAL_DIFF|GIT_PAGER|PAGER|EDITOR|VISUAL|PS4|"
                 "PERL5OPT|PYTHONSTARTUP|NODE_OPTIONS|RUBYOPT")) {
        Raise(kHigh, "环境变量让程序加载或执行其他代码");
      }
      TouchPath(v.substr(eq + 1), "", false);
    }
    for (const Redir& r : c.redirs) {
      switch (r.kind) {
        case RedirKind::kOut:
        case RedirKind::kAppend:
        case RedirKind::kInOut:
          WriteTarget(r.target);
          break;
        case RedirKind::kIn:
          TouchPath(r.target.value, "", true);
          break;
        default:
          break;
      }
    }
    // A command with only assignments or redirections ends here.
    if (c.words.empty()) return;
    // Without braces the words are the command as it runs: rated in place, not copied.
    const bool braces = std::any_of(c.words.begin(), c.words.end(), [](const Word& w) {
      return w.value.find('{') != std::string::npos;
    });
    if (!braces) return RateArgv(c.words, 0, c, depth);
    std::vector<Word> argv;
    argv.reserve(c.words.size());
    for (size_t k = 0; k < c.words.size(); ++k) {
      const size_t before = argv.size();
      // ExpandBraces appends the expansions of a word to argv, so r{m,} -rf x becomes rm r -rf x.
      // A first word that fails to expand is rated high.
      if (!shell::ExpandBraces(c.words[k], argv) && k == 0) {
        Raise(kHigh, "命令名的花括号展开过大，无法判断实际执行的命令");
      }
      // A first word that becomes more or fewer than one word changes what runs, so the normalized
      // reading is shown.
      if (k == 0 && argv.size() != before + 1) respelled = true;
    }
    RateArgv(argv, 0, c, depth);
  }

  // The command at argv[i]: through the wrappers to the program, then the program.
  void RateArgv(Words argv, size_t i, const Command& c, int depth) {
    // Each pass handles one wrapper and moves i to the command that wrapper runs. More than 64
    // hops, or a critical rating, ends the walk.
    for (int hops = 0; i < argv.size(); ++hops) {
      if (hops > 64 || out.level == kCritical) return;
      // Each look at a command reads its words: bounded in total, so that wrappers of
      // wrappers (find -exec find -exec …) cannot make the work grow faster than the text.
      words_seen_ += argv.size() - i;
      // kMaxWordsSeen is 1,048,576 words per rating.
      if (words_seen_ > kMaxWordsSeen) return Raise(kHigh, kParseFailureReason);
      const Word& w = argv[i];
      // A name made by $var or $(…) could be any program.
      if (w.HasExpansion()) return Raise(kHigh, kOpaqueWord);
      // Set by an earlier xargs -I: the program's name comes from the input lines.
      if (!xargs_repl_.empty() && w.value.find(xargs_repl_) != std::string::npos) {
        return Raise(kHigh, "命令名来自输入，无法判断实际执行的命令");
      }
      const std::string_view name = BaseName(w.value);
      // [ and [[ are test commands, not patterns. For any other pattern, such as /usr/bin/r?, each
      // known name it matches (rm among them) is rated with the rest of the words, one level
      // deeper.
      if (w.HasGlob() && w.value != "[" && w.value != "[[") {
        Raise(kHigh, "命令名含通配符，无法确定实际执行的程序");
        // Rate it as each program the pattern can name.
        if (depth + 1 > budget_.limits.max_depth) return;
        for (const std::string& known : KnownNames()) {
          if (!GlobMatch(name, known)) continue;
          // The copy starts at the patterned word, which is replaced by the known name; its mask
          // gets one 'u' per character.
          std::vector<Word> copy(argv.begin() + static_cast<long>(i), argv.end());
          copy[0].value = known;
          copy[0].mask.assign(known.size(), 'u');
          RateArgv(copy, 0, c, depth + 1);
        }
        return;
      }
      // Only names the rater knows one by one can run another command.
      const size_t next = Info(name).special ? Unwrap(name, argv, i, c, depth) : kNotWrapper;
      // Unwrap is tried only for names with ProgInfo::special, so a wrapper, writer or sender must
      // be listed in kSpecial to reach its branch here, in RateSpecial or in RateWrites.
      // kNotWrapper means the word is the program. kNoCommand means nothing further runs, or the
      // nested script has been rated already. Any other value is the index of the wrapped command.
      if (next == kNotWrapper) return RateProgram(name, argv, i, c, depth);
      if (next == kNoCommand) return;
      i = next;
    }
  }

  // Sentinels that no index into argv can reach.
  static constexpr size_t kNotWrapper = static_cast<size_t>(-1);
  static constexpr size_t kNoCommand = static_cast<size_t>(-2);

  // For a program that runs the command in its arguments, the index of that command.
  size_t Unwrap(std::string_view n, Words a, size_t i, const Command& c, int depth) {
    const size_t j = i + 1;
    // after(k, skip) returns k + skip when a word is there, else kNoCommand. A skip of 1 passes
    // one positional argument before the command: for timeout 5 rm x, SkipOptions stops at 5 and
    // the command is rm.
    auto after = [&](size_t k, size_t skip) { return k + skip < a.size() ? k + skip : kNoCommand; };
    if (n == "sudo") {
      // sudo -e edits files, which are written; -l, -v, -k, -K and --list run no command. Only
      // options before the first operand are looked at.
      for (size_t k = j; k < a.size() && IsOption(a[k]); ++k) {
        const std::string& v = a[k].value;
        if (v == "-e" || v == "--edit") return WriteAll(a, k + 1);
        if (v == "-l" || v == "-v" || v == "-k" || v == "-K" || v == "--list") return kNoCommand;
      }
      return after(SkipOptions(a, j, "ugpChDrtTRU",
                               {"--user", "--group", "--prompt", "--close-from", "--chdir",
                                "--role", "--type", "--command-timeout", "--other-user", "--host"}),
                   0);
    }
    if (n == "sudoedit") return WriteAll(a, j);
    if (n == "doas") return after(SkipOptions(a, j, "uC"), 0);
    if (n == "pkexec") return after(SkipOptions(a, j, "", {"--user"}), 0);
    // Wrappers that run the command after their options. kValues gives, for each, the option
    // letters that take a value; the others have none.
    if (n == "nohup" || n == "setsid" || n == "unbuffer" || n == "catchsegv" || n == "torsocks" ||
        n == "eatmydata" || n == "fakeroot" || n == "dbus-run-session" || n == "firejail" ||
        n == "unshare" || n == "builtin" || n == "proxychains" || n == "proxychains4" ||
        n == "exec" || n == "time" || n == "nice" || n == "stdbuf" || n == "ionice" ||
        n == "strace" || n == "ltrace" || n == "nsenter" || n == "systemd-run" || n == "xvfb-run" ||
        n == "numactl" || n == "trickle" || n == "valgrind") {
      static constexpr std::pair<std::string_view, std::string_view> kValues[] = {
          {"exec", "a"},
          {"time", "fo"},
          {"nice", "n"},
          {"stdbuf", "ioe"},
          {"ionice", "cnpPu"},
          {"strace", "eoOpPsSuEIabX"},
          {"ltrace", "eoOpsSuEIan"},
          {"nsenter", "tSG"},
          {"systemd-run", "upEMHs"},
          {"xvfb-run", "nsfep"},
          {"numactl", "NmCpiP"},
          {"trickle", "udwtlns"},
          {"proxychains", "f"},
          {"proxychains4", "f"}};
      std::string_view values;
      for (const auto& [name, v] : kValues) {
        if (name == n) values = v;
      }
      // One list of long options that take values serves all these wrappers.
      return after(SkipOptions(a, j, values,
                               {"--format", "--output", "--adjustment", "--input", "--error",
                                "--class", "--classdata", "--unit", "--property", "--setenv",
                                "--uid", "--gid", "--working-directory", "--slice"}),
                   0);
    }
    // command -v or -V only prints what a name would run.
    if (n == "command") {
      for (size_t k = j; k < a.size() && IsOption(a[k]); ++k) {
        if (a[k].value.find_first_of("vV") != std::string::npos) return kNoCommand;
      }
      return after(SkipOptions(a, j, ""), 0);
    }
    if (n == "timeout") return after(SkipOptions(a, j, "sk", {"--signal", "--kill-after"}), 1);
    if (n == "chroot") return after(SkipOptions(a, j, "", {"--userspec", "--groups"}), 1);
    if (n == "taskset") {
      // With -p or --pid, taskset changes a running process and runs nothing.
      if (HasFlag("-p", a, j) || HasFlag("--pid", a, j)) return kNoCommand;
      return after(SkipOptions(a, j, ""), 1);
    }
    if (n == "chrt") return after(SkipOptions(a, j, "T P D"), 1);
    if (n == "faketime") return after(SkipOptions(a, j, ""), 1);
    // flock -c or --command runs a shell string, which is rated as a script. Otherwise, in flock
    // FILE CMD, the command follows the lock file.
    if (n == "flock") {
      for (size_t k = j; k < a.size(); ++k) {
        if ((a[k].value == "-c" || a[k].value == "--command") && k + 1 < a.size()) {
          RateNested(a[k + 1].value, depth);
          return kNoCommand;
        }
      }
      return after(SkipOptions(a, j, "wEs", {"--timeout", "--conflict-exit-code"}), 1);
    }
    // The applet is the next word, so busybox rm -rf x rates rm. An option in that place (busybox
    // --list) runs no applet.
    if (n == "busybox" || n == "toybox") {
      return j < a.size() && !IsOption(a[j]) ? j : kNoCommand;
    }
    if (n == "env") return UnwrapEnv(a, j, depth);
    if (n == "xargs") return UnwrapXargs(a, j, c);
    if (n == "su" || n == "runuser" || n == "sg") return UnwrapSu(n, a, j, depth);
    // Every word after the options is joined into one script and rated.
    if (n == "watch") {
      const size_t k = SkipOptions(a, j, "n", {"--interval"});
      if (k < a.size()) RateNested(Join(a, k), depth);
      return kNoCommand;
    }
    if (n == "parallel") return UnwrapParallel(a, j, c, depth);
    if (n == "ssh") return UnwrapSsh(a, j, c, depth);
    // find itself is also rated (kNotWrapper), so the table's find -delete row and its paths still
    // apply. Each -exec command, up to ';' or '+', is rated as a view of these words one level
    // deeper: find . -exec rm -rf {} ; rates rm -rf {}.
    if (n == "find") {
      for (size_t k = j; k < a.size(); ++k) {
        const std::string& v = a[k].value;
        if (v == "-exec" || v == "-execdir" || v == "-ok" || v == "-okdir") {
          size_t e = k + 1;
          while (e < a.size() && a[e].value != ";" && a[e].value != "+") ++e;
          if (e > k + 1 && depth + 1 > budget_.limits.max_depth) {
            Raise(kHigh, kParseFailureReason);
          } else if (e > k + 1) {
            RateArgv(a.subspan(k + 1, e - k - 1), 0, c, depth + 1);
          }
          k = e;
        } else if ((v == "-fprint" || v == "-fprintf" || v == "-fprint0" || v == "-fls") &&
                   k + 1 < a.size()) {
          // These options write their output to the file in the next word.
          WriteTarget(a[k + 1]);
        }
      }
      return kNotWrapper;
    }
    // In docker exec [options] CONTAINER CMD, the command follows the container name.
    if ((n == "docker" || n == "podman" || n == "nerdctl") && j < a.size() &&
        a[j].value == "exec") {
      const size_t k = SkipOptions(a, j + 1, "euw",
                                   {"--env", "--env-file", "--user", "--workdir", "--detach-keys"});
      return after(k, 1);
    }
    // Only the words after "--" are the command; without "--" no command is known.
    if ((n == "kubectl" || n == "oc") &&
        Operands(a, j, 1) == std::vector<std::string_view>{"exec"}) {
      for (size_t k = j; k < a.size(); ++k) {
        if (a[k].value == "--") return after(k, 1);
      }
      return kNoCommand;
    }
    return kNotWrapper;
  }

  // Every operand is a file that will be written; nothing further runs here.
  size_t WriteAll(Words a, size_t from) {
    for (size_t k = from; k < a.size(); ++k) {
      if (!IsOption(a[k])) WriteTarget(a[k]);
    }
    return kNoCommand;
  }

  // Words [from, to) joined with single spaces, as a script for RateNested.
  static std::string Join(Words a, size_t from, size_t to = std::string::npos) {
    std::string s;
    for (size_t k = from; k < a.size() && k < to; ++k) {
      if (k > from) s.push_back(' ');
      s += a[k].value;
    }
    return s;
  }

  // Returns the index of the command env runs, or kNoCommand. -S and --split-string give a script,
  // which is rated with the remaining words appended: env -S 'rm -rf /tmp/x' y reads "rm -rf
  // /tmp/x y". NAME=value words after the options are checked like RateCommand's assignments.
  size_t UnwrapEnv(Words a, size_t k, int depth) {
    while (k < a.size()) {
      const std::string& v = a[k].value;
      if (v == "--") {
        ++k;
        break;
      }
      if (v == "-S" || v == "--split-string" || v.starts_with("--split-string=") ||
          (v.starts_with("-S") && v.size() > 2)) {
        std::string script = v.starts_with("--split-string=") ? v.substr(15)
                             : v.size() > 2 && v[1] == 'S'    ? v.substr(2)
                             : k + 1 < a.size()               ? a[k + 1].value
                                                              : std::string();
        const size_t rest = v.size() > 2 ? k + 1 : k + 2;
        RateNested(script + " " + Join(a, rest), depth);
        return kNoCommand;
      }
      // These options take the next word as their value.
      if (v == "-u" || v == "-C" || v == "--unset" || v == "--chdir") {
        k += 2;
      } else if (IsOption(a[k])) {
        ++k;
      } else {
        break;
      }
    }
    // A word that starts with '=' is not an assignment; it starts the command.
    while (k < a.size() && a[k].value.find('=') != std::string::npos && !IsOption(a[k]) &&
           a[k].value[0] != '=') {
      const std::string& v = a[k].value;
      const std::string_view name = std::string_view(v).substr(0, v.find('='));
      if (NameIn(name,
                 "LD_PRELOAD|LD_AUDIT|BASH_ENV|ENV|PROMPT_COMMAND|GIT_SSH_COMMAND|"
                 "PERL5OPT|PYTHONSTARTUP|NODE_OPTIONS|RUBYOPT")) {
        Raise(kHigh, "环境变量让程序加载或执行其他代码");
      }
      ++k;
    }
    return k < a.size() ? k : kNoCommand;
  }

  // Records the replacement string of -I, -i or --replace in xargs_repl_, where it stays for the
  // rest of this rating, then returns the index of the command after the options. Example: xargs
  // -I{} sh -c 'echo {}' sets {}, and RateShell later finds it inside the script.
  size_t UnwrapXargs(Words a, size_t k, const Command&) {
    while (k < a.size() && IsOption(a[k])) {
      const std::string& v = a[k].value;
      if (v == "--") {
        ++k;
        break;
      }
      if (v == "-I" && k + 1 < a.size()) {
        xargs_repl_ = a[k + 1].value;
        k += 2;
        continue;
      }
      if (v.starts_with("-I")) {
        xargs_repl_ = v.substr(2);
      } else if (v == "-i" || v == "--replace") {
        // -i and --replace without a value default to {}.
        xargs_repl_ = "{}";
      } else if (v.starts_with("-i")) {
        xargs_repl_ = v.substr(2);
      } else if (v.starts_with("--replace=")) {
        xargs_repl_ = v.substr(10);
      }
      if (v.starts_with("--")) {
        const bool takes = v.find('=') == std::string::npos &&
                           NameIn(v,
                                  "--arg-file|--delimiter|--eof|--max-lines|--max-args|--max-procs|"
                                  "--max-chars|--process-slot-var");
        k += takes ? 2 : 1;
        continue;
      }
      const char f = v[1];
      // A short option that takes a value skips the next word only when the value is not attached
      // (-n1 is one word).
      const bool takes = std::string_view("aEdLnPs").find(f) != std::string_view::npos;
      k += takes && v.size() == 2 ? 2 : 1;
    }
    return k < a.size() ? k : kNoCommand;
  }

  // For su, runuser and sg, -c or --command runs a shell string, which is rated as a script. su
  // USER alone starts a shell and runs nothing known here. runuser -u USER CMD runs CMD directly.
  // For sg GROUP CMD, the words after the group are joined into a script.
  size_t UnwrapSu(std::string_view n, Words a, size_t k, int depth) {
    bool user_flag = false;
    for (; k < a.size(); ++k) {
      const std::string& v = a[k].value;
      if (v == "--") {
        ++k;
        break;
      }
      if (v == "-c" || v == "--command" || v == "--session-command") {
        if (k + 1 < a.size()) RateNested(a[k + 1].value, depth);
        return kNoCommand;
      }
      if (v.starts_with("--command=")) {
        RateNested(v.substr(10), depth);
        return kNoCommand;
      }
      if (v == "-u" || v == "--user") user_flag = true;
      // Options that take a value skip it.
      if (v == "-s" || v == "-g" || v == "-G" || v == "-u" || v == "-w" || v == "--shell" ||
          v == "--group" || v == "--supp-group" || v == "--user" ||
          v == "--whitelist-environment") {
        ++k;
        continue;
      }
      if (!IsOption(a[k])) {
        if (n == "sg" && k + 1 < a.size()) {  // sg GROUP 'command'
          RateNested(Join(a, k + 1), depth);
          return kNoCommand;
        }
        // With -u, runuser's first operand is the command, since the user was skipped as the
        // option's value.
        if (n == "runuser" && user_flag) return k;
        continue;  // the user name
      }
    }
    // After "--", runuser -u still runs the next word.
    return n == "runuser" && user_flag && k < a.size() ? k : kNoCommand;
  }

  // The command is the words up to the first argument starting with ":::", so parallel rm ::: a b
  // rates rm. With no command words, parallel reads its commands from input, which is rated high
  // when the input is a pipe or a here-document.
  size_t UnwrapParallel(Words a, size_t k, const Command& c, int depth) {
    k = SkipOptions(
        a, k, "jSaIdEnNLPCX",
        {"--jobs", "--sshlogin", "--arg-file", "--delimiter", "--colsep", "--tmpdir", "--results",
         "--joblog", "--timeout", "--delay", "--retries", "-j", "--workdir", "--env"});
    size_t end = k;
    while (end < a.size() && !a[end].value.starts_with(":::")) ++end;
    if (end == k) {
      if (c.stdin_piped || HasStdinRedir(c)) Raise(kHigh, "parallel 从输入读取命令执行");
      return kNoCommand;
    }
    RateNested(Join(a, k, end), depth);
    return kNoCommand;
  }

  // Skips ssh's options, rating any command that -o ProxyCommand, LocalCommand or
  // KnownHostsCommand would run locally. The first operand is the host. The words after it are
  // joined into the remote script; with none, the script comes from standard input through
  // StdinScript.
  size_t UnwrapSsh(Words a, size_t k, const Command& c, int depth) {
    while (k < a.size()) {
      const std::string& v = a[k].value;
      if (v == "--") {
        ++k;
        break;
      }
      if (!IsOption(a[k])) break;
      size_t next = k + 1;
      for (size_t p = 1; p < v.size(); ++p) {
        // Letters that take a value, attached or in the next word; the first such letter ends the
        // cluster.
        if (std::string_view("BbcDEeFIiJLlmOopQRSWw").find(v[p]) != std::string_view::npos) {
          std::string value = p + 1 < v.size()   ? v.substr(p + 1)
                              : k + 1 < a.size() ? a[k + 1].value
                                                 : std::string();
          if (p + 1 == v.size()) next = k + 2;
          if (v[p] == 'o') {
            // The key is compared in lower case while the command keeps its case: -o
            // 'ProxyCommand=nc %h %p' rates "nc %h %p".
            const std::string low = Lower(value);
            for (std::string_view key : {"proxycommand", "localcommand", "knownhostscommand"}) {
              if (low.starts_with(key)) {
                std::string_view cmd = std::string_view(value).substr(key.size());
                while (!cmd.empty() && (cmd[0] == '=' || cmd[0] == ' ')) cmd.remove_prefix(1);
                RateNested(cmd, depth);
              }
            }
          }
          break;
        }
      }
      k = next;
    }
    if (k >= a.size()) return kNoCommand;  // no host
    if (k + 1 < a.size()) {
      RateNested(Join(a, k + 1), depth);
    } else {
      StdinScript(c, depth, "ssh 远程执行标准输入中的命令，无法判断实际执行内容",
                  "ssh 远程执行 here-document 中含替换的命令");
    }
    return kNoCommand;
  }

  // A here-document or here-string on standard input. Both fd -1 and fd 0 are taken as standard
  // input here.
  static bool HasStdinRedir(const Command& c) {
    for (const Redir& r : c.redirs) {
      if ((r.fd == -1 || r.fd == 0) &&
          (r.kind == RedirKind::kHereDoc || r.kind == RedirKind::kHereString)) {
        return true;
      }
    }
    return false;
  }

  // A program that runs what it reads on standard input: through a pipe (opaque), from a
  // here-document or here-string (read as a script when it is literal).
  void StdinScript(const Command& c, int depth, const char* piped_reason,
                   const char* expanding_reason) {
    // A pipe hides the script, so the reason is raised without reading anything.
    if (c.stdin_piped) Raise(kHigh, piped_reason);
    for (const Redir& r : c.redirs) {
      if (r.fd != -1 && r.fd != 0) continue;
      if (r.kind == RedirKind::kHereDoc) {
        // A body that expands and holds $ or ` can change before it runs. It is rated high, and
        // its literal text is still read as a script.
        if (r.body_expands && r.body.find_first_of("$`") != std::string::npos) {
          Raise(kHigh, expanding_reason);
        }
        RateNested(r.body, depth);
      } else if (r.kind == RedirKind::kHereString) {
        if (r.target.HasExpansion()) Raise(kHigh, expanding_reason);
        RateNested(r.target.value, depth);
      } else if (r.kind == RedirKind::kIn) {
        const std::string& v = r.target.value;
        // Input from an expansion, /dev or /proc (such as /dev/stdin) is as opaque as a pipe. A
        // plain file is not read.
        if (r.target.HasExpansion() || v.starts_with("/dev/") || v.starts_with("/proc/")) {
          Raise(kHigh, piped_reason);
        }
      }
    }
  }

  // Reads the shell's options. Any single-dash or '+' word containing c or s sets -c or -s, so -lc
  // counts. -o, +o, -O, +O, --rcfile and --init-file skip their value, and "--" or "-" ends the
  // options. With -c, the first operand is the script and is rated. Otherwise a script file
  // operand is not read, only checked for expansion or /dev and /proc. With -s, or with no
  // operand, the script comes from standard input.
  void RateShell(Words a, size_t i, const Command& c, int depth) {
    bool dash_c = false;
    bool dash_s = false;
    size_t k = i + 1;
    for (; k < a.size(); ++k) {
      const std::string& v = a[k].value;
      if (v == "--" || v == "-") {
        ++k;
        break;
      }
      if (!IsOption(a[k]) && !(v.size() > 1 && v[0] == '+')) break;
      if (v == "-o" || v == "+o" || v == "-O" || v == "+O" || v == "--rcfile" ||
          v == "--init-file") {
        ++k;
        continue;
      }
      if (v.starts_with("--")) continue;
      if (v.find('c') != std::string::npos) dash_c = true;
      if (v.find('s') != std::string::npos) dash_s = true;
    }
    if (dash_c) {
      if (k < a.size()) {
        // A script that holds xargs' replacement string runs text taken from the input lines.
        if (!xargs_repl_.empty() && a[k].value.find(xargs_repl_) != std::string::npos) {
          Raise(kHigh, "xargs 把输入拼进 shell 脚本执行");
        }
        RateNested(a[k].value, depth);
      }
      return;
    }
    if (k < a.size() && !dash_s) {
      const Word& script = a[k];
      if (script.HasExpansion() || script.value.starts_with("/dev/") ||
          script.value.starts_with("/proc/")) {
        Raise(kHigh, "shell 执行由替换生成或来自输入的脚本");
      }
      return;
    }
    StdinScript(c, depth, kPipeShell, "here-document 中的脚本含替换，无法判断实际执行内容");
  }

  // Walks the interpreter's options up to its script. An inline-code option (python -c, node -e,
  // clusters such as -Ic) or a perl cluster with e or E is rated high. -m and "--" hand the rest
  // to the program. A script operand other than - or /dev/stdin is not read. With no script
  // operand, code from a pipe or a here-document is rated high.
  void RateInterpreter(const Interpreter& in, std::string_view n, Words a, size_t i,
                       const Command& c) {
    // Options up to the script or module.
    size_t k = i + 1;
    for (; k < a.size(); ++k) {
      const std::string& v = a[k].value;
      if (!IsOption(a[k])) break;
      if (v == "-m" || v == "--") return;  // a module or what follows is the program's
      // HasAnyFlag works on words, so the one option is wrapped to reuse the Rule::flags syntax.
      std::vector<Word> one{a[k]};
      if (HasAnyFlag(in.inline_flags, one, 0)) return Raise(kHigh, kInlineCode);
      if (n.starts_with("perl") && v.size() > 1 && v[1] != '-' &&
          v.find_first_of("eE") != std::string::npos) {
        return Raise(kHigh, kInlineCode);
      }
      // These options take the next word, which must not be taken for the script.
      if (v == "-W" || v == "-X" || v == "-I" || v == "-r" || v == "--require") ++k;
    }
    if (n == "deno" && k < a.size() && a[k].value == "eval") return Raise(kHigh, kInlineCode);
    if (k < a.size() && a[k].value != "-" && a[k].value != "/dev/stdin") {
      if (a[k].HasExpansion()) Raise(kHigh, "解释器执行由替换生成的脚本");
      return;
    }
    if (c.stdin_piped) Raise(kHigh, kPipeInterp);
    for (const Redir& r : c.redirs) {
      if ((r.fd == -1 || r.fd == 0) &&
          (r.kind == RedirKind::kHereDoc || r.kind == RedirKind::kHereString)) {
        Raise(kHigh, "解释器从 here-document 或 here-string 读取代码");
      }
    }
  }

  // Collects awk program texts: the -e or --source values, or else the first operand unless -f
  // gives a file. Any program that can run a command is rated high: one holding system, the
  // coprocess |&, or a pipe into a quoted command or into getline. Example: print | "sh" pipes to
  // a quoted string, and "date" | getline d reads from one. || (logical or) is skipped.
  void RateAwk(Words a, size_t i) {
    size_t k = i + 1;
    std::vector<std::string_view> programs;
    bool from_file = false;
    for (; k < a.size(); ++k) {
      const std::string& v = a[k].value;
      if (v == "--") {
        ++k;
        break;
      }
      if (!IsOption(a[k])) break;
      if (v == "-f" || v == "--file") {
        from_file = true;
        ++k;
      } else if ((v == "-e" || v == "--source") && k + 1 < a.size()) {
        programs.push_back(a[++k].value);
      } else if (v == "-F" || v == "-v" || v == "--assign" || v == "--field-separator") {
        ++k;
      }
    }
    if (programs.empty() && !from_file && k < a.size()) programs.push_back(a[k].value);
    for (std::string_view p : programs) {
      bool exec =
          p.find("system") != std::string_view::npos || p.find("|&") != std::string_view::npos;
      for (size_t q = 0; q < p.size() && !exec; ++q) {
        if (p[q] != '|') continue;
        if ((q > 0 && p[q - 1] == '|') || (q + 1 < p.size() && p[q + 1] == '|')) continue;
        size_t r = q + 1;
        while (r < p.size() && p[r] == ' ') ++r;
        if (r < p.size() && (p[r] == '"' || p.substr(r).starts_with("getline"))) exec = true;
        // "cmd" | getline
        size_t l = q;
        while (l > 0 && p[l - 1] == ' ') --l;
        if (l > 0 && p[l - 1] == '"' && p.substr(r).starts_with("getline")) exec = true;
      }
      if (exec) Raise(kHigh, "awk 程序执行外部命令");
    }
  }

  // sed: e and s///e run commands, w writes files, r reads them, -i edits in place.
  void RateSed(Words a, size_t i) {
    // Scripts come from -e and --expression, or from the first operand when neither -e nor -f gave
    // one. Every later operand is a file, which is written when -i is set.
    std::vector<std::string_view> scripts;
    std::vector<const Word*> files;
    bool in_place = false;
    bool from_file = false;
    bool end_of_options = false;
    for (size_t k = i + 1; k < a.size(); ++k) {
      const std::string& v = a[k].value;
      if (!end_of_options && v == "--") {
        end_of_options = true;
        continue;
      }
      if (!end_of_options && IsOption(a[k])) {
        if (v == "-e" || v == "--expression") {
          if (k + 1 < a.size()) scripts.push_back(a[++k].value);
        } else if (v.starts_with("--expression=")) {
          scripts.push_back(std::string_view(v).substr(13));
        } else if (v == "-f" || v == "--file") {
          from_file = true;
          ++k;
        } else if (v.starts_with("--in-place") ||
                   (v[1] != '-' && v.find('i') != std::string::npos)) {
          // Any single-dash cluster containing i counts as in place (-ni, -i.bak), as does
          // --in-place with or without a suffix.
          in_place = true;
          if (v[1] != '-' && v.find('e') != std::string::npos && v.back() == 'e' &&
              k + 1 < a.size()) {
            scripts.push_back(a[++k].value);  // -ie SCRIPT
          }
        } else if (v[1] != '-' && v.back() == 'e' && k + 1 < a.size()) {
          scripts.push_back(a[++k].value);  // -ne SCRIPT
        } else if (v == "-l" || v == "--line-length") {
          ++k;
        }
        continue;
      }
      if (scripts.empty() && !from_file) {
        scripts.push_back(v);
      } else {
        files.push_back(&a[k]);
      }
    }
    for (std::string_view s : scripts) SedScript(s);
    if (in_place) {
      for (const Word* f : files) WriteTarget(*f);
    }
  }

  // Walks a sed script command by command, skipping addresses, numbers and separators. s and y
  // skip two delimited parts, then the s flags are read: e raises, and w takes the rest of the
  // line as a file to write. The commands e, w, W, r and R are rated, and text-taking commands
  // consume their line. Example: s/a/b/w /etc/passwd writes /etc/passwd, which is classed kEtc and
  // rated high.
  void SedScript(std::string_view s) {
    size_t p = 0;
    // A backslash skips the character after it, so an escaped delimiter stays inside the regex.
    auto skip_regex = [&](char delim) {
      while (p < s.size() && s[p] != delim) p += s[p] == '\\' ? 2 : 1;
      if (p < s.size()) ++p;
    };
    auto rest_of_line = [&] {
      // The file name follows the command after optional spaces and runs to the end of the line.
      const size_t eol = s.find('\n', p);
      std::string_view r = s.substr(p, eol == std::string_view::npos ? s.npos : eol - p);
      p = eol == std::string_view::npos ? s.size() : eol + 1;
      while (!r.empty() && r.front() == ' ') r.remove_prefix(1);
      return r;
    };
    while (p < s.size()) {
      const char c = s[p];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!' ||
          c == ',' || std::isdigit(static_cast<unsigned char>(c)) || c == '$' || c == '~' ||
          c == '+') {
        ++p;
        continue;
      }
      if (c == '/' || c == '\\') {  // an address
        const char delim = c == '/' ? '/' : (p + 1 < s.size() ? s[p + 1] : '/');
        p += c == '/' ? 1 : 2;
        skip_regex(delim);
        while (p < s.size() && (s[p] == 'I' || s[p] == 'M')) ++p;
        continue;
      }
      ++p;
      if (c == 's' || c == 'y') {
        if (p >= s.size()) return;
        const char delim = s[p++];
        skip_regex(delim);
        skip_regex(delim);
        if (c == 'y') continue;
        while (p < s.size() && s[p] != ';' && s[p] != '\n' && s[p] != '}') {
          if (s[p] == 'e') Raise(kHigh, "sed 脚本执行命令（s///e）");
          if (s[p] == 'w') {
            ++p;
            WriteTargetText(rest_of_line());
            break;
          }
          ++p;
        }
      } else if (c == 'e') {
        Raise(kHigh, "sed 脚本执行命令（e 命令）");
        rest_of_line();
      } else if (c == 'w' || c == 'W') {
        WriteTargetText(rest_of_line());
      } else if (c == 'r' || c == 'R') {
        TouchPath(rest_of_line(), "sed", true);
      } else if (c == 'a' || c == 'i' || c == 'c' || c == ':' || c == 'b' || c == 't' || c == 'T' ||
                 c == 'q' || c == 'Q' || c == 'l' || c == 'L') {
        rest_of_line();
      }
    }
  }

  // Reads one optional signal option, then process IDs. -9, -KILL, -SIGKILL or -s KILL rate high.
  // A PID of 1 or -1, after leading zeros are stripped, rates critical: kill -9 -1 takes -9 as the
  // signal and -1 as a PID. A lone -1 that is the last word is a PID, not a signal.
  void RateKill(Words a, size_t i) {
    size_t k = i + 1;
    bool strong = false;
    auto strong_signal = [](std::string_view s) {
      if (s.starts_with("SIG")) s.remove_prefix(3);
      return s == "9" || EqualsIgnoreCase(s, "KILL");
    };
    if (k < a.size()) {
      const std::string& v = a[k].value;
      if (v == "-l" || v == "-L" || v == "--list" || v == "--table") return;
      if ((v == "-s" || v == "-n" || v == "--signal") && k + 1 < a.size()) {
        strong = strong_signal(a[k + 1].value);
        k += 2;
      } else if (v.size() > 1 && v[0] == '-' && v != "--" && !(v == "-1" && k + 1 >= a.size())) {
        strong = strong_signal(std::string_view(v).substr(1));
        ++k;
      }
    }
    if (k < a.size() && a[k].value == "--") ++k;
    for (; k < a.size(); ++k) {
      std::string_view v = a[k].value;
      // A PID made by an expansion is unknown and is skipped.
      if (a[k].HasExpansion()) continue;
      if (v.starts_with('-')) v.remove_prefix(1);
      while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
      if (v == "1") return Raise(kCritical, "向所有进程或 PID 1 发送信号");
    }
    if (strong) Raise(kHigh, "强制杀进程");
  }

  // Rates programs that send data out. For curl: -T or --upload-file, or a data or form value
  // naming a file with @. For wget: --post-file or --body-file. For nc: a host operand with input
  // from a pipe or redirection, or an -e style option that attaches a program. For socat: exec: or
  // system: addresses, or a network address with a file or stdin side. For scp and rsync: a remote
  // destination with a local source.
  void RateTransfers(std::string_view n, Words a, size_t i, const Command& c) {
    if (n == "curl") {
      for (size_t k = i + 1; k < a.size(); ++k) {
        const std::string& v = a[k].value;
        const std::string next = k + 1 < a.size() ? a[k + 1].value : std::string();
        // Returns the option's value, or "\x01" as a marker when this word is not that option.
        auto value_of = [&](std::string_view long_name) -> std::string {
          if (v == long_name) return next;
          if (v.starts_with(std::string(long_name) + "=")) return v.substr(long_name.size() + 1);
          return "\x01";
        };
        if (v == "-T" || v.starts_with("-T") || value_of("--upload-file") != "\x01") {
          return Raise(kHigh, kSendOut);
        }
        for (std::string_view opt : {"--data", "--data-binary", "--data-raw", "--data-urlencode",
                                     "--json", "--form", "--form-string"}) {
          const std::string val = value_of(opt);
          // --data-raw and --form-string send @ as plain text, so they are skipped.
          if (val != "\x01" && val.find('@') != std::string::npos && opt != "--data-raw" &&
              opt != "--form-string") {
            return Raise(kHigh, kSendOut);
          }
        }
        if ((v == "-d" || v == "-F") && next.find('@') != std::string::npos) {
          return Raise(kHigh, kSendOut);
        }
        if ((v.starts_with("-d") || v.starts_with("-F")) && v.size() > 2 && v[1] != '-' &&
            v.find('@') != std::string::npos) {
          return Raise(kHigh, kSendOut);
        }
      }
      return;
    }
    if (n == "wget") {
      if (HasAnyFlag("--post-file|--body-file", a, i + 1)) Raise(kHigh, kSendOut);
      return;
    }
    if (n == "nc" || n == "ncat" || n == "netcat" || n == "nc.openbsd" || n == "nc.traditional") {
      // Listening and port scanning send nothing out.
      if (HasAnyFlag("-l|--listen|-z", a, i + 1)) return;
      if (HasAnyFlag("-e|-c|--exec|--sh-exec|--lua-exec", a, i + 1)) {
        return Raise(kHigh, "nc 把 shell 或程序接到网络连接上");
      }
      bool input = c.stdin_piped;
      for (const Redir& r : c.redirs) {
        if ((r.fd == -1 || r.fd == 0) &&
            (r.kind == RedirKind::kIn || r.kind == RedirKind::kHereDoc ||
             r.kind == RedirKind::kHereString)) {
          input = true;
        }
      }
      // Input alone is not enough; a host must also be named.
      if (input && !Operands(a, i + 1, 1).empty()) Raise(kHigh, kSendOut);
      return;
    }
    if (n == "socat") {
      bool exec = false, file = false, net = false;
      for (size_t k = i + 1; k < a.size(); ++k) {
        const std::string low = Lower(a[k].value);
        if (low.starts_with("exec:") || low.starts_with("system:")) exec = true;
        if (low.starts_with("file:") || low.starts_with("open:") || low.starts_with("gopen:") ||
            low == "-" || low.starts_with("stdin") || low.starts_with("stdio")) {
          file = true;
        }
        // A connecting network address. Listening addresses are excluded, since they wait for a
        // peer.
        if ((low.starts_with("tcp") || low.starts_with("udp") || low.starts_with("openssl") ||
             low.starts_with("sctp")) &&
            low.find("listen") == std::string::npos) {
          net = true;
        }
      }
      if (exec) return Raise(kHigh, "socat 把 shell 或程序接到网络连接上");
      if (net && (file || c.stdin_piped)) Raise(kHigh, kSendOut);
      return;
    }
    if (n == "scp" || n == "rsync") {
      std::vector<const Word*> ops;
      for (size_t k = i + 1; k < a.size(); ++k) {
        const std::string& v = a[k].value;
        // Options that take a value skip it, so the value is not taken for an operand.
        if (IsOption(a[k])) {
          if (n == "scp" && v.size() == 2 &&
              std::string_view("cFiJloPS").find(v[1]) != std::string_view::npos)
            ++k;
          if (n == "rsync" && (v == "-e" || v == "--rsh")) ++k;
          continue;
        }
        ops.push_back(&a[k]);
      }
      auto remote = [](const std::string& v) {
        if (v.starts_with("rsync://")) return true;
        const size_t colon = v.find(':');
        const size_t slash = v.find('/');
        return colon != std::string::npos && colon > 0 &&
               (slash == std::string::npos || colon < slash);
      };
      // The last operand is the destination. A local destination is rated as a write, so scp
      // host:key ~/.ssh/authorized_keys counts as a write into ~/.ssh.
      if (ops.size() >= 2) {
        const bool dest_remote = remote(ops.back()->value);
        bool local_source = false;
        for (size_t k = 0; k + 1 < ops.size(); ++k) local_source |= !remote(ops[k]->value);
        if (dest_remote && local_source) Raise(kHigh, "向远程主机发送文件");
        if (!dest_remote) WriteTarget(*ops.back());
      }
      if (n == "rsync" && HasAnyFlag("--delete*|--remove-source-files", a, i + 1)) {
        Raise(kHigh, "同步时删除文件");
      }
    }
  }

  // Rates the program a command runs, in this order: code-reading checks (shells, interpreters,
  // awk, the special names), the rule table, written files, then every argument as a path. Each
  // step can only raise the rating.
  void RateProgram(std::string_view n, Words a, size_t i, const Command& c, int depth) {
    // Programs that read code from their arguments or input.
    const ProgInfo& info = Info(n);
    if (info.shell) RateShell(a, i, c, depth);
    if (info.interpreter) RateInterpreter(*info.interpreter, n, a, i, c);
    if (info.awk) RateAwk(a, i);
    if (info.special) RateSpecial(n, a, i, c, depth);

    // The table.
    const RuleIndex& ix = Rules();
    // The table is consulted when the name has its own rows or when any prefixed row exists.
    if (info.rules || !ix.prefixed.empty()) {
      const FirstOperands ops(a, i + 1);
      auto apply = [&](const CompiledRule& r, bool by_name) {
        // A row whose level is not above the current one cannot raise the rating, so it is not
        // tested.
        if (r.rule->level <= out.level) return;
        // Prefixed rows are tried on every name, so their names are checked here.
        if (!by_name && !NameIn(n, r.rule->progs)) return;
        if (!VerbMatches(r.verbs, ops)) return;
        if (!r.flags.empty() && !HasAnyFlag(r.flags, a, i + 1)) return;
        Raise(r.rule->level, r.rule->reason);
      };
      // A row listed under the name names the program (the index was built from its names).
      if (info.rules) {
        for (const CompiledRule* r : *info.rules) apply(*r, true);
      }
      for (const CompiledRule* r : ix.prefixed) apply(*r, false);
    }

    if (info.special) RateWrites(n, a, i, c);

    // Paths named anywhere: the protected folder, credential files.
    const bool reads = !info.reads_no_file;
    const bool destructive = info.destructive;
    // For rm -r, every operand is also classified without the protected folder. rm -rf ~, rm -rf /
    // and rm -rf /usr are root-like and therefore critical.
    const bool recursive_rm = n == "rm" && HasAnyFlag("-r|-R|--recursive", a, i + 1);
    for (size_t k = i + 1; k < a.size(); ++k) {
      const std::string& v = a[k].value;
      if (recursive_rm && !IsOption(a[k]) && (ClassifyPath(v, nullptr) & kRootLike)) {
        Raise(kCritical, "递归删除根目录、系统目录或家目录");
      }
      // Options are skipped unless they carry =value; then both the whole word and the value after
      // '=' are classified.
      if (IsOption(a[k]) && v.find('=') == std::string::npos) continue;
      TouchPath(v, n, reads, destructive);
      const size_t eq = v.find('=');
      if (eq != std::string::npos)
        TouchPath(std::string_view(v).substr(eq + 1), n, reads, destructive);
      // For a word such as @~/.netrc, the part after '@' is classified as well.
      const size_t at = v.find('@');
      if (at != std::string::npos && at + 1 < v.size() &&
          (v[at + 1] == '/' || v[at + 1] == '~' || v[at + 1] == '.')) {
        TouchPath(std::string_view(v).substr(at + 1), n, reads, destructive);
      }
    }
  }

  // The programs the rater knows one by one (info.special): editors that run code, eval,
  // source, kill, senders of files.
  void RateSpecial(std::string_view n, Words a, size_t i, const Command& c, int depth) {
    // Each name's branch runs only for that name; RateTransfers decides for itself whether the
    // name is one it handles.
    if (n == "sed" || n == "gsed") RateSed(a, i);
    if (n == "eval") {
      Raise(kHigh, "eval 执行动态拼接的命令");
      // eval's words, joined, are the script it runs.
      RateNested(Join(a, i + 1), depth);
    }
    if (n == "source" || n == ".") {
      if (i + 1 < a.size()) {
        const Word& f = a[i + 1];
        // A sourced file from an expansion, "-", /dev or /proc is decided by input. A plain file
        // is not read.
        if (f.HasExpansion() || f.value == "-" || f.value.starts_with("/dev/") ||
            f.value.starts_with("/proc/")) {
          Raise(kHigh, "source 执行由替换生成或来自输入的脚本");
        }
      } else if (c.stdin_piped) {
        Raise(kHigh, kPipeShell);
      }
    }
    if (n == "alias") {
      for (size_t k = i + 1; k < a.size(); ++k) {
        const size_t eq = a[k].value.find('=');
        // In alias NAME=VALUE, the value is what later runs, so it is rated as a script.
        if (eq != std::string::npos) RateNested(std::string_view(a[k].value).substr(eq + 1), depth);
      }
    }
    // In trap HANDLER SIGNAL…, a handler needs at least one signal after it. An option in that
    // place (trap -p, trap -l) runs nothing.
    if (n == "trap" && i + 2 < a.size() && !IsOption(a[i + 1])) RateNested(a[i + 1].value, depth);
    if (n == "kill") RateKill(a, i);
    RateTransfers(n, a, i, c);
  }

  // Files written by the program.
  void RateWrites(std::string_view n, Words a, size_t i, const Command& c) {
    // tee writes every operand.
    if (n == "tee") {
      for (size_t k = i + 1; k < a.size(); ++k) {
        if (!IsOption(a[k])) WriteTarget(a[k]);
      }
    } else if (n == "cp" || n == "mv" || n == "install" || n == "ln" || n == "rsync") {
      const Word* dest = nullptr;
      for (size_t k = i + 1; k < a.size(); ++k) {
        const std::string& v = a[k].value;
        // -t DIR names the destination. Otherwise the last operand does, and only when there are
        // at least two operands (cp a b).
        if ((v == "-t" || v == "--target-directory") && k + 1 < a.size()) {
          dest = &a[k + 1];
          break;
        }
        if (v.starts_with("--target-directory=")) {
          WriteTargetText(std::string_view(v).substr(19));
          break;
        }
        if (!IsOption(a[k])) dest = &a[k];
      }
      // Operands(…, 2) only checks that two operands exist.
      if (dest && Operands(a, i + 1, 2).size() >= 2) WriteTarget(*dest);
    } else if (n == "dd") {
      for (size_t k = i + 1; k < a.size(); ++k) {
        if (a[k].value.starts_with("of=")) WriteTargetText(std::string_view(a[k].value).substr(3));
      }
    } else if (n == "crontab") {
      const auto files = Operands(a, i + 1, 1);
      // crontab FILE, or crontab reading a pipe, installs a whole table.
      if (!files.empty() || c.stdin_piped) Raise(kHigh, "安装定时任务（持久化执行）");
    } else if (n == "truncate" || n == "chmod" || n == "chown" || n == "chattr" || n == "setfacl" ||
               n == "touch" || n == "patch") {
      for (size_t k = i + 1; k < a.size(); ++k) {
        // ssh=false: a chmod or touch under ~/.ssh is not reported as an ~/.ssh write; the other
        // bits still apply.
        if (!IsOption(a[k])) WriteTarget(a[k], /*ssh=*/false);
      }
    }
  }

  // A path named by a command: the protected folder (critical), a credential file read.
  void TouchPath(std::string_view path, std::string_view /*prog*/, bool reads,
                 bool destructive = false) {
    if (path.empty()) return;
    const unsigned bits = ClassifyPath(path, prot_.get());
    // kData is critical for any program. An ancestor of the folder is critical only for
    // kDestructive programs: rm -rf ~/.local holds the folder and is critical, while ls ~/.local
    // is not.
    if ((bits & kData) || ((bits & kDataAncestor) && destructive)) Raise(kCritical, kDataReason);
    // Secrets count only for programs that read their arguments.
    if (reads && (bits & kSecret)) Raise(kHigh, kSecretRead);
  }

  void WriteTarget(const Word& w, bool ssh = true) { WriteTargetText(w.value, ssh); }

  // Rates a file the command writes; the null device, the standard streams and the terminal are
  // skipped. For writes, an ancestor of the protected folder is critical too, as are block
  // devices; the other bits rate high. Reasons are raised in this order, so /etc/crontab reports
  // the cron reason, not the /etc one.
  void WriteTargetText(std::string_view path, bool ssh = true) {
    if (path.empty() || path == "/dev/null" || path == "/dev/stdout" || path == "/dev/stderr" ||
        path == "/dev/tty") {
      return;
    }
    const unsigned bits = ClassifyPath(path, prot_.get());
    if (bits & (kData | kDataAncestor)) Raise(kCritical, kDataReason);
    if (bits & kDevice) Raise(kCritical, "直接写块设备");
    if (bits & kCron) Raise(kHigh, "写入定时任务（持久化执行）");
    if (bits & kStartup) Raise(kHigh, "写入 shell 启动文件（登录时执行）");
    if (ssh && (bits & kSsh)) Raise(kHigh, "写入 ~/.ssh（可植入登录公钥或改写 SSH 配置）");
    if (bits & kHook) Raise(kHigh, "写入 Git 钩子（持久化执行）");
    if (bits & kEtc) Raise(kHigh, "写入 /etc 系统配置");
  }

  // Every program name a pattern in a command word is compared with.
  static const std::vector<std::string>& KnownNames() {
    // The stems of every table name and interpreter name, with '*' dropped (mkfs* becomes mkfs,
    // python3.* becomes python3.), plus the wrappers and special programs. Built once, without
    // duplicates.
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      auto add = [&](std::string_view list) {
        while (!list.empty()) {
          const size_t bar = list.find('|');
          std::string_view item = list.substr(0, bar);
          list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
          if (item.ends_with('*')) item.remove_suffix(1);
          if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) {
            out.emplace_back(item);
          }
        }
      };
      for (const Rule& r : kRules) add(r.progs);
      for (const Interpreter& in : kInterpreters) add(in.names);
      add("sh|bash|dash|zsh|ksh|fish|csh|tcsh|sudo|doas|su|env|nohup|exec|command|builtin|time|"
          "nice|ionice|timeout|stdbuf|setsid|chroot|busybox|xargs|parallel|watch|find|ssh|eval|"
          "source|awk|gawk|sed|kill|curl|wget|nc|ncat|socat|scp|rsync|tee|cp|mv|dd|install|ln|"
          "crontab|runuser|pkexec|flock|mkfs");
      return out;
    }();
    return names;
  }

  // Bounds the total number of words RateArgv looks at in one rating.
  static constexpr size_t kMaxWordsSeen = size_t{1} << 20;

  // budget is a copy, so this reading does not charge the Rater's budget.
  static std::string Normalized(std::string_view text, shell::Budget budget, int depth) {
    return shell::Parse(text, budget, depth).normalized;
  }

  std::shared_ptr<const ProtectedDir> prot_;
  shell::Budget budget_;
  shell::Budget start_;  // budget_ before the first reading
  // Words looked at by RateArgv over the whole rating, compared with kMaxWordsSeen.
  size_t words_seen_ = 0;
  // The replacement string of the last xargs -I, -i or --replace. Once set, it stays for the rest
  // of the rating.
  std::string xargs_repl_;
};

}  // namespace

// Sets the protected folder for later ratings. Backslashes become '/', the path is split
// lexically, and a path that does not start with '/' clears the setting. The folder's components
// below the home folder are kept as well, for paths written from ~ or $HOME: below $HOME when the
// folder lies under it, else below /root or /home/NAME. Example: HOME=/home/u and
// /home/u/.local/share/app give abs home,u,.local,share,app and home .local,share,app.
void SetProtectedDataDir(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto dir = std::make_shared<ProtectedDir>();
  dir->abs = SplitPath(p);
  if (!p.starts_with('/')) dir->abs.clear();
  std::string home;
  if (const char* h = std::getenv("HOME")) home = h;
  std::vector<std::string> home_comps = SplitPath(home);
  // The folder must be strictly longer than $HOME: the home folder itself has no components below
  // it, so home stays empty.
  if (!home.empty() && dir->abs.size() > home_comps.size() &&
      std::equal(home_comps.begin(), home_comps.end(), dir->abs.begin())) {
    dir->home.assign(dir->abs.begin() + static_cast<long>(home_comps.size()), dir->abs.end());
  } else if (dir->abs.size() >= 2 && dir->abs[0] == "root") {
    dir->home.assign(dir->abs.begin() + 1, dir->abs.end());
  } else if (dir->abs.size() >= 3 && dir->abs[0] == "home") {
    dir->home.assign(dir->abs.begin() + 2, dir->abs.end());
  }
  std::lock_guard lock(g_protected_mu);
  // Null when no absolute folder was given; ratings then skip every protected-folder check.
  g_protected = dir->abs.empty() ? nullptr : std::move(dir);
}

// Rates one text with a fresh Rater and the current snapshot of the protected folder. When some
// reading respelled a command, normalized holds the top-level reading followed by each nested
// reading on its own line. It is cleared when it equals the text.
ShellRating RateShellCommand(std::string_view text) {
  Rater r(Protected(), text.size());
  r.RateText(text, 0);
  ShellRating out = std::move(r.out);
  if (r.respelled) {
    out.normalized = r.Normalized(text);
    for (const std::string& n : r.readings) out.normalized += "\n" + n;
    if (out.normalized == text) out.normalized.clear();  // quotes that read as written
  }
  return out;
}

}  // namespace ai
