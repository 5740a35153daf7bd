// The entry point of the Python module `ondrix`. A program that embeds the interpreter links
// ondrix_core and registers it before the interpreter starts:
//   PyImport_AppendInittab("ondrix", PyInit_ondrix);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyMODINIT_FUNC PyInit_ondrix(void);
