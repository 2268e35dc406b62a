// The compiled part of the Python package: velkin._native.
#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_recorder_bindings(py::module_& m);

PYBIND11_MODULE(_native, m) {
  m.doc() = "velkin native core";
  m.attr("__version__") = VELKIN_VERSION;
  register_recorder_bindings(m);
}
