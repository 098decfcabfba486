// Pattern: the banner lines that announce a device execution in a task log.
#include "module.hpp"

namespace vyrex::base_reader {

void define_pattern() {
    nb::object compile = core::global(module, "re").attr("compile");
    core::ClassBuilder b(module, "Pattern", {}, "Regular expressions of device banner lines.");
    b.attr("pattern_command",
           compile(R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)"));
    b.attr("pattern_config_ping",
           compile(R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)"));
    b.attr("pattern_ping_ip", compile(R"(^Target IP address: (?P<ip>[\d\.]+)$)"));
    b.finish();
}

}  // namespace vyrex::base_reader
