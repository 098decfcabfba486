/*
 * Finds the elements of a Document that an ElementPath-style path selects, and raises the Python
 * exceptions ElementPath raises for paths it refuses. A path goes through three stages: the
 * Tokenizer cuts it into tokens, the step functions turn tokens into Steps, and Run applies the
 * steps in turn, each to the nodes the one before it gave. Parsing ends before the first step
 * runs, so a bad path fails even where nothing would match. Separately, a path that is just one
 * tag can be recognised by its text and matched against the children by name id, with no tokens or
 * steps. Nodes are indexes into the document, so it must stay unchanged meanwhile.
 */
#include "log/commands/parser/common/xml_path.hpp"

#include "core/py.hpp"

#include <climits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vyrex::xml {

namespace py = core::py;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// --- tokens ----------------------------------------------------------------------
//
// One token as ElementPath's tokenizer yields it: (type, tag). An operator or
// a quoted string is a type with an empty tag, a name an empty type with the
// name as tag, a run of white space both empty.

struct Token {
    nb::str type, tag;
    bool blank() const { return PyUnicode_GET_LENGTH(type.ptr()) == 0 && PyUnicode_GET_LENGTH(tag.ptr()) == 0; }
    // True for a run of white space too, since its type is also empty; code that must tell the two
    // apart asks blank() first, as predicate_step() does.
    bool is_name() const { return PyUnicode_GET_LENGTH(type.ptr()) == 0; }
    bool type_is(const char* op) const { return PyUnicode_CompareWithASCIIString(type.ptr(), op) == 0; }
};

// The tokenizer of ElementPath: the matches of its expression, in order, with
// prefixed names and (outside attribute names) unprefixed ones qualified
// through the namespace map as they are reached.
class Tokenizer {
public:
    // `path` must be a str and must outlive the tokenizer: only borrowed handles and a raw pointer
    // into its characters are kept. The same goes for `namespaces`.
    Tokenizer(nb::handle path, nb::handle namespaces)
        : path_(path),
          namespaces_(namespaces),
          kind_(PyUnicode_KIND(path.ptr())),
          data_(PyUnicode_DATA(path.ptr())),
          size_(PyUnicode_GET_LENGTH(path.ptr())) {}

    // Takes the next raw match and qualifies its name. With the map {"p": "u"}, "p:b" becomes
    // "{u}b"; with a default namespace "u", a plain "b" becomes "{u}b" as well, unless it directly
    // follows '@'. nullopt means the path is used up.
    std::optional<Token> next() {
        if (!started_) {
            // The default namespace is read when the first token is asked for.
            started_ = true;
            default_ns_ =
                py::truthy(namespaces_) ? py::call_method(namespaces_, py::intern("get"), empty()) : nb::none();
        }
        std::optional<Token> token = raw();
        if (!token) return token;
        Py_ssize_t n = PyUnicode_GET_LENGTH(token->tag.ptr());
        // Operators, white space and names already written as "{uri}local" skip the qualification
        // and go to the else branch.
        if (n > 0 && PyUnicode_READ_CHAR(token->tag.ptr(), 0) != '{') {
            Py_ssize_t colon = PyUnicode_FindChar(token->tag.ptr(), ':', 0, n, 1);
            // PyUnicode_FindChar gives -1 for "not found" but -2 for an error with an exception
            // set, so the two must not be treated alike.
            if (colon == -2) py::raise_current();
            if (colon >= 0) {
                nb::object prefix = slice(token->tag, 0, colon);
                nb::object local = slice(token->tag, colon + 1, n);
                // The split is at the first colon, so in "p:b:c" the local part is "b:c". A
                // prefixed name is qualified even as an attribute name; the flag spares unprefixed
                // ones alone.
                token->tag = qualified(namespace_of(prefix), local);
            } else if (py::truthy(default_ns_) && !parsing_attribute_) {
                token->tag = qualified(default_ns_, token->tag);
            }
            parsing_attribute_ = false;
        } else {
            // The flag covers just the token right after '@'. Anything else in between, white
            // space included, clears it.
            parsing_attribute_ = token->type_is("@");
        }
        return token;
    }

private:
    nb::handle path_, namespaces_;
    int kind_;
    const void* data_;
    Py_ssize_t size_, pos_ = 0;
    bool started_ = false, parsing_attribute_ = false;
    nb::object default_ns_;

    static nb::str empty() { return py::text(""); }
    // Gives 0 past the end, so raw() may look one character ahead from the last position.
    Py_UCS4 at(Py_ssize_t i) const { return i < size_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    static nb::str slice(nb::handle s, Py_ssize_t from, Py_ssize_t to) {
        return nb::steal<nb::str>(py::check(PyUnicode_Substring(s.ptr(), from, to)).release());
    }
    // The type is the matched text itself; a quoted string therefore still carries its quotes
    // here, and predicate_step() strips them.
    Token op(Py_ssize_t length) {
        Token t{slice(path_, pos_, pos_ + length), empty()};
        pos_ += length;
        return t;
    }
    // A character a name may hold: none of /[]()@!= and no white space.
    bool name_char(Py_ssize_t i) const {
        if (i >= size_) return false;
        Py_UCS4 c = at(i);
        switch (c) {
            case '/':
            case '[':
            case ']':
            case '(':
            case ')':
            case '@':
            case '!':
            case '=':
                return false;
            default:
                return !Py_UNICODE_ISSPACE(c);
        }
    }
    // Once begun, a name runs on over '.', '*', ':' and braces: "a.b" is one token, while ".b" is
    // the operator "." and then the name "b", because raw() tries operators before names.
    Py_ssize_t name_end(Py_ssize_t from) const {
        while (name_char(from)) ++from;
        return from;
    }

    // namespaces[prefix], or the SyntaxError ElementPath makes of its absence.
    nb::object namespace_of(nb::handle prefix) {
        // An empty or None map goes straight to the SyntaxError. Of the errors a lookup can raise,
        // KeyError alone counts as a missing prefix; others reach the caller unchanged.
        if (py::truthy(namespaces_)) {
            PyObject* uri = PyObject_GetItem(namespaces_.ptr(), prefix.ptr());
            if (uri) return nb::steal(uri);
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise_current();
            PyErr_Clear();
        }
        nb::str shown = nb::steal<nb::str>(py::check(PyObject_Repr(prefix.ptr())).release());
        py::raise(PyExc_SyntaxError, "prefix " + utf8(shown) + " not found in prefix map");
    }
    // %S formats str() of the uri, so a map value that is no str works too, while %U needs `local`
    // to be a str.
    static nb::str qualified(nb::handle uri, nb::handle local) {
        nb::object text = py::check(PyUnicode_FromFormat("{%S}%U", uri.ptr(), local.ptr()));
        return nb::steal<nb::str>(text.release());
    }

    // The next match of the tokenizer's expression; unmatched characters (a
    // '!' not followed by '=') are passed over, as re.findall does.
    std::optional<Token> raw() {
        while (pos_ < size_) {
            Py_UCS4 c = at(pos_);
            // A string ends at the same kind of quote that opened it, so 'a"b' is one token.
            // Without a closing quote nothing is consumed here, and the quote is read further down
            // as the first character of a name.
            if (c == '\'' || c == '"') {
                Py_ssize_t close = pos_ + 1;
                while (close < size_ && at(close) != c) ++close;
                if (close < size_) return op(close + 1 - pos_);
            }
            Py_UCS4 d = at(pos_ + 1);
            bool has_next = pos_ + 1 < size_;
            // Two-character operators are tried before the single ones; otherwise "//" would come
            // out as two "/" tokens and ".." as two ".".
            if (has_next && ((c == ':' && d == ':') || (c == '/' && d == '/') || (c == '.' && d == '.') ||
                             (c == '(' && d == ')') || (c == '!' && d == '=')))
                return op(2);
            switch (c) {
                case '/':
                case '.':
                case '*':
                case ':':
                case '[':
                case ']':
                case '(':
                case ')':
                case '@':
                case '=':
                    return op(1);
                default:
                    break;
            }
            // A name, optionally led by "{...}" with something inside.
            if (c == '{') {
                Py_ssize_t close = pos_ + 1;
                while (close < size_ && at(close) != '}') ++close;
                if (close < size_ && close > pos_ + 1) {
                    Py_ssize_t end = name_end(close + 1);
                    if (end > close + 1) return name(end);
                }
            }
            Py_ssize_t end = name_end(pos_);
            if (end > pos_) return name(end);
            // A whole run of white space gives one token, which predicates skip.
            if (Py_UNICODE_ISSPACE(c)) {
                Py_ssize_t run = pos_;
                while (run < size_ && Py_UNICODE_ISSPACE(at(run))) ++run;
                pos_ = run;
                return Token{empty(), empty()};
            }
            ++pos_;
        }
        return std::nullopt;
    }
    Token name(Py_ssize_t end) {
        Token t{empty(), slice(path_, pos_, end)};
        pos_ = end;
        return t;
    }
};

// --- steps -------------------------------------------------------------------------

// Which tags a name step takes.
struct TagTest {
    // Tests are built by brace initialization in the order kind, text, local, so the order of
    // these fields matters.
    enum Kind { exact, any, no_namespace, any_namespace, in_namespace } kind = exact;
    std::string text;  // exact: the tag; any_namespace: "}local" and `local`; in_namespace: "{uri}"
    std::string local;

    bool operator()(std::string_view tag) const {
        switch (kind) {
            case exact:
                return tag == text;
            case any:
                return true;
            case no_namespace:
                return tag.empty() || tag.front() != '{';
            case any_namespace:
                // For "{*}b" this takes both "b" and "{u}b". The brace in "}b" keeps a tag such as
                // "{u}ab" out.
                return tag == local || ends_with(tag, text);
            case in_namespace:
                // The prefix keeps its closing brace, so "{u}*" takes "{u}b" but not "{uv}b".
                return starts_with(tag, text);
        }
        return false;
    }
};

// A bare "*" is not counted here; the callers handle it as a step of its own.
bool wildcard(std::string_view tag) {
    return starts_with(tag, "{*}") || ends_with(tag, "}*");
}

// Expects a tag that wildcard() accepts, since the last branch cuts off the final character as the
// "*". The full forms "{*}*" and "{}*" are compared first because the broader tests below would
// also take them.
TagTest wildcard_test(std::string_view tag) {
    TagTest t;
    if (tag == "{*}*") {
        t.kind = TagTest::any;
    } else if (tag == "{}*") {
        t.kind = TagTest::no_namespace;
    } else if (starts_with(tag, "{*}")) {
        t.kind = TagTest::any_namespace;
        t.text = std::string(tag.substr(2));
        t.local = std::string(tag.substr(3));
    } else {
        t.kind = TagTest::in_namespace;
        t.text = std::string(tag.substr(0, tag.size() - 1));
    }
    return t;
}

// The test of a child step (and of the element a predicate names).
TagTest child_test(std::string_view tag) {
    // Wildcards go first so that "{}*" keeps its meaning of "no namespace"; after that "{}b" is
    // simply the tag "b".
    if (wildcard(tag)) return wildcard_test(tag);
    if (starts_with(tag, "{}")) tag.remove_prefix(2);
    return {TagTest::exact, std::string(tag), {}};
}

struct Step {
    enum Kind {
        child,       // tag test on the children
        star,        // every child
        self,        // '.'
        parent,      // '..', each parent once
        descendant,  // tag test on the descendants
        has_attr,    // [@key]
        attr_eq,     // [@key='value']
        attr_ne,     // [@key!='value']
        has_child,   // [tag]
        text_eq,     // [tag='value'], [.='value'] (whole text of the element itself when `of_self`)
        text_ne,     // [tag!='value'], [.!='value']
        position,    // [n], [last()], [last()-n]: `index` into the siblings of the same tag
        missing,     // a step ElementPath could not make (it then calls None)
    } kind;
    // `kind` and `test` are filled by position in brace initializers, so they must stay the first
    // two fields. The fields below are set just for the kinds that use them.
    TagTest test;
    std::string key, value;
    bool of_self = false;
    // Counted from 0 at the front, or from -1 at the back: [1] is 0, [last()] is -1 and [last()-1]
    // is -2.
    long long index = 0;
};

// `int(text)` as the interpreter reads it, saturated to the range of an
// index (an index beyond any list matches nothing either way); nullopt for
// text that int() refuses with ValueError.
std::optional<long long> integer_of(nb::handle text) {
    PyObject* number = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!number) {
        // A ValueError means "not an integer" and is left to the caller to report; any other
        // failure is raised as it is.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) py::raise_current();
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object owned = nb::steal(number);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow > 0) return LLONG_MAX / 2;
    if (overflow < 0) return LLONG_MIN / 2;
    // -1 is also a valid result, so the pending exception decides whether it stands for a failure.
    if (value == -1 && PyErr_Occurred()) py::raise_current();
    return value;
}

// re.match(r"\-?\d+$", text)
bool looks_numeric(nb::handle text) {
    // Empty text and a lone "-" are refused. Decimal digits of other scripts pass, as they do for
    // \d, and int() reads them too.
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), i = 0;
    if (n > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '-') ++i;
    if (i == n) return false;
    for (; i < n; ++i)
        if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(text.ptr(), i))) return false;
    return true;
}

// Called with the "//" already taken, and takes the one token after it. A path that ends there
// gives a `missing` step, which iterfind() turns into an error.
Step descendant_step(Tokenizer& next) {
    std::optional<Token> token = next.next();
    if (!token) return {Step::missing};
    std::string tag;
    if (token->type_is("*"))
        tag = "*";
    else if (token->is_name())
        tag = utf8(token->tag);
    else
        py::raise(PyExc_SyntaxError, "invalid descendant");
    // Tested before "{}" is removed, or "{}*" would turn into "*" and take tags of every
    // namespace.
    if (wildcard(tag)) return {Step::descendant, wildcard_test(tag)};
    if (starts_with(tag, "{}")) tag.erase(0, 2);
    if (tag == "*") return {Step::descendant, {TagTest::any, {}, {}}};
    return {Step::descendant, {TagTest::exact, tag, {}}};
}

// Reads the tokens after "[" up to "]" and picks the step by their signature: an operator stands
// for itself, a name for "-", a quoted string for "'". `predicate` gets one entry per signature
// token, so [@id='x'] gives "@-='" with the name at index 1 and the value last. A path that ends
// before "]" gives a `missing` step.
Step predicate_step(Tokenizer& next) {
    std::string signature;
    std::vector<nb::str> predicate;
    for (;;) {
        std::optional<Token> token = next.next();
        if (!token) return {Step::missing};
        if (token->type_is("]")) break;
        if (token->blank()) continue;
        Py_ssize_t n = PyUnicode_GET_LENGTH(token->type.ptr());
        if (n > 0) {
            Py_UCS4 first = PyUnicode_READ_CHAR(token->type.ptr(), 0);
            if (first == '\'' || first == '"') {
                // Both kinds of quote are written as "'" in the signature, and the text without
                // its quotes moves to the tag, where the value is read later.
                nb::object inner = py::check(PyUnicode_Substring(token->type.ptr(), 1, n - 1));
                token = Token{py::text("'"), nb::steal<nb::str>(inner.release())};
            }
            signature += utf8(token->type);
        } else {
            signature += "-";
        }
        predicate.push_back(token->tag);
    }
    // Called just behind signatures that begin with "-", so there is a first entry; an empty "[]"
    // matches no signature and ends as an invalid predicate.
    auto numeric_first = [&] { return looks_numeric(predicate[0]); };
    if (signature == "@-") {
        Step s{Step::has_attr};
        s.key = utf8(predicate[1]);
        return s;
    }
    if (signature == "@-='" || signature == "@-!='") {
        Step s{signature == "@-='" ? Step::attr_eq : Step::attr_ne};
        s.key = utf8(predicate[1]);
        s.value = utf8(predicate.back());
        return s;
    }
    // [b] asks for a child, while [2] has the same signature and goes on to the position case
    // below.
    if (signature == "-" && !numeric_first()) return {Step::has_child, child_test(utf8(predicate[0]))};
    if (signature == ".='" || signature == ".!='" ||
        ((signature == "-='" || signature == "-!='") && !numeric_first())) {
        Step s{signature.find("!=") == std::string::npos ? Step::text_eq : Step::text_ne};
        std::string tag = utf8(predicate[0]);
        // The "." operator has an empty tag, which is how [.='x'] is told from [b='x'].
        s.of_self = tag.empty();
        if (!s.of_self) s.test = child_test(tag);
        s.value = utf8(predicate.back());
        return s;
    }
    if (signature == "-" || signature == "-()" || signature == "-()-") {
        Step s{Step::position};
        if (signature == "-") {
            std::optional<long long> n = integer_of(predicate[0]);
            if (!n) py::raise(PyExc_ValueError, "invalid literal for int()");  // excluded by looks_numeric
            s.index = *n - 1;
            // Refuses [0], and also [-1], which looks_numeric() lets through.
            if (s.index < 0) py::raise(PyExc_SyntaxError, "XPath position >= 1 expected");
        } else {
            if (PyUnicode_CompareWithASCIIString(predicate[0].ptr(), "last") != 0)
                py::raise(PyExc_SyntaxError, "unsupported function");
            if (signature == "-()-") {
                // The minus sign is part of the name token: "last()-1" gives "last", "()" and
                // "-1", so n is -1 and the index -2. With spaces, as in "last() - 1", there is one
                // token more and the predicate is invalid.
                std::optional<long long> n = integer_of(predicate[2]);
                if (!n) py::raise(PyExc_SyntaxError, "unsupported expression");
                s.index = *n - 1;
                // "last()-0" gives -1 and is refused here, though [last()] itself has that index.
                if (s.index > -2) py::raise(PyExc_SyntaxError, "XPath offset from last() must be negative");
            } else {
                s.index = -1;
            }
        }
        return s;
    }
    py::raise(PyExc_SyntaxError, "invalid predicate");
}

// --- running the steps -------------------------------------------------------------

class Run {
public:
    // Keeps a reference to `doc`, which must outlive the run. One Run serves all steps of a path,
    // so that they share the parent map.
    Run(const Document& doc, uint32_t context) : doc_(doc), context_(context) {}

    // Results follow the order of `in`. Duplicates are removed for `parent` alone: where one
    // selected element lies inside another, a descendant step gives the nodes below both of them
    // twice.
    std::vector<uint32_t> apply(const Step& step, const std::vector<uint32_t>& in) {
        std::vector<uint32_t> out;
        switch (step.kind) {
            case Step::child:
                for (uint32_t e : in)
                    for (uint32_t c : children(doc_, e))
                        if (step.test(doc_.tag(c))) out.push_back(c);
                break;
            case Step::star:
                for (uint32_t e : in)
                    for (uint32_t c : children(doc_, e)) out.push_back(c);
                break;
            case Step::self:
                out = in;
                break;
            case Step::parent: {
                // The context element has no entry in the map, so ".." on it selects nothing,
                // while ".." on its children selects it once.
                const auto& parents = parent_map();
                std::unordered_set<uint32_t> seen;
                for (uint32_t e : in) {
                    auto it = parents.find(e);
                    if (it != parents.end() && seen.insert(it->second).second) out.push_back(it->second);
                }
                break;
            }
            case Step::descendant:
                for (uint32_t e : in)
                    each_descendant(e, [&](uint32_t d) {
                        if (step.test(doc_.tag(d))) out.push_back(d);
                    });
                break;
            case Step::has_attr:
                for (uint32_t e : in)
                    if (doc_.attr(e, std::string_view(step.key))) out.push_back(e);
                break;
            case Step::attr_eq:
            case Step::attr_ne:
                for (uint32_t e : in) {
                    auto value = doc_.attr(e, std::string_view(step.key));
                    // Both forms need the attribute to be there: an element without it passes
                    // neither [@k='v'] nor [@k!='v'].
                    bool keep =
                        step.kind == Step::attr_eq ? value && *value == step.value : value && *value != step.value;
                    if (keep) out.push_back(e);
                }
                break;
            case Step::has_child:
                for (uint32_t e : in)
                    for (uint32_t c : children(doc_, e))
                        if (step.test(doc_.tag(c))) {
                            out.push_back(e);
                            // One matching child is enough; going on would add the element again
                            // for each further match.
                            break;
                        }
                break;
            case Step::text_eq:
            case Step::text_ne: {
                bool want_equal = step.kind == Step::text_eq;
                for (uint32_t e : in) {
                    if (step.of_self) {
                        if ((whole_text(e) == step.value) == want_equal) out.push_back(e);
                        continue;
                    }
                    // The != form asks for some matching child whose text differs, not for the
                    // absence of an equal one. With two b children, "x" and "y", an element passes
                    // both [b='x'] and [b!='x'], and with no b child it passes neither.
                    for (uint32_t c : children(doc_, e))
                        if (step.test(doc_.tag(c)) && (whole_text(c) == step.value) == want_equal) {
                            out.push_back(e);
                            break;
                        }
                }
                break;
            }
            case Step::position: {
                // Positions count among all siblings of the same tag, not among the nodes earlier
                // predicates left: a[@k][1] takes an element that has k and is also the first a of
                // its parent. The context element has no parent here and is dropped.
                const auto& parents = parent_map();
                for (uint32_t e : in) {
                    auto it = parents.find(e);
                    if (it == parents.end()) continue;
                    std::vector<uint32_t> same;
                    uint32_t tag = doc_.nodes[e].tag;
                    for (uint32_t c : children(doc_, it->second))
                        if (doc_.nodes[c].tag == tag) same.push_back(c);
                    long long n = static_cast<long long>(same.size());
                    // With three siblings, [last()-1] is -2 and gives 3 - 2 = 1, the second one.
                    // [4] is 3, which is not below 3, so nothing matches.
                    long long i = step.index < 0 ? n + step.index : step.index;
                    if (i >= 0 && i < n && same[static_cast<size_t>(i)] == e) out.push_back(e);
                }
                break;
            }
            case Step::missing:
                break;
        }
        return out;
    }

private:
    const Document& doc_;
    uint32_t context_;
    std::optional<std::unordered_map<uint32_t, uint32_t>> parents_;

    // The descendants of `node` in document order, without `node` itself.
    template <class F>
    void each_descendant(uint32_t node, F&& f) const {
        // `open` holds the nodes whose next sibling is still to be visited, in place of recursion,
        // so a deep document does not use up the call stack. `node` itself is not pushed, which
        // keeps the walk from moving on to its siblings.
        std::vector<uint32_t> open;
        uint32_t c = doc_.nodes[node].first_child;
        for (;;) {
            if (c != npos) {
                f(c);
                open.push_back(c);
                c = doc_.nodes[c].first_child;
                continue;
            }
            if (open.empty()) return;
            c = doc_.nodes[open.back()].next_sibling;
            open.pop_back();
        }
    }

    // Parents of the context element's descendants: nothing above it is seen.
    const std::unordered_map<uint32_t, uint32_t>& parent_map() {
        // Built at the first step that needs it and kept for the rest of the run. The order of the
        // walk does not matter, as each node has one parent.
        if (!parents_) {
            parents_.emplace();
            std::vector<uint32_t> todo{context_};
            while (!todo.empty()) {
                uint32_t p = todo.back();
                todo.pop_back();
                for (uint32_t c : children(doc_, p)) {
                    (*parents_)[c] = p;
                    todo.push_back(c);
                }
            }
        }
        return *parents_;
    }

    // "".join(element.itertext()): its text, then each child's whole text and tail.
    std::string whole_text(uint32_t node) const {
        std::string out;
        auto add = [&](std::optional<std::string_view> s) {
            if (s) out.append(*s);
        };
        add(doc_.text(node));
        std::vector<uint32_t> open;
        uint32_t c = doc_.nodes[node].first_child;
        for (;;) {
            if (c != npos) {
                add(doc_.text(c));
                open.push_back(c);
                c = doc_.nodes[c].first_child;
                continue;
            }
            if (open.empty()) return out;
            // A child's tail may be added only once its whole subtree is done. For
            // <a>x<b>y</b>z</a>, a gives "xyz" and b gives "y": the tail of the starting node is
            // left out.
            uint32_t done = open.back();
            open.pop_back();
            add(doc_.tail(done));
            c = doc_.nodes[done].next_sibling;
        }
    }
};

// Paths that are no str fail as ElementPath fails on them: the slice of the
// path, then the hash of the cache key, then the tokenizer's expression.
[[noreturn]] void refuse_path(nb::handle path) {
    // This is path[-1:], where an int already fails. A bytes path passes the slice and the hash
    // and fails in findall, whose expression is made for str.
    nb::object last = py::check(PySlice_New(nb::int_(-1).ptr(), Py_None, Py_None));
    py::check(PyObject_GetItem(path.ptr(), last.ptr()));
    if (PyObject_Hash(path.ptr()) == -1) py::raise_current();
    py::import_attr("xml.etree.ElementPath", "xpath_tokenizer_re").attr("findall")(path);
    // Reached when none of the calls above raised; the function must not return.
    py::raise(PyExc_TypeError, "expected string or bytes-like object");
}

}  // namespace

bool plain_tag_path(nb::handle path, nb::handle namespaces) {
    if (!namespaces.is_none()) return false;
    std::string_view text;
    // Owns the text that the view points into, so it must live as long as the view.
    std::string holder;
    if (PyUnicode_Check(path.ptr())) {
        holder = utf8(path);
        text = holder;
    } else if (PyBytes_Check(path.ptr())) {
        text = std::string_view(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    } else {
        return false;
    }
    // These prefixes have a meaning of their own in child_test(), and the scan below would miss
    // them because it ignores what is inside braces.
    if (text.size() >= 3 && text[0] == '{' && (text[1] == '}' || (text[1] == '*' && text[2] == '}'))) return false;
    bool outside_braces = true;
    for (char c : text) {
        if (c == '{')
            outside_braces = false;
        else if (c == '}')
            outside_braces = true;
        else if (outside_braces && (c == '/' || c == '*' || c == '[' || c == '@' || c == '.'))
            return false;
    }
    return true;
}

// Takes `path` literally as one tag, so it suits paths that plain_tag_path() accepts. The name is
// resolved to its id once and the children are compared by id; a name without an id ends the
// search at once.
std::vector<uint32_t> children_tagged(const Document& doc, uint32_t node, nb::handle path) {
    std::vector<uint32_t> out;
    if (!PyUnicode_Check(path.ptr())) return out;  // a bytes path equals no tag
    uint32_t tag = doc.name_id(utf8(path));
    if (tag == npos) return out;
    for (uint32_t c : children(doc, node))
        if (doc.nodes[c].tag == tag) out.push_back(c);
    return out;
}

// Parses the whole path, then runs it from `node`. Python errors raised on the way, from the
// namespace map included, reach the caller.
PathMatches iterfind(const Document& doc, uint32_t node, nb::handle path_in, nb::handle namespaces) {
    if (!PyUnicode_Check(path_in.ptr())) refuse_path(path_in);
    nb::object path = nb::borrow(path_in);
    Py_ssize_t size = PyUnicode_GET_LENGTH(path.ptr());
    // A path ending in "/" selects every child there.
    if (size > 0 && PyUnicode_READ_CHAR(path.ptr(), size - 1) == '/')
        path = py::check(PyUnicode_Concat(path.ptr(), py::text("*").ptr()));
    if (py::truthy(namespaces)) {
        // ElementPath keys its cache by the sorted map: what that refuses, it refuses.
        nb::object items = py::import_attr("builtins", "sorted")(py::call_method(namespaces, py::intern("items")));
        // The tuple serves for its hash alone, which fails when a value in the map is unhashable.
        nb::object key = py::check(PySequence_Tuple(items.ptr()));
        if (PyObject_Hash(key.ptr()) == -1) py::raise_current();
    }
    if (PyUnicode_GET_LENGTH(path.ptr()) > 0 && PyUnicode_READ_CHAR(path.ptr(), 0) == '/')
        py::raise(PyExc_SyntaxError, "cannot use absolute path on element");

    // Borrows `path`, which must not be reassigned from here on.
    Tokenizer next(path, namespaces);
    PathMatches matches;
    std::optional<Token> token = next.next();
    if (!token) {
        // Set when the path holds no token at all, so that the caller can tell this from a path
        // that matched nothing.
        matches.no_iterator = true;
        return matches;
    }
    std::vector<Step> steps;
    for (;;) {
        if (token->is_name()) {
            steps.push_back({Step::child, child_test(utf8(token->tag))});
        } else if (token->type_is("*")) {
            steps.push_back({Step::star});
        } else if (token->type_is(".")) {
            steps.push_back({Step::self});
        } else if (token->type_is("..")) {
            steps.push_back({Step::parent});
        } else if (token->type_is("//")) {
            // This step and the predicate step take their further tokens from the same tokenizer,
            // so afterwards `token` is still the "//" or "[" that began them.
            steps.push_back(descendant_step(next));
        } else if (token->type_is("[")) {
            steps.push_back(predicate_step(next));
        } else {
            // no such step: ElementPath's table lookup fails on the token
            PyErr_SetObject(PyExc_KeyError, token->type.ptr());
            py::raise_current();
        }
        token = next.next();
        // One "/" between steps is dropped, but none is required, which is how "a[1]" gives two
        // steps. "//" is a token of its own and begins a descendant step in the next round.
        if (token && token->type_is("/")) token = next.next();
        if (!token) break;
    }
    // An unclosed predicate such as "a[b" ends up here, before anything is searched.
    for (const Step& s : steps)
        if (s.kind == Step::missing) py::raise(PyExc_TypeError, "'NoneType' object is not callable");

    Run run(doc, node);
    // The search starts from the context element alone. Each step replaces the list, and an empty
    // list stays empty through the remaining steps.
    matches.nodes.push_back(node);
    for (const Step& s : steps) matches.nodes = run.apply(s, matches.nodes);
    return matches;
}

}  // namespace vyrex::xml
