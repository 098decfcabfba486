// Pattern: the banner lines that announce a device execution in a task log.
#include "log/commands/parser/_base_reader_core/banner_match.hpp"
#include "log/commands/parser/_base_reader_core/module.hpp"

namespace vyrex::base_reader {

void define_pattern() {
    nb::object compile = core::py::global(module, "re").attr("compile");
    core::ClassBuilder b(module, "Pattern", {}, "Regular expressions of device banner lines.");
    b.attr("pattern_command", compile(banner::kCommand));
    b.attr("pattern_config_ping", compile(banner::kConfigPing));
    b.attr("pattern_ping_ip", compile(banner::kPingIp));
    b.finish();
}

}  // namespace vyrex::base_reader
