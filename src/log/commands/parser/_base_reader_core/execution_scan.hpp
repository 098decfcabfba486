// The device-execution scan over a section's lines, in plain C++.
//
// Lines arrive in blocks of whole lines (UTF-8, each ending in "\n" except
// perhaps the last of the input). While no execution is open only lines
// holding "+++" are looked at; every other line is just counted. The banner
// and ping-target patterns are the caller's (they are the interpreter's
// regular expressions), so they are reached through callbacks, and only for
// candidate lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyrex::base_reader {

// Named groups of a banner match, in the pattern's order; a group that did
// not take part is nothing.
using Groups = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ScannedExecution {
    std::int64_t start_line = 0;
    std::optional<std::string> start_time;
    Groups groups;
    std::optional<std::string> ping_title;  // target address seen in a ping's body
    std::int64_t end_line = 0;
    std::optional<std::string> stop_time;
    std::optional<std::string> logs;  // preview, for executions without a title
};

struct ScanRules {
    // nothing: the job names no host, so any prefix-line test must fail
    std::optional<std::string> host;
    std::function<std::optional<Groups>(std::string_view message)> match_banner;
    std::function<std::optional<std::string>(std::string_view line)> match_ping_ip;
};

// Thrown when a prefix-line test is needed and the job has no host.
struct HostMissing : std::runtime_error {
    HostMissing() : std::runtime_error("no execution host to test lines against") {}
};

class ExecutionScan {
public:
    explicit ExecutionScan(ScanRules rules) : rules_(std::move(rules)) {}

    // One block of whole lines; only the last block may end without "\n".
    void feed(std::string_view lines);

    // The closed executions, in banner order; one still open is dropped.
    std::vector<ScannedExecution> finish() { return std::move(closed_); }

private:
    static constexpr std::size_t kPreviewLines = 10;

    void scan_closed(std::string_view lines, std::size_t& pos);
    void line(std::string_view raw);
    bool is_prefix_line(std::string_view line) const;
    void open_if_banner(std::string_view line, std::string_view raw);
    void close(std::string_view line);

    ScanRules rules_;
    std::int64_t line_index_ = 0;
    std::optional<ScannedExecution> open_;
    bool open_has_title_ = false;
    bool open_is_ping_ = false;
    std::string preview_;
    std::size_t preview_lines_ = 0;
    std::vector<ScannedExecution> closed_;
};

// Counts "\n" in [data, data + size) and stops at the first '+'; returns its
// offset, or size when there is none.
std::size_t scan_to_plus(const char* data, std::size_t size, std::int64_t& newlines);

}  // namespace vyrex::base_reader
