// Each export of the table as a numpy ufunc (ufuncs.cpp).
#pragma once

#include <Python.h>

namespace kelmora::python {

// {(library, name): ufunc} for every row of the export table; a new reference, or nullptr with a
// Python error set.
PyObject* make_ufuncs();

}  // namespace kelmora::python
