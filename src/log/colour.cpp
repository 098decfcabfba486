// Terminal colours for log text: the SGR palette enumerations and the
// formatters that paint a record's message by the colours named on the record
// or by its level. Only the message is painted; the painted (or plain) text is
// left in the record's `coloured_message` for the line format to use.
#include "core/module.hpp"
#include "core/pyclass.hpp"

#include <string>

namespace vyrex::colour {
namespace {

// Set first at module initialisation; the functions below find the palettes through it when they
// run, not when they are defined.
core::Kept module;
// Classes needed by the methods below.
core::Kept ColourizingFormatter;
// Both class handles are filled in after their methods are registered. The methods read them only
// when called, as the class from which super() starts its search.
core::Kept ColouredLogLevelFormatter;

const char* const ESC = "\x1b";

std::string sgr(int parameter) {
    return std::string(ESC) + "[" + std::to_string(parameter) + "m";
}

// The escape text of the module's own Style.RESET, looked up at call time.
nb::object reset_text() {
    return core::py::global(module, "Style").attr("RESET").attr("value");
}

// Uses Python's own "+", so a message that is not text raises the interpreter's error, passed on
// here as an exception. The result is a new reference, hence the steal.
nb::object concat(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

// ---------------------------------------------------------------------------
// Palette

nb::object apply(nb::handle self, nb::handle msg) {
    // FgColour.RED applied to "hi" gives ESC[31m, hi, ESC[0m, ESC[39m.
    return concat(concat(self.attr("value"), msg), reset_text());
}

// Joins the codes in argument order with nothing between them. Falsy entries are skipped, so the
// None that stands for "no colour named" can be passed straight in.
nb::object mix(nb::handle, nb::args colours) {
    nb::list codes = core::py::new_list();
    for (nb::handle colour : colours)
        if (core::py::truthy(colour)) codes.append(colour.attr("value"));
    return core::py::text("").attr("join")(codes);
}

nb::object paint(nb::handle cls, nb::handle msg, nb::args colours) {
    bool any = false;
    for (nb::handle colour : colours)
        if (core::py::truthy(colour)) {
            any = true;
            break;
        }
    // With no colour the message comes back as the same object, without a reset sequence and
    // without needing to be text.
    if (!any) return nb::borrow(msg);
    // Called through `cls`, so a subclass that overrides `mix` is respected. `colours` is already
    // the argument tuple and is handed over whole, None entries included.
    PyObject* mixed = PyObject_Call(cls.attr("mix").ptr(), colours.ptr(), nullptr);
    if (!mixed) core::py::raise_current();
    return concat(concat(nb::steal(mixed), msg), reset_text());
}

void define_palette() {
    core::ClassBuilder b(module, "Palette");
    b.def("apply", "self, msg", apply);
    b.def_classmethod("mix", "cls, *colours", mix, "mixes multiple colors together and return one color code");
    b.def_classmethod("paint", "cls, msg, *colours", paint);
    b.finish();
}

// Palette must exist in the module by now. It comes before Enum among the bases because Enum has
// to be last; the members thereby gain `apply`, `mix` and `paint`.
void define_enum(const char* name, const std::vector<std::pair<const char*, std::string>>& members) {
    core::ClassBuilder b(module, name, {core::py::global(module, "Palette"), core::py::import_attr("enum", "Enum")});
    for (const auto& [member, value] : members) b.attr(member, core::py::text(value));
    b.finish();
}

// The order matters: define_enums derives each code from the index, so moving a name changes its
// colour. The loop there reads exactly sixteen entries.
const char* const COLOUR_NAMES[] = {"BLACK",        "RED",           "GREEN",       "YELLOW",         "BLUE",
                                    "MAGENTA",      "CYAN",          "WHITE",       "BRIGHT_BLACK",   "BRIGHT_RED",
                                    "BRIGHT_GREEN", "BRIGHT_YELLOW", "BRIGHT_BLUE", "BRIGHT_MAGENTA", "BRIGHT_CYAN",
                                    "BRIGHT_WHITE"};

void define_enums() {
    define_enum("Style", {{"BOLD", sgr(1)}, {"LIGHT", sgr(2)}, {"RESET", sgr(0) + sgr(39)}});
    std::vector<std::pair<const char*, std::string>> fg, bg;
    for (int i = 0; i < 16; ++i) {
        // The codes form two separate runs of eight. Index 1 (RED) gives 31 and, for the
        // background, 41; index 9 (BRIGHT_RED) gives 91 and 101.
        int base = i < 8 ? 30 + i : 90 + (i - 8);
        fg.emplace_back(COLOUR_NAMES[i], sgr(base));
        bg.emplace_back(COLOUR_NAMES[i], sgr(base + 10));
    }
    define_enum("FgColour", fg);
    define_enum("BgColour", bg);
}

// ---------------------------------------------------------------------------
// Formatters

// The member of `palette` named by the record attribute `attribute` in any
// letter case, or None. A value that is not text names no colour: a record
// must never be lost because a caller set one of these to None or a number.
nb::object member_named(nb::handle record, const char* attribute, const char* palette) {
    // A missing attribute becomes the text "null", which is upper-cased to "NULL", matches no
    // member and so ends as None like any unknown name.
    nb::object value = nb::getattr(record, attribute, core::py::text("null"));
    if (!PyUnicode_Check(value.ptr())) return nb::none();
    nb::object name = value.attr("upper")();
    nb::object members = core::py::global(module, palette).attr("__members__");
    // `get` on the member mapping yields None for an unknown name, where indexing the enum would
    // raise KeyError.
    return members.attr("get")(name);
}

// Writes `coloured_message` even when no colour is named, so a line format can rely on it. The
// result tells level_apply_colour whether the record chose its own colours.
nb::object colourizing_apply_colour(nb::handle, nb::handle record) {
    nb::object fg = member_named(record, "colour", "FgColour");
    nb::object bg = member_named(record, "bg_colour", "BgColour");
    nb::object style = member_named(record, "style", "Style");
    nb::object palette = core::py::global(module, "Palette");
    // `message` must already be on the record; logging's Formatter.format sets it before it calls
    // formatMessage. For colour "red" and style "bold" the prefix is ESC[31m then ESC[1m.
    record.attr("coloured_message") = palette.attr("paint")(record.attr("message"), fg, bg, style);
    return nb::bool_(!fg.is_none() || !bg.is_none() || !style.is_none());
}

nb::object colourizing_format_message(nb::handle self, nb::handle record) {
    // Has to run before the base formatMessage, which fills the line format from the record's
    // attributes. The lookup goes through `self`, so the level formatter's version is used for its
    // instances.
    self.attr("_apply_colour")(record);
    return core::super(ColourizingFormatter, self).attr("formatMessage")(record);
}

void define_colourizing_formatter() {
    core::ClassBuilder b(module, "ColourizingFormatter", {core::py::import_attr("logging", "Formatter")});
    b.def("formatMessage", "self, record", colourizing_format_message);
    b.def("_apply_colour", "self, record", colourizing_apply_colour);
    ColourizingFormatter = b.finish();
}

nb::object level_apply_colour(nb::handle self, nb::handle record) {
    // Colours named on the record win over the level. The base call has also stored the plain
    // message by now, so the early returns below leave `coloured_message` set.
    if (core::py::truthy(core::super(ColouredLogLevelFormatter, self).attr("_apply_colour")(record)))
        return nb::bool_(false);
    // The level number must match a key exactly: INFO, or a custom level such as 25, has no entry
    // and stays plain.
    nb::object entry = self.attr("LEVEL_MAP").attr("get")(record.attr("levelno"));
    if (!core::py::truthy(entry)) return nb::bool_(false);
    record.attr("coloured_message") = entry(record.attr("message"));
    return nb::bool_(true);
}

// Maps level numbers to callables that take the message and return it painted. The `apply` entries
// are methods bound to enum members, so the palettes must be defined before this runs.
nb::object level_map() {
    nb::object logging = core::py::import("logging");
    nb::object fg = core::py::global(module, "FgColour");
    // Two codes are needed here, which `apply` on a single member cannot give, so this goes
    // through `paint`: ESC[1m, then ESC[31m, then the message and the reset.
    nb::object critical =
        core::function({"<lambda>", "msg", nullptr, "ColouredLogLevelFormatter.<lambda>", "vyrex.log.colour"},
                       [](nb::handle msg) -> nb::object {
                           nb::object palette = core::py::global(module, "Palette");
                           return palette.attr("paint")(msg, core::py::global(module, "Style").attr("BOLD"),
                                                        core::py::global(module, "FgColour").attr("RED"));
                       });
    nb::dict map = core::py::new_dict();
    map[logging.attr("DEBUG")] = fg.attr("CYAN").attr("apply");
    map[logging.attr("WARNING")] = fg.attr("YELLOW").attr("apply");
    map[logging.attr("ERROR")] = fg.attr("RED").attr("apply");
    map[logging.attr("CRITICAL")] = critical;
    return map;
}

void define_level_formatter() {
    // The base class is read from its handle, so define_colourizing_formatter must have run.
    core::ClassBuilder b(module, "ColouredLogLevelFormatter", {ColourizingFormatter.get()});
    b.attr("LEVEL_MAP", level_map());
    b.def("_apply_colour", "self, record", level_apply_colour);
    ColouredLogLevelFormatter = b.finish();
}

}  // namespace
}  // namespace vyrex::colour

VYREX_MODULE(colour, m) {
    using namespace vyrex::colour;
    // The order from here on is required: the handle first, then Palette, the enums built on it,
    // the base formatter, and last the level formatter, which needs both FgColour and that base.
    module = m;
    core::set_doc(m,
                  "Terminal colours for log records: the Style, FgColour and BgColour palettes and the "
                  "formatters that paint a record's message by its colours or its level.");
    core::import_modules(m, {"enum", "logging"});
    define_palette();
    define_enums();
    define_colourizing_formatter();
    define_level_formatter();
}
