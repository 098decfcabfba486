// The banner patterns of Pattern, matched natively.
//
// The interpreter's engine backtracks over these patterns: on a message
// holding "+++ " and a long run of non-space characters it takes time
// quadratic in the length, with the GIL held. The matchers here give the
// engine's answer (the same match, the same groups) for every text without a
// line feed, in one pass, and need no GIL. A text with a line feed, which no
// line of a log can hold, is left to the engine (nothing is answered).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "log/commands/parser/_base_reader_core/execution_scan.hpp"

namespace vyrex::base_reader::banner {

// The patterns' texts, as Pattern compiles them.
inline constexpr const char* kCommand =
    R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)";
inline constexpr const char* kConfigPing = R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)";
inline constexpr const char* kPingIp = R"(^Target IP address: (?P<ip>[\d\.]+)$)";

// Whether the text can be matched here (it holds no line feed).
bool matchable(std::string_view text);

// Matches of valid UTF-8 text that holds no line feed: the named groups of
// the match at the start of the text, or nothing.
std::optional<Groups> match_config_ping(std::string_view text);
std::optional<Groups> match_command(std::string_view text);
std::optional<std::string> match_ping_ip(std::string_view text);

}  // namespace vyrex::base_reader::banner
