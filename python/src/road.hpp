// The road of the fit over whole series (kelmora.road): one series, the columns of a 2-D block,
// or the groups of a key column, on several threads with the GIL released.
#pragma once

#include <pybind11/pybind11.h>

namespace kelmora::python {

void add_road(pybind11::module_& m);

}  // namespace kelmora::python
