// python/common/guard.cpp: InternalFailure and the translation of C++ exceptions
// into Python exceptions at the module's boundary.
#include "python/common/guard.hpp"
#include "engine/internal_failure.hpp"
#include "python/common/process_once.hpp"
#include "python/common/ref.hpp"

namespace corvanet::py {

namespace {

constexpr const char internal_failure_doc[] =
    "Raised when native code called from Python fails.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it\n"
    "will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.";

constexpr std::string_view default_failure_text = "the native code failed without a message";

// Holds the class once made; raising the exception again reuses it, so an except clause keeps
// matching the same class object.
ProcessOnce internal_failure_once;

}  // namespace

// The pointer is borrowed from internal_failure_once, so callers must not release it.
PyObject* internal_failure_class() noexcept {
    PyObject* cls = internal_failure_once.get([] {
        return PyErr_NewExceptionWithDoc("native_runtime.InternalFailure", internal_failure_doc,
                                         PyExc_BaseException, nullptr);
    });
    if (cls == nullptr) Py_FatalError("corvanet_py: cannot create the InternalFailure exception class");
    return cls;
}

void raise_internal_failure(std::string_view message, const std::source_location& where) noexcept {
    if (message.empty()) message = default_failure_text;
    // The precision in %.*s bounds the read, since a string_view need not end in a null byte.
    // Writing this first keeps the notice even if building the Python exception fails.
    std::fprintf(stderr, "corvanet_py: internal failure at %s:%u in %s: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), static_cast<int>(message.size()),
                 message.data());
    raise_with_text(internal_failure_class(), message);
}

void raise_with_text(PyObject* type, std::string_view text) noexcept {
    // With "replace", a malformed byte becomes U+FFFD instead of raising UnicodeDecodeError: the
    // bytes 61 FF 62 decode to three characters.
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return;  // MemoryError is set instead
    PyErr_SetObject(type, message.get());
}

PyObject* report_null_object(const std::source_location& where) noexcept {
    // This reports and clears the pending error, which setting the next exception would otherwise
    // discard.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    raise_internal_failure("PyObject pointer is null", where);
    return nullptr;
}

void translate_current_exception(const std::source_location& entry) noexcept {
    try {
        // Rethrows the exception in flight so the handlers below can sort it by type; with none in
        // flight this would end the process.
        throw;
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure.message(), failure.where());
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler must precede that one to yield
        // MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_internal_failure(error.what(), entry);
    } catch (...) {
        // The empty view selects default_failure_text.
        raise_internal_failure({}, entry);
    }
}

}  // namespace corvanet::py
