// The `_corvane_server` extension module: `__version__` and `_run_cli(args)`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <vector>

#include "server/cli.hpp"

namespace {

// Converts `args` to strings; raises TypeError for a str or any non-sequence.
bool convert_args(PyObject* args, std::vector<std::string>& out) {
    // A str is itself a sequence of str, so without this early check "abc" would be accepted and
    // split into the argv ["a", "b", "c"].
    if (PyUnicode_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "argument 'args': Can't extract `str` to `Vec`");
        return false;
    }
    // Both collections.abc.Sequence and PySequence_Check must accept the object, which turns away
    // mappings and other objects that only implement __getitem__.
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return false;
    PyObject* sequence_type = PyObject_GetAttrString(abc, "Sequence");
    Py_DECREF(abc);
    if (!sequence_type) return false;
    int is_sequence = PyObject_IsInstance(args, sequence_type);
    Py_DECREF(sequence_type);
    // A negative result means isinstance raised; that exception stays set and is returned to the
    // caller.
    if (is_sequence < 0) return false;
    if (!is_sequence || !PySequence_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "argument 'args': expected a sequence of str");
        return false;
    }
    Py_ssize_t n = PySequence_Size(args);
    if (n < 0) return false;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference, so each exit after this point releases item.
        PyObject* item = PySequence_GetItem(args, i);
        if (!item) return false;
        if (!PyUnicode_Check(item)) {
            Py_DECREF(item);
            PyErr_SetString(PyExc_TypeError, "argument 'args': expected a sequence of str");
            return false;
        }
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to item and lives only as long as it does, so it is copied into
        // out before the DECREF; passing size keeps embedded NUL characters. A str that cannot be
        // encoded to UTF-8 fails here with the exception already set.
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (!text) {
            Py_DECREF(item);
            return false;
        }
        out.emplace_back(text, static_cast<std::size_t>(size));
        Py_DECREF(item);
    }
    return true;
}

PyObject* run_cli(PyObject*, PyObject* positional, PyObject* keywords) {
    static const char* keyword_names[] = {"args", nullptr};
    PyObject* args = nullptr;
    // "O" accepts any object, so all type checking happens in convert_args; args may be passed by
    // position or as the keyword args.
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "O:_run_cli", const_cast<char**>(keyword_names), &args))
        return nullptr;
    std::vector<std::string> argv;
    if (!convert_args(args, argv)) return nullptr;

    int status = 0;
    std::string failure;
    // No Python API may be called while the GIL is released, so exceptions are caught into a
    // std::string and turned into a Python error only after the GIL is taken back. A C++ exception
    // must not cross into the interpreter.
    Py_BEGIN_ALLOW_THREADS try { status = corvane::server::run_cli(std::move(argv)); } catch (const std::exception& e) {
        failure = e.what();
        status = -1;
    } catch (...) {
        failure = "command ended abnormally";
        status = -1;
    }
    // A negative status returned normally by run_cli also lands here, with an empty message.
    Py_END_ALLOW_THREADS if (status < 0) {
        PyErr_SetString(PyExc_RuntimeError, failure.c_str());
        return nullptr;
    }
    return PyLong_FromLong(status);
}

// The function takes three arguments, so it is cast through a plain function pointer to the
// PyCFunction type; METH_KEYWORDS makes Python pass the keyword dict as the third argument.
PyMethodDef run_cli_def = {"_run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_cli)),
                           METH_VARARGS | METH_KEYWORDS,
                           "_run_cli(args)\n--\n\n"
                           "Run the CLI with `args` (an argv list including the program name) and\n"
                           "return a process exit code. The GIL is released while the command runs."};

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    // The module is bound as the function's self, and its name becomes the function's __module__.
    PyObject* function = PyCFunction_NewEx(&run_cli_def, module, name);
    Py_DECREF(name);
    if (!function) return -1;
    // PyModule_AddObject takes the reference only on success, so it is released here on failure.
    if (PyModule_AddObject(module, "_run_cli", function) < 0) {
        Py_DECREF(function);
        return -1;
    }
    if (PyModule_AddStringConstant(module, "__version__", corvane::server::kVersion) < 0) return -1;
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_corvane_server", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// PyModuleDef_Init returns the definition for multi-phase initialization, so exec_module runs once
// the import system has created the module object.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__corvane_server() {
    return PyModuleDef_Init(&module_def);
}
