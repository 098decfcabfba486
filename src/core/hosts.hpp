// The one host rule of the viewer: a host as a browser's URL parser reads it.
//
// The viewer answers only requests whose Host names it, and the live view
// accepts only pages of its own origin. Both compare what a browser sends
// with names the user gave on the command line, which a browser rewrites
// before it sends them: "10.1", "012.0.0.1" and "0x0a000001" are the address
// 10.0.0.1, "Bücher.Example" is "xn--bcher-kva.example", "。" ends a label as
// "." does. So both sides of every comparison go through `browser_host`:
//
// - an IPv6 address in brackets: "[" + its shortest form + "]", or the IPv4
//   address when it is an IPv4-mapped one (a connection to it reaches the
//   IPv4 listener);
// - a name: mapped by UTS-46 as browsers map it (nontransitional, so "ß"
//   stays; every full stop UTS-46 maps becomes "."), each label beyond ASCII
//   in Punycode, in lower case, without one final ".";
// - a name whose last label is a number (decimal, 0x hex, leading-0 octal)
//   is an IPv4 address in one to four parts, the last filling the remaining
//   bytes, given back dotted ("10.0.0.1"); one that is no valid address is
//   refused, as browsers refuse it.
//
// None means no browser would ask for that host. The IPv4 parse is native;
// the UTS-46 table comes from the `idna` package and IPv6 from `ipaddress`.
#pragma once

#include "core/py.hpp"

#include <cstdint>
#include <string_view>

namespace core::hosts {

struct Ipv4 {
    enum Kind { name, address, failure } kind;
    std::uint32_t value = 0;
};

// An ASCII host already in lower case and UTS-46 mapped: a name (its last
// label is no number), an IPv4 address, or a failure.
Ipv4 parse_ipv4(std::string_view host);

// The host `text` names, as the viewer compares hosts (above); None when a
// browser would refuse it.
nb::object browser_host(nb::handle text);

// The host of a URL's authority as written (an IPv6 address with its
// brackets), or None when the URL has no host.
nb::object url_host(nb::handle url);

// "scheme://host[:port]" of an http or https URL (or of an Origin header),
// with the host as `browser_host` gives it and no port when it is the
// scheme's default; None when the URL names no web page a browser could open.
nb::object web_origin(nb::handle url);

}  // namespace core::hosts
