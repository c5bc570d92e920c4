// Each export of the table as a numpy ufunc (ufuncs.cpp).
#pragma once

#include <Python.h>

namespace kelmora::python {

// {(library, name): ufunc} for every row of the export table; a new reference, or nullptr with a
// Python error set.
PyObject* make_ufuncs();

// For the tests: whether the last checked loop (an argument converted and checked) ran holding
// the GIL (1) or not (0); -1 before any ran.
int checked_loop_held_gil();

// Sets the call for ufunc arguments that may mark values missing (kelmora._masked.call) and the
// type of the where= it passes on; both borrowed, kept.
void set_masked_call(PyObject* call, PyObject* unmarked_type);

// For the tests: the lane width (2, 4 or 8 doubles; 0 for the widest) of the loops over contiguous
// arrays; false, changing nothing, for one this CPU lacks.
bool set_ufunc_lanes(int lanes);

}  // namespace kelmora::python
