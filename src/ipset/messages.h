#pragma once
// Every text the set and rule operations run, log or return: the tools'
// argument vectors and shell texts, the log formats and the error texts.

namespace vandril::ipset::msg {

// Programs, looked up through PATH; argument 0 is the bare name.
inline constexpr char kIpset[] = "ipset";
inline constexpr char kShell[] = "sh";
inline constexpr char kShellFlag[] = "-c";
inline constexpr char kCreate[] = "create";
inline constexpr char kAdd[] = "add";
inline constexpr char kList[] = "list";
inline constexpr char kSetType[] = "hash:ip";

// Shell texts; %s is a checked set name or an address with escaped dots.
inline constexpr char kCountCommand[] =
    "ipset list %s | grep \"Number of entries\" | cut -d ':' -f 2 | sed 's/ //g'";
// The address must stand whole on a listing line: no digit or dot next to it,
// so 10.0.0.1 does not match 10.0.0.10 or 110.0.0.1.
inline constexpr char kMemberCommand[] = "ipset list | grep -E '(^|[^0-9.])%s($|[^0-9.])'";
inline constexpr char kRuleAddCommand[] =
    "iptables -A INPUT -p tcp -m set --match-set %s src -j DROP";
inline constexpr char kRuleDelCommand[] =
    "iptables -D INPUT -p tcp -m set --match-set %s src -j DROP";
inline constexpr char kRuleListCommand[] = "iptables -L -v -n --line-numbers";

// Log lines and wrapped errors: run error (or parser error), then tool text.
inline constexpr char kExecFailed[] = "failed to execute command: %s, stderr: %s";
inline constexpr char kAddFailed[] = "failed to add IP to set: %s, stderr: %s";
// Ends in a line feed; the tool's text usually does too, which leaves an
// empty line after this one.
inline constexpr char kRunFailedLog[] = "cmd.Run() failed with %s, stderr: %s\n";
inline constexpr char kParseFailedLog[] = "failed to parse output as integer: %s, output: %s\n";
inline constexpr char kParseFailed[] = "failed to parse output as integer: %s, output: %s";

// The integer parser's errors; %s is the quoted text.
inline constexpr char kInvalidSyntax[] = "parsing %s: invalid syntax";
inline constexpr char kOutOfRange[] = "parsing %s: value out of range";

// A set name refused before it reaches a shell text; %s is the quoted name. A
// refused address needs no text: the membership test only gives -1.
inline constexpr char kBadSetName[] = "invalid set name %s: want letters, digits, '_', '.' or '-'";

}  // namespace vandril::ipset::msg
