#include "core/pyops.hpp"

namespace core {

namespace {
// Guarded by the GIL.
int pauses = 0;
bool was_enabled = false;
}  // namespace

CollectorPause::CollectorPause() {
    if (pauses++ == 0) was_enabled = PyGC_Disable() == 1;
}

CollectorPause::~CollectorPause() {
    if (--pauses == 0 && was_enabled) PyGC_Enable();
}

}  // namespace core
