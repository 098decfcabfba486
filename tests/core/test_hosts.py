"""The host rule: a host as a browser's URL parser reads it. The cases are
those of the URL standard's host parser tests; None is a host the parser
refuses."""
import pytest

from vyrex._core import browser_host


@pytest.mark.parametrize("host, expected", [
    # IPv4 in one to four parts, each decimal, 0x hex or leading-0 octal; the
    # last fills the bytes the others leave.
    ("10.1", "10.0.0.1"),
    ("012.0.0.1", "10.0.0.1"),
    ("0x0a000001", "10.0.0.1"),
    ("192.0x00A80001", "192.168.0.1"),
    ("0Xc0.0250.01", "192.168.0.1"),
    ("0xc0.0250.01.", "192.168.0.1"),  # one final dot is no part
    ("256", "0.0.1.0"),
    ("256.", "0.0.1.0"),
    ("999999999", "59.154.201.255"),
    ("4294967295", "255.255.255.255"),
    ("0xffffffff", "255.255.255.255"),
    ("0x.0x.0", "0.0.0.0"),
    ("0x", "0.0.0.0"),
    ("1.2.3.4", "1.2.3.4"),
    # A name whose last label looks like a number is an address or nothing.
    ("4294967296", None),
    ("0xffffffff1", None),
    ("10000000000", None),
    ("0999999999999999999", None),
    ("256.256.256.256", None),
    ("192.168.0.257", None),
    ("0x100.2.3.4", None),
    ("1.2.3.4.5.", None),
    ("0..0x300", None),
    ("1.2.3.08", None),
    ("1.2.3.09.", None),
    ("09.2.3.4", None),
    ("foo.1.2.3.4", None),
    ("foo.09", None),
    ("foo.0x4", None),
    ("foo.0x", None),
    ("foo.0XFfFfFfFfFfFfFfFfFfAcE123", None),
    ("💩.123", None),
    # Names that only look numeric stay names.
    ("256.com", "256.com"),
    ("999999999.com", "999999999.com"),
    ("10000000000.com", "10000000000.com"),
    ("0x1g", "0x1g"),
    # Every full stop UTS-46 maps ends a label; the mapped text is then read
    # as any other, an address included.
    ("www.foo\u3002bar.com", "www.foo.bar.com"),
    ("a\uff0eb\uff61c", "a.b.c"),
    ("\uff11\uff19\uff12\uff0e\uff11\uff16\uff18\uff0e\uff10\uff0e\uff11", "192.168.0.1"),
    ("10\u30021", "10.0.0.1"),
    ("b\u00fccher.example\u3002", "xn--bcher-kva.example"),
    # Names: lower case, Punycode beyond ASCII (nontransitional: ß stays,
    # every Σ is σ), one final dot left out.
    ("Viewer.Example.", "viewer.example"),
    ("B\u00fccher.Example", "xn--bcher-kva.example"),
    ("fa\u00df.example", "xn--fa-hia.example"),
    ("\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", "xn--kxa6akbbkh"),
    # IPv6 in brackets, shortest form; an IPv4-mapped one is its IPv4 address.
    ("[1:0::]", "[1::]"),
    ("[0:0:0:0:0:0:13.1.68.3]", "[::d01:4403]"),
    ("[::127.0.0.1]", "[::7f00:1]"),
    ("[FD00:0:0:0:0:0:0:2]", "[fd00::2]"),
    ("[::ffff:127.0.0.1]", "127.0.0.1"),
    ("[::1.2.3.]", None),
    ("[fe80::1%eth0]", None),
    ("[::1", None),
    # Nothing a browser asks for.
    ("", None),
    (".", None),
    ("\udcff.example", None),  # an undecodable byte of the command line
])
def test_hosts_are_read_as_a_browser_reads_them(host, expected):
    assert browser_host(host) == expected


def test_only_text_is_a_host():
    with pytest.raises(TypeError):
        browser_host(b"localhost")
