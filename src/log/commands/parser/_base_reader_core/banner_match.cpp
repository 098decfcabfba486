#include "log/commands/parser/_base_reader_core/banner_match.hpp"
#include "core/utf8.hpp"

#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vyrex::base_reader::banner {
namespace {

constexpr std::string_view kStart = "+++ ";
constexpr std::string_view kEnd = " +++";

// Offset just after the run of non-space characters (the engine's \S) that
// starts at `pos`.
std::size_t non_space_run_end(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t length;
        if (Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(core::utf8::decode_at(text, pos, length)))) break;
        pos += length;
    }
    return pos;
}

// "+++ " and at least one non-space character: where the device run ends,
// or 0 when the text does not begin so.
std::size_t device_run_end(std::string_view text) {
    if (text.substr(0, kStart.size()) != kStart) return 0;
    std::size_t end = non_space_run_end(text, kStart.size());
    return end > kStart.size() ? end : 0;
}

std::string text_of(std::string_view view) {
    return std::string(view);
}

}  // namespace

bool matchable(std::string_view text) {
    return std::memchr(text.data(), '\n', text.size()) == nullptr;
}

// ^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$
// `$` ends the text (there is no line feed), so the tail ": config +++" or
// ": ping +++" is fixed at the end. The device takes the longest non-space
// run that ends at or before that tail; the lazy gap takes the rest.
std::optional<Groups> match_config_ping(std::string_view text) {
    std::size_t run_end = device_run_end(text);
    if (!run_end) return std::nullopt;
    for (std::string_view type : {std::string_view("config"), std::string_view("ping")}) {
        const std::size_t tail = 2 + type.size() + kEnd.size();
        if (text.size() < kStart.size() + 1 + tail) continue;
        const std::size_t at = text.size() - tail;
        if (text.substr(at, 2) != ": " || text.substr(at + 2, type.size()) != type ||
            text.substr(at + 2 + type.size()) != kEnd)
            continue;
        const std::size_t device_end = std::min(run_end, at);
        return Groups{{"device", text_of(text.substr(kStart.size(), device_end - kStart.size()))},
                      {"execute_type", text_of(type)}};
    }
    return std::nullopt;
}

// ^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure))
//     command \'(?P<title>[\s\S]+?)\' \+\+\+$
// The title ends where "' +++" ends the text. The greedy gap puts the
// ": <type> command '" marker at the last place that leaves the title at
// least one character; the device takes the longest non-space run that ends
// at or before the marker.
std::optional<Groups> match_command(std::string_view text) {
    constexpr std::string_view kTitleEnd = "' +++";
    constexpr std::string_view kCommandWord = " command '";
    constexpr std::array<std::string_view, 3> kTypes = {"executing", "execute", "configure"};
    std::size_t run_end = device_run_end(text);
    if (!run_end) return std::nullopt;
    if (text.size() < kStart.size() + 1 + kTitleEnd.size()) return std::nullopt;
    const std::size_t title_end = text.size() - kTitleEnd.size();
    if (text.substr(title_end) != kTitleEnd) return std::nullopt;
    // The marker starts with ": " at or after the device's first character.
    for (std::size_t at = text.rfind(": ", title_end); at != std::string_view::npos && at > kStart.size();
         at = at == 0 ? std::string_view::npos : text.rfind(": ", at - 1)) {
        for (std::string_view type : kTypes) {
            std::size_t title = at + 2 + type.size() + kCommandWord.size();
            if (title >= title_end) continue;  // the title needs a character
            if (text.substr(at + 2, type.size()) != type ||
                text.substr(at + 2 + type.size(), kCommandWord.size()) != kCommandWord)
                continue;
            const std::size_t device_end = std::min(run_end, at);
            return Groups{{"device", text_of(text.substr(kStart.size(), device_end - kStart.size()))},
                          {"execute_type", text_of(type)},
                          {"title", text_of(text.substr(title, title_end - title))}};
        }
    }
    return std::nullopt;
}

// ^Target IP address: (?P<ip>[\d\.]+)$
std::optional<std::string> match_ping_ip(std::string_view text) {
    constexpr std::string_view kPrefix = "Target IP address: ";
    if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    for (std::size_t pos = kPrefix.size(); pos < text.size();) {
        std::size_t length;
        std::uint32_t c = core::utf8::decode_at(text, pos, length);
        if (c != '.' && !Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c))) return std::nullopt;
        pos += length;
    }
    return text_of(text.substr(kPrefix.size()));
}

}  // namespace vyrex::base_reader::banner
