// Window permission grants for the commands of the framework and its plugins ("plugin:" keys).
// The grant lists in config/permissions/ are resolved when the program is built; at run time
// only the resolved table is read.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "framework/context.hpp"

namespace harvelo::config {

// Which pages an entry admits. Only pages of the application's own origin are ever granted.
enum class OriginKind { kLocal };

struct GrantEntry {
  std::string_view window_pattern;  // glob matched against the calling window's label
  OriginKind origin = OriginKind::kLocal;

  friend constexpr bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

// One command key with every entry by which a grant list reaches it.
struct GrantRow {
  std::string_view key;  // "plugin:<plugin>|<command>"
  std::span<const GrantEntry> entries;
};

class Acl {
 public:
  // The compiled-in grants.
  Acl();
  // Custom tables; both must be ordered by key (byte order) and outlive the Acl.
  Acl(std::span<const GrantRow> allow, std::span<const GrantRow> deny);

  // Whether a page may call `key` from the window labelled `window_label`. Callers of another
  // origin are always refused. Names without the "plugin:" prefix are the shell's own commands,
  // which carry no check.
  bool allowed(std::string_view key, std::string_view window_label, bool local_origin) const;

  // The resolved allow-list, ordered by key.
  std::span<const GrantRow> allow_list() const { return allow_; }
  // The resolved deny-list (empty for the compiled-in grants).
  std::span<const GrantRow> deny_list() const { return deny_; }
  // The allow entries of one exact key; empty when nothing grants it.
  std::span<const GrantEntry> allow_entries(std::string_view key) const;

 private:
  std::span<const GrantRow> allow_;
  std::span<const GrantRow> deny_;
};

// Every command key of the compiled-in permission manifests, ordered by key.
std::span<const std::string_view> manifest_command_keys();

// The error text of a refused call, naming the command exactly as called.
std::string acl_refusal(std::string_view command);

// Glob match of a window pattern against a label: '*' any run, '?' one character,
// "[abc]", "[a-z]" and "[!abc]" character classes; everything else literal.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

// The framework's permission check bound to the compiled-in grants.
fw::AclCheck compiled_acl_check();

}  // namespace harvelo::config
