#include "core/hosts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace core::hosts {
namespace {

// Any part above this is too large for an address; parsing saturates here
// instead of overflowing on a long run of digits.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 33;

// One part of an IPv4 address: decimal, "0x" hex or leading-"0" octal ("0x"
// alone is 0); nothing when it is no number of its radix.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a') + 10;
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A') + 10;
        else
            return std::nullopt;
        if (digit >= radix) return std::nullopt;
        value = std::min(value * radix + digit, kTooLarge);
    }
    return value;
}

// The labels of `host`, one final empty label (of a final ".") left out.
std::vector<std::string_view> ipv4_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 of a str; nothing for one no URL can hold (a lone surrogate, from
// bytes of the command line that were no UTF-8).
std::optional<std::string_view> utf8_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) py::raise(PyExc_TypeError, "a host must be a str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) py::raise_current();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<size_t>(size));
}

// Runs `f`; a ValueError it raises (UnicodeError and the idna package's
// errors among them) means a host no browser accepts.
template <class F>
bool refused_by(F&& f) {
    try {
        f();
        return false;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return true;
    }
}

// A name beyond ASCII as browsers send it: UTS-46 mapped, each label that is
// not ASCII then in Punycode. Nothing when the mapping refuses it.
std::optional<std::string> ascii_name(nb::handle name) {
    nb::object mapped;
    if (refused_by([&] {
            mapped = py::import_attr("idna", "uts46_remap")(name, nb::arg("std3_rules") = false,
                                                            nb::arg("transitional") = false);
        }))
        return std::nullopt;
    std::string out;
    nb::object labels = py::check(PyUnicode_Split(mapped.ptr(), py::text(".").ptr(), -1));
    bool first = true;
    for (nb::handle label : labels) {
        if (!first) out += '.';
        first = false;
        std::optional<std::string_view> utf8 = utf8_of(label);
        if (!utf8) return std::nullopt;
        if (is_ascii(*utf8)) {
            out += *utf8;
            continue;
        }
        nb::object encoded;
        if (refused_by([&] { encoded = py::check(PyUnicode_AsEncodedString(label.ptr(), "punycode", "strict")); }))
            return std::nullopt;
        out += "xn--";
        out.append(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    }
    return out;
}

nb::object ipv6_host(std::string_view inner) {
    // A zone ("%eth0") is no part of a URL's host.
    if (inner.find('%') != std::string_view::npos) return nb::none();
    nb::object address;
    if (refused_by([&] { address = py::import_attr("ipaddress", "IPv6Address")(py::text(inner)); })) return nb::none();
    nb::object mapped = address.attr("ipv4_mapped");
    if (!mapped.is_none()) return py::str(mapped);
    return py::text("[") + address.attr("compressed") + py::text("]");
}

// The host of an authority ("user@host:port"), as written; nothing when
// there is none.
std::optional<std::string_view> authority_host(std::string_view netloc) {
    size_t at = netloc.rfind('@');
    std::string_view info = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    std::string_view host;
    if (!info.empty() && info[0] == '[') {
        size_t end = info.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        host = info.substr(0, end + 1);
    } else {
        host = info.substr(0, info.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

// urllib.parse.urlsplit(url), or nothing when it refuses the URL.
std::optional<nb::object> split_url(nb::handle url) {
    nb::object parts;
    if (refused_by([&] { parts = py::import_attr("urllib.parse", "urlsplit")(url); })) return std::nullopt;
    return parts;
}

// The host of a split URL's authority, as written, or None.
nb::object host_of(nb::handle parts) {
    std::optional<std::string_view> netloc = utf8_of(parts.attr("netloc"));
    std::optional<std::string_view> host = netloc ? authority_host(*netloc) : std::nullopt;
    return host ? nb::object(py::text(*host)) : nb::none();
}

}  // namespace

Ipv4 parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = ipv4_parts(host);
    std::string_view last = parts.back();
    if (!all_digits(last) && !ipv4_number(last)) return {Ipv4::name};
    if (parts.size() > 4) return {Ipv4::failure};
    std::uint64_t numbers[4];
    for (size_t i = 0; i < parts.size(); ++i) {
        std::optional<std::uint64_t> number = ipv4_number(parts[i]);
        if (!number || (i + 1 < parts.size() && *number > 255)) return {Ipv4::failure};
        numbers[i] = *number;
    }
    // The last part fills the bytes the others leave: 256^(5 - parts).
    std::uint64_t room = std::uint64_t{1} << (8 * (5 - parts.size()));
    if (numbers[parts.size() - 1] >= room) return {Ipv4::failure};
    std::uint64_t address = numbers[parts.size() - 1];
    for (size_t i = 0; i + 1 < parts.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return {Ipv4::address, static_cast<std::uint32_t>(address)};
}

nb::object browser_host(nb::handle text) {
    std::optional<std::string_view> utf8 = utf8_of(text);
    if (!utf8 || utf8->empty()) return nb::none();
    if (utf8->front() == '[') {
        if (utf8->size() < 2 || utf8->back() != ']') return nb::none();
        return ipv6_host(utf8->substr(1, utf8->size() - 2));
    }
    std::string name;
    if (is_ascii(*utf8)) {
        name.assign(*utf8);
    } else {
        std::optional<std::string> mapped = ascii_name(text);
        if (!mapped) return nb::none();
        name = std::move(*mapped);
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    Ipv4 ipv4 = parse_ipv4(name);
    if (ipv4.kind == Ipv4::failure) return nb::none();
    if (ipv4.kind == Ipv4::address) return py::text(dotted(ipv4.value));
    // "viewer.example." and "viewer.example" reach the same machine.
    if (name.back() == '.') name.pop_back();
    if (name.empty()) return nb::none();
    return py::text(name);
}

nb::object url_host(nb::handle url) {
    std::optional<nb::object> parts = split_url(url);
    return parts ? host_of(*parts) : nb::none();
}

nb::object web_origin(nb::handle url) {
    std::optional<nb::object> parts = split_url(url);
    if (!parts) return nb::none();
    nb::object scheme = py::lower(parts->attr("scheme"));
    bool http = scheme.equal(py::text("http")), https = scheme.equal(py::text("https"));
    if (!http && !https) return nb::none();
    nb::object host = host_of(*parts);
    nb::object key = host.is_none() ? host : browser_host(host);
    nb::object port;
    if (key.is_none() || refused_by([&] { port = parts->attr("port"); })) return nb::none();
    nb::object origin = scheme + py::text("://") + key;
    bool default_port = port.is_none() || (http && port.equal(nb::int_(80))) || (https && port.equal(nb::int_(443)));
    if (!default_port) origin = origin + py::text(":") + py::str(port);
    return origin;
}

}  // namespace core::hosts
