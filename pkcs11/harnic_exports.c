/* The shared library's own translation unit: the exported functions live in
 * harnic_core, which is linked in whole; the version script (Linux) or the
 * .def file (Windows) picks the 69 exports. */
typedef int harnic_shared_library_unit;
