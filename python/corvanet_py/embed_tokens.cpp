// python/corvanet_py/embed_tokens.cpp: StaticEmbedding.embed_tokens: exclusive access
// to the instance, the conversion of a Python sequence into token IDs, and
// the result as a list of floats.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "python/common/args.hpp"
#include "python/common/guard.hpp"
#include "python/corvanet_py/instance.hpp"
#include "python/common/ref.hpp"
#include "engine/static_embedding.hpp"
#include "python/common/token_ids.hpp"

namespace corvanet::py {

namespace {

constexpr const char* embed_parameters[] = {"tokens"};
constexpr Signature embed_signature{
    .display_name = "StaticEmbedding.embed_tokens()",
    .names = embed_parameters,
    .required = 1,
};

// ---- exclusive access ---------------------------------------------------

constexpr std::uintptr_t held = ~std::uintptr_t{0};

// Holds the instance's flag for one call and frees it on every way out,
// an internal failure thrown through the call included.
class Borrow {
public:
    explicit Borrow(std::uintptr_t& flag) noexcept : flag_(flag) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    bool claim() noexcept {
        std::uintptr_t expected = 0;
        claimed_ = flag_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                                 std::memory_order_relaxed);
        return claimed_;
    }
    ~Borrow() {
        if (claimed_) flag_.store(0, std::memory_order_release);
    }

private:
    std::atomic_ref<std::uintptr_t> flag_;
    bool claimed_ = false;
};

// ---- token IDs ----------------------------------------------------------

// Token IDs of one call. Short sequences, the common case, stay in the
// inline array, so a typical call allocates nothing for its tokens. Room
// beyond it is left uninitialised: only the IDs appended are ever read.
class TokenIds {
public:
    TokenIds() noexcept = default;
    TokenIds(const TokenIds&) = delete;
    TokenIds& operator=(const TokenIds&) = delete;

    // For the length of a list or tuple, which its items already occupy.
    void reserve_exact(std::size_t count) noexcept {
        if (count <= capacity_) return;
        try {
            grow(count);
        } catch (const std::bad_alloc&) {
        }
    }

    // For the length a __len__ reports, which may be anything (10**18, or 0
    // for a million items): capped, so a lie costs no more than an honest
    // call of that many tokens; beyond the cap the IDs grow by doubling.
    void reserve_hint(std::size_t count) noexcept { reserve_exact(std::min(count, max_hint)); }

    void push_back(std::uint32_t id) {
        if (size_ == capacity_) grow(capacity_ * 2);
        data_[size_++] = id;
    }

    std::span<const std::uint32_t> view() const noexcept { return {data_, size_}; }

private:
    static constexpr std::size_t inline_capacity = 64;
    static constexpr std::size_t max_hint = 4096;

    void grow(std::size_t capacity) {
        auto bigger = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
        std::memcpy(bigger.get(), data_, size_ * sizeof(std::uint32_t));
        heap_ = std::move(bigger);
        data_ = heap_.get();
        capacity_ = capacity;
    }

    std::uint32_t inline_[inline_capacity];
    std::unique_ptr<std::uint32_t[]> heap_;
    std::uint32_t* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = inline_capacity;
};

bool convert_tokens(PyObject* tokens, TokenIds& ids) {
    if (!is_token_sequence(tokens, "a string cannot be converted into a sequence of token IDs")) return false;
    return append_token_ids(tokens, ids);
}

// ---- the method ---------------------------------------------------------

// A result that could not be built is refused before the engine fills it:
// each element costs a list slot and a float object besides the float.
constexpr EmbedOptions embed_options{
    .caller_bytes_per_element = sizeof(PyObject*) + sizeof(PyFloatObject),
};

// Reports a failed PyList_New or PyFloat_FromDouble without a C++ throw:
// on a thread that has never thrown, the first throw needs memory for the
// thread's exception state, and with none left glibc aborts the process.
// The floats made so far go first, which gives back memory for the report.
PyObject* to_list(const std::vector<float>& vector) noexcept {
    if (vector.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(vector.size())));
    if (!list) return report_null_object();
    for (std::size_t i = 0; i < vector.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(static_cast<double>(vector[i]));
        if (value == nullptr) {
            list = Ref();
            return report_null_object();
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list.release();
}

PyObject* StaticEmbedding_embed_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* tokens = nullptr;
        if (!bind_arguments(embed_signature, args, nargsf, kwnames, &tokens)) return nullptr;

        Borrow borrow(as_instance(self)->borrowed);
        if (!borrow.claim()) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return nullptr;
        }

        TokenIds ids;
        if (!convert_tokens(tokens, ids)) {
            add_processing_note("tokens");
            return nullptr;
        }

        auto vector = model_of(self).embed_tokens(ids.view(), embed_options);
        if (!vector) {
            raise_with_text(PyExc_RuntimeError, vector.error().display());
            return nullptr;
        }
        return to_list(*vector);
    });
}

constexpr const char embed_tokens_doc[] =
    "embed_tokens($self, tokens)\n--\n\n"
    "Generates an embedding for a pre-tokenized sequence of token IDs (use whatever tokenization\n"
    "libary you prefer to generate tokens).\n"
    "\n"
    "The tensor is loaded lazily on first call. Embeddings are mean-pooled\n"
    "and optionally normalized.";

}  // namespace

PyMethodDef StaticEmbedding_methods[] = {
    {
        .ml_name = "embed_tokens",
        .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&StaticEmbedding_embed_tokens)),
        .ml_flags = METH_FASTCALL | METH_KEYWORDS,
        .ml_doc = embed_tokens_doc,
    },
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace corvanet::py
