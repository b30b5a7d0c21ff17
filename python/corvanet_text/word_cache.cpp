// python/corvanet_text/word_cache.cpp: the WordCache class over the engine's
// word lookup (engine/word_lookup.hpp): the texts read in place, looked up
// with the interpreter lock released, the words not found handed to the
// caller's encoder in one call, and the gathered IDs returned as
// bytearrays. Also check_texts, the argument check that goes first.
#include <Python.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/word_cache.hpp"
#include "engine/word_lookup.hpp"
#include "engine/word_pieces.hpp"
#include "engine/word_split.hpp"
#include "python/common/args.hpp"
#include "python/common/batch_guard.hpp"
#include "python/common/guard.hpp"
#include "python/common/inputs.hpp"
#include "python/common/memory.hpp"
#include "python/common/ref.hpp"
#include "python/corvanet_text/word_cache.hpp"

namespace corvanet::py {

namespace {

// ---- the texts ----------------------------------------------------------

// Every item of the tuple a str without a lone surrogate; the first that is
// not raises TypeError or ValueError naming its position. The views borrow
// from the tuple's items and are readable without the interpreter lock
// while the tuple is held (a str never changes). A str's kind is its bytes
// per code point.
bool check_items(PyObject* tuple, std::vector<TextUnits>* views) {
    // With views null the items are only checked, as check_texts does; otherwise one view per item
    // is appended, in order. On a failure views may already hold the items before the bad one, so
    // the caller must drop it.
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    PyObject** items = &PyTuple_GET_ITEM(tuple, 0);
    if (views != nullptr) views->reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "texts[%zd] must be str, not %.200s", i, Py_TYPE(item)->tp_name);
            return false;
        }
        // PyUnicode_KIND gives 1, 2 or 4, which are also the widths of a code point in bytes, so
        // the same number serves the view and the choice of scan below. "abc" has kind 1, while
        // one character above U+FFFF makes the whole str kind 4.
        const int kind = PyUnicode_KIND(item);
        const TextUnits view{PyUnicode_DATA(item), static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)),
                             static_cast<unsigned char>(kind), PyUnicode_IS_ASCII(item) != 0};
        // at equal to the length means no surrogate was found. A str of kind 1 holds nothing above
        // U+00FF, so it cannot contain one and is not scanned.
        std::size_t at = view.length;
        if (kind == PyUnicode_2BYTE_KIND) {
            at = find_surrogate(std::span(static_cast<const Py_UCS2*>(view.data), view.length));
        } else if (kind == PyUnicode_4BYTE_KIND) {
            at = find_surrogate(std::span(static_cast<const Py_UCS4*>(view.data), view.length));
        }
        if (at != view.length) {
            PyErr_Format(PyExc_ValueError,
                         "texts[%zd] holds a lone surrogate (U+%04X at position %zu), which has no UTF-8 form: "
                         "the tokenizer cannot read it",
                         i, static_cast<unsigned>(PyUnicode_READ(kind, view.data, at)), at);
            return false;
        }
        if (views != nullptr) views->push_back(view);
    }
    return true;
}

// texts as a tuple (a new reference; a list or other sequence is copied),
// or NULL with TypeError. The tuple holds every text, so another thread
// that changes the caller's list cannot free one while it is being read.
Ref text_tuple(PyObject* texts) {
    // A str and the bytes types are sequences too, and would come apart into single characters or
    // ints, so they are refused before the general test. A generator or a set is no sequence and
    // ends here as well.
    if (PyUnicode_Check(texts) || PyBytes_Check(texts) || PyByteArray_Check(texts) || !PySequence_Check(texts)) {
        PyErr_Format(PyExc_TypeError, "texts must be a str or a sequence of str, not %.200s", Py_TYPE(texts)->tp_name);
        return Ref();
    }
    // An exact tuple comes back as itself with one more reference, without a copy. For other types
    // this can run the object's own iteration code, whose exception is left set while the empty
    // Ref tells the caller.
    return Ref::steal(PySequence_Tuple(texts));
}

// Runs body with the interpreter lock released; an exception it throws is
// carried out and thrown again once the lock is back.
template <class Body>
void released(Body&& body) {
    // body runs without the interpreter lock, so it must not touch a Python object or call the C
    // API, beyond reading memory that the caller keeps alive.
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (...) {
        // An exception that left the block directly would skip the macro that takes the lock back,
        // and the code above would then go on using Python without it. Holding it here lets the
        // lock return first.
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

// Code points looked up per release of the interpreter lock: a few
// milliseconds, after which the call looks for Ctrl-C and lets a writer in.
constexpr std::size_t units_per_chunk = std::size_t{1} << 20;
// Code points looked up per hold of the table's shared lock.
constexpr std::size_t units_per_reader = std::size_t{1} << 16;

// What one word handed to the encoder costs beyond its bytes: see encode_misses.
constexpr std::uint64_t bytes_per_word_asked = 320;

// encode(words) -> (ids, offsets), one range of IDs per word, as
// embed_flat takes them, for the misses listed in which. Copied out, so the
// encoder's buffers may go.
bool encode_misses(PyObject* encode, const MissSet& misses, std::span<const std::uint32_t> which, MissIds& out) {
    // Runs with the interpreter lock held. False means an exception is set and out may be partly
    // filled; tokenize then drops its whole result. Range i of out belongs to the miss which[i],
    // not to miss number i.
    const std::size_t count = which.size();
    // The list, its str objects and what the encoder makes of them (about
    // 260 bytes a word measured through the tokenizers library, all told),
    // judged before any is made.
    // (At most 2**32 words, so the sum cannot wrap.)
    const std::uint64_t bytes = std::uint64_t{count} * bytes_per_word_asked + misses.key_bytes();
    // 1,000 words whose keys take 8,000 bytes are judged as 1,000 * 320 + 8,000 = 328,000 bytes.
    if (!batch_memory_allows(bytes)) {
        PyErr_NoMemory();
        return false;
    }
    // The new list has empty slots until the loop fills them. A list freed half filled, on the
    // early return below, is still released properly, since empty slots are skipped.
    Ref words = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!words) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view key = misses.key(which[i]);
        // Strict decoding works for keys cut from the texts because check_items has already
        // refused lone surrogates, the one kind of code point a str can hold that has no UTF-8
        // form.
        PyObject* word = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
        if (word == nullptr) return false;
        // PyList_SET_ITEM takes over the reference to word, so it is not released here.
        PyList_SET_ITEM(words.get(), static_cast<Py_ssize_t>(i), word);
    }
    // This runs arbitrary Python code. tokenize calls it after its last Reader has gone out of
    // scope, and that must stay so: an encoder that uses the same cache would otherwise meet a
    // lock its own call holds.
    Ref answer = Ref::steal(PyObject_CallOneArg(encode, words.get()));
    if (!answer) return false;
    // A list of two items is refused too: only a tuple, or a subclass of it, of exactly two
    // passes.
    if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
        PyErr_Format(PyExc_TypeError, "encode must return a tuple (ids, offsets), not %.200s",
                     Py_TYPE(answer.get())->tp_name);
        return false;
    }
    // Declared after answer, and so destroyed before it: the views read memory that belongs to the
    // objects in the answer, and the buffers have to be let go while those objects still exist.
    BufferView ids_buffer, offsets_buffer;
    IntView ids, offsets;
    if (!integer_buffer(PyTuple_GET_ITEM(answer.get(), 0), "ids", ids_buffer, ids)) return false;
    if (!integer_buffer(PyTuple_GET_ITEM(answer.get(), 1), "offsets", offsets_buffer, offsets)) return false;
    if (!copy_offsets(offsets, ids.size, out.offsets)) return false;
    // Each word needs a start and an end, and neighbours share one: 3 words take 4 offsets, such
    // as 0, 2, 2, 5, where the second word has no IDs.
    if (out.offsets.size() != count + 1) {
        PyErr_Format(PyExc_ValueError, "encode returned %zu offsets for %zu words; it must return one more than words",
                     out.offsets.size(), count);
        return false;
    }
    // The first test keeps the byte count within size_t, the second asks whether that much memory
    // may be used. Both come before the reserve, so an oversized answer is refused without an
    // attempt to allocate it.
    if (ids.size > SIZE_MAX / sizeof(std::uint32_t) ||
        !batch_memory_allows(std::uint64_t{ids.size} * sizeof(std::uint32_t))) {
        throw std::bad_alloc();
    }
    out.ids.reserve(ids.size);
    for (std::size_t k = 0; k < ids.size; ++k) {
        // 128 bits hold a signed -1 and an unsigned 2**64 - 1 unchanged, so a single comparison
        // catches both before the value is narrowed to 32 bits.
        const i128 id = ids.at(k);
        if (id < 0 || id > UINT32_MAX) {
            PyErr_Format(PyExc_OverflowError, "encode returned a token ID out of range for a 32-bit ID at position %zu", k);
            return false;
        }
        out.ids.push_back(static_cast<std::uint32_t>(id));
    }
    return true;
}

// A new bytearray of bytes bytes, judged first.
Ref new_bytes(std::uint64_t bytes, char*& data) {
    // The upper bound is tested before the cast to Py_ssize_t below, which would otherwise turn a
    // huge count negative. data is written only on success, so callers test the Ref before they
    // use it.
    if (bytes > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) || !batch_memory_allows(bytes)) {
        PyErr_NoMemory();
        return Ref();
    }
    // Given a null source, the bytearray is made with its contents uninitialised. The caller has
    // to write every byte before Python code can see it.
    Ref result = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
    if (result) data = PyByteArray_AS_STRING(result.get());
    return result;
}

// ---- the type -----------------------------------------------------------

struct CacheState {
    // In the initialiser list the inner pieces is the parameter, which hides the member of the
    // same name. The cache is built in place from its cap, while the other two are moved in.
    CacheState(SeparatorSet set, std::size_t max_bytes, std::unique_ptr<const WordPieces> pieces)
        : separators(std::move(set)), cache(max_bytes), pieces(std::move(pieces)) {}
    // Configured completely in WordCache_new, before it is moved here; tokenize hands it to the
    // lookup that runs without the interpreter lock.
    SeparatorSet separators;
    WordCache cache;
    // The tokenizer's WordPiece rules, where the words not in the table can
    // be computed here; NULL where every one goes to encode.
    std::unique_ptr<const WordPieces> pieces;
};

// tp_alloc delivers this as zeroed raw memory, in which no CacheState exists yet. The state's
// lifetime runs from the placement new in WordCache_new to the destructor call in
// WordCache_dealloc.
struct WordCacheObject {
    PyObject ob_base;
    alignas(CacheState) unsigned char storage[sizeof(CacheState)];
};

// Valid only while a CacheState lives in the storage. std::launder is needed because the pointer
// is formed from an array of bytes, not from the object that was built there.
CacheState& state_of(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<CacheState*>(reinterpret_cast<WordCacheObject*>(self)->storage));
}

// text must be a str; callers check that first. PyUnicode_READ_CHAR hides the storage width, so ",
// é" gives 0x2C, 0x20, 0xE9 whatever the kind. Order and duplicates are kept, and an empty str
// gives an empty vector.
std::vector<char32_t> code_points(PyObject* text) {
    const Py_ssize_t count = PyUnicode_GET_LENGTH(text);
    std::vector<char32_t> found(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        found[static_cast<std::size_t>(i)] = static_cast<char32_t>(PyUnicode_READ_CHAR(text, i));
    }
    return found;
}

// One of clusters' two items: a tuple of (first, last) code points.
bool convert_ranges(PyObject* value, SeparatorSet::Ranges& out) {
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "clusters must be two tuples of (first, last) code point pairs");
        return false;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(value);
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(value, i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyLong_Check(PyTuple_GET_ITEM(pair, 0)) ||
            !PyLong_Check(PyTuple_GET_ITEM(pair, 1))) {
            PyErr_SetString(PyExc_TypeError, "clusters must be two tuples of (first, last) code point pairs");
            return false;
        }
        char32_t ends[2];
        for (int k = 0; k < 2; ++k) {
            // -1 is both the error value and a legal result, so only a pending exception tells
            // them apart. A real -1 goes on to the range test and gets the ValueError; an int too
            // large for long keeps its OverflowError.
            const long c = PyLong_AsLong(PyTuple_GET_ITEM(pair, k));
            if (c == -1 && PyErr_Occurred()) return false;
            if (c < 0 || c > 0x10FFFF) {
                PyErr_Format(PyExc_ValueError, "clusters: %ld is no code point", c);
                return false;
            }
            ends[k] = static_cast<char32_t>(c);
        }
        out.emplace_back(ends[0], ends[1]);
    }
    return true;
}

// word_pieces: (vocabulary, unknown_id, prefix, max_chars, normalized,
// punctuation, added), as the class's docstring says.
bool convert_word_pieces(PyObject* value, std::unique_ptr<const WordPieces>& out) {
    // Reads the tuple into a Settings value step by step and builds the WordPieces only at the
    // end, so out stays untouched on failure. The items are borrowed from the caller's tuple,
    // while the strings are copied into the settings. False means an exception is set.
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "word_pieces must be a tuple (vocabulary, unknown_id, prefix, max_chars, normalized, "
                        "punctuation, added)");
        return false;
    }
    PyObject* vocabulary = PyTuple_GET_ITEM(value, 0);
    PyObject* normalized = PyTuple_GET_ITEM(value, 4);
    PyObject* added = PyTuple_GET_ITEM(value, 6);
    // The length of normalized is checked here because the loop further down indexes it with
    // PyTuple_GET_ITEM, which does no bounds check of its own.
    if (!PyDict_Check(vocabulary) || !PyTuple_Check(normalized) ||
        PyTuple_GET_SIZE(normalized) != static_cast<Py_ssize_t>(WordPieces::table_size) || !PyTuple_Check(added)) {
        PyErr_Format(PyExc_TypeError,
                     "word_pieces needs a dict vocabulary, a tuple of %zu normalized forms and a tuple of added "
                     "tokens",
                     WordPieces::table_size);
        return false;
    }
    WordPieces::Settings settings;
    const auto id_of = [](PyObject* number, std::uint32_t& id) {
        // Anything that is no int becomes ~0, which the range test below refuses, so one test
        // serves both cases. A negative or oversized int also yields that value but with an
        // OverflowError set, which is kept in place of the ValueError.
        const unsigned long long v = PyLong_Check(number) ? PyLong_AsUnsignedLongLong(number) : ~0ull;
        if (v > UINT32_MAX) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "word_pieces: a token ID is no 32-bit ID");
            return false;
        }
        id = static_cast<std::uint32_t>(v);
        return true;
    };
    std::string_view text;
    // Judged before the reserve below: a vocabulary of 30,000 tokens is counted as 30,000 * 96 =
    // 2,880,000 bytes.
    if (!batch_memory_allows(std::uint64_t(PyDict_GET_SIZE(vocabulary)) * 96)) throw std::bad_alloc();
    settings.vocabulary.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(vocabulary)));
    Py_ssize_t position = 0;
    PyObject *token, *number;
    // PyDict_Next lends its references and needs the dict left unchanged while the loop runs, so
    // nothing in the body may add or remove keys.
    while (PyDict_Next(vocabulary, &position, &token, &number)) {
        std::uint32_t id;
        if (!PyUnicode_Check(token) || !convert_str(token, text) || !id_of(number, id)) {
            // A failed type check sets no exception itself, whereas a failed conversion may have
            // done so. The general message is used only when no more exact one is pending.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "word_pieces: vocabulary must map str to int");
            return false;
        }
        // text is one view reused for each string in this function, so its bytes are copied before
        // the next conversion replaces it.
        settings.vocabulary.emplace_back(std::string(text), id);
    }
    PyObject* prefix = PyTuple_GET_ITEM(value, 2);
    PyObject* max_chars = PyTuple_GET_ITEM(value, 3);
    PyObject* punctuation = PyTuple_GET_ITEM(value, 5);
    if (!id_of(PyTuple_GET_ITEM(value, 1), settings.unknown_id)) return false;
    if (!PyUnicode_Check(prefix) || !convert_str(prefix, text)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "word_pieces: prefix must be a str");
        return false;
    }
    settings.continuing_prefix = std::string(text);
    if (!PyLong_Check(max_chars)) {
        PyErr_SetString(PyExc_TypeError, "word_pieces: max_chars must be an int");
        return false;
    }
    // The largest size_t is both the error value and a valid limit, hence the look for a pending
    // exception. A negative number raises OverflowError.
    settings.max_chars_per_word = PyLong_AsSize_t(max_chars);
    if (settings.max_chars_per_word == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
    for (std::size_t c = 0; c < WordPieces::table_size; ++c) {
        PyObject* form = PyTuple_GET_ITEM(normalized, static_cast<Py_ssize_t>(c));
        // None leaves the entry as Settings made it, which is not the same as an empty str: None
        // sends a word with this character to encode, while an empty str makes the character
        // vanish from the word.
        if (form == Py_None) continue;
        if (!PyUnicode_Check(form) || !convert_str(form, text)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "word_pieces: a normalized form must be a str or None");
            return false;
        }
        settings.normalized[c] = std::string(text);
    }
    if (!PyUnicode_Check(punctuation)) {
        PyErr_SetString(PyExc_TypeError, "word_pieces: punctuation must be a str");
        return false;
    }
    for (const char32_t c : code_points(punctuation)) {
        // Characters beyond the table are passed over without an error. Words that contain such
        // characters go to encode anyway, so the table has no use for them.
        if (c < WordPieces::table_size) settings.punctuation[c] = true;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(added); ++i) {
        PyObject* item = PyTuple_GET_ITEM(added, i);
        if (!PyUnicode_Check(item) || !convert_str(item, text)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "word_pieces: added tokens must be str");
            return false;
        }
        settings.added.emplace_back(text);
    }
    out = std::make_unique<const WordPieces>(std::move(settings));
    return true;
}

// The order fixes the index of each argument in slots: word_pieces is slots[3] and clusters
// slots[4], although WordCache_new reads clusters first. A new name belongs at the end, together
// with a larger slots array.
constexpr const char* new_parameters[] = {"separators", "max_bytes", "isolated", "word_pieces", "clusters",
                                          "keep_separators"};
constexpr Signature new_signature{
    .display_name = "WordCache.__new__()",
    .names = new_parameters,
    .required = 1,
};

// Checks and converts every argument before it allocates the object, so a bad argument leaves
// nothing half built to undo.
PyObject* WordCache_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        // A slot still null after binding means the argument was not given. word_pieces and
        // clusters also take None for that; max_bytes does not, and None there raises TypeError.
        PyObject* slots[6] = {};
        if (!bind_arguments(new_signature, args, kwargs, slots)) return nullptr;
        if (!PyUnicode_Check(slots[0])) {
            raise_not_instance(slots[0], "str");
            add_processing_note("separators");
            return nullptr;
        }
        std::size_t max_bytes = WordCache::default_max_bytes;
        if (slots[1] != nullptr) {
            if (!PyLong_Check(slots[1])) {
                raise_not_instance(slots[1], "int");
                add_processing_note("max_bytes");
                return nullptr;
            }
            max_bytes = PyLong_AsSize_t(slots[1]);
            // SIZE_MAX can be asked for as a cap, so the value alone does not prove a failure; the
            // pending exception does.
            if (max_bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
                add_processing_note("max_bytes");
                return nullptr;
            }
        }
        std::vector<char32_t> isolated;
        if (slots[2] != nullptr) {
            if (!PyUnicode_Check(slots[2])) {
                raise_not_instance(slots[2], "str");
                add_processing_note("isolated");
                return nullptr;
            }
            isolated = code_points(slots[2]);
            for (const char32_t c : isolated) {
                // "€" (U+20AC) is refused here, while "é" (U+00E9) passes. This runs before the
                // set is built, so SeparatorSet gets only characters below the limit.
                if (c >= 0x100) {
                    PyErr_Format(PyExc_ValueError, "isolated characters must be below U+0100, not U+%04X",
                                 static_cast<unsigned>(c));
                    return nullptr;
                }
            }
        }
        // The set is built first, then adjusted by hold_clusters and keep_separators, and only
        // then moved into the state. Adjustments made to set after that move would not reach the
        // cache.
        SeparatorSet set(code_points(slots[0]), isolated);
        if (slots[4] != nullptr && slots[4] != Py_None) {
            SeparatorSet::Ranges extending, prepending;
            if (!PyTuple_Check(slots[4]) || PyTuple_GET_SIZE(slots[4]) != 2) {
                PyErr_SetString(PyExc_TypeError, "clusters must be a tuple (extending, prepending)");
                return nullptr;
            }
            if (!convert_ranges(PyTuple_GET_ITEM(slots[4], 0), extending) ||
                !convert_ranges(PyTuple_GET_ITEM(slots[4], 1), prepending)) {
                add_processing_note("clusters");
                return nullptr;
            }
            set.hold_clusters(std::move(extending), std::move(prepending));
        }
        if (slots[5] != nullptr) {
            // Any object is accepted and judged by its truth value, which may run its __bool__; -1
            // means that raised, and its exception is passed on.
            const int keep = PyObject_IsTrue(slots[5]);
            if (keep < 0) return nullptr;
            if (keep) set.keep_separators();
        }
        std::unique_ptr<const WordPieces> pieces;
        if (slots[3] != nullptr && slots[3] != Py_None && !convert_word_pieces(slots[3], pieces)) {
            add_processing_note("word_pieces");
            return nullptr;
        }

        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        // WordCache_dealloc destroys the state without asking whether there is one, so nothing
        // between the allocation and this line may release self.
        new (reinterpret_cast<WordCacheObject*>(self)->storage) CacheState(std::move(set), max_bytes, std::move(pieces));
        return self;
    });
}

// The order matters. The type is read first, since self cannot be read once freed; the state is
// destroyed while its storage exists; and the reference that each instance of a heap type holds on
// its class is given up last.
void WordCache_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    state_of(self).~CacheState();
    type->tp_free(self);
    Py_DECREF(type);
}

constexpr const char* tokenize_parameters[] = {"texts", "encode"};
constexpr Signature tokenize_signature{
    .display_name = "WordCache.tokenize()",
    .names = tokenize_parameters,
    .required = 2,
};

// Works in four steps: look up every text and record the outcome in plan, find IDs for the
// distinct words that missed, store these in the table, then gather everything into two
// bytearrays. Long work runs through released() in chunks, with a check for signals between them;
// the calls to encode keep the interpreter lock.
PyObject* WordCache_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2] = {};
        if (!bind_arguments(tokenize_signature, args, nargsf, kwnames, slots)) return nullptr;
        // seq has to outlive texts, whose views point into the str objects it holds. Being
        // declared earlier, it is destroyed later.
        Ref seq = text_tuple(slots[0]);
        if (!seq) return nullptr;
        PyObject* encode = slots[1];
        if (!PyCallable_Check(encode)) {
            PyErr_Format(PyExc_TypeError, "encode must be callable, not %.200s", Py_TYPE(encode)->tp_name);
            return nullptr;
        }
        std::vector<TextUnits> texts;
        if (!check_items(seq.get(), &texts)) return nullptr;

        CacheState& state = state_of(self);
        // The memory check is handed on as a function because it is also called inside released(),
        // so it must work without the interpreter lock.
        WordPlan plan(&batch_memory_allows);
        plan.ends.reserve(texts.size());
        WordLookup lookup(state.cache, state.separators, plan);
        for (std::size_t first = 0; first < texts.size();) {
            // The extra 1 per text makes empty texts count, so a million of them still end a
            // chunk. A text is not split: with texts of 1,000,000 code points the first brings
            // units to 1,000,001, just under 1,048,576, so a second joins the chunk. At least one
            // text is taken each time, so the loop advances.
            std::size_t last = first, units = 0;
            while (last < texts.size() && units < units_per_chunk) units += texts[last++].length + 1;
            released([&] {
                // The table's lock is let go more often than the interpreter
                // lock is taken back: another thread's writer, storing what
                // it learnt, waits for no more than a short run of lookups.
                for (std::size_t t = first; t < last;) {
                    // The lock is held for the life of reader, that is for one run of texts. With
                    // texts of 100 code points, each counted as 101, a run ends after 649 texts,
                    // at 65,549.
                    const WordCache::Reader reader(state.cache);
                    // Other threads may change the table between two holds, so this comes under
                    // each new reader before its first text is looked up.
                    lookup.forget();
                    for (std::size_t read = 0; t < last && read < units_per_reader; ++t) {
                        lookup.text(texts[t], reader);
                        read += texts[t].length + 1;
                    }
                }
            });
            first = last;
            // Signal handlers are Python code and need the interpreter lock, so the check stands
            // outside released(). An interrupted call returns here without having stored anything
            // in the table.
            if (PyErr_CheckSignals() < 0) return nullptr;
        }

        MissIds missed;
        // Offsets start with a 0, so an empty result is already well formed: with no misses the
        // gathering below gets one offset and no IDs.
        missed.offsets.push_back(0);
        if (!plan.misses.empty()) {
            if (state.pieces) {
                // The words the rules cannot compute (few, where the texts
                // are mostly Latin script) still go to encode.
                std::vector<std::uint32_t> left;
                // Each word counts as its bytes plus 8, so that many short words also fill a
                // chunk: words of 8 bytes count 16 each, which makes 65,536 words to a chunk.
                for (std::size_t first = 0; first < plan.misses.size();) {
                    std::size_t last = first, bytes = 0;
                    while (last < plan.misses.size() && bytes < units_per_chunk) bytes += plan.misses.key(last++).size() + 8;
                    released([&] {
                        // Handles misses first up to but not including last. Those it cannot
                        // compute are listed by number in left, over all chunks, so that encode is
                        // called once for the lot.
                        compute_misses(*state.pieces, plan.misses, first, last, &batch_memory_allows, missed, left);
                    });
                    first = last;
                    if (PyErr_CheckSignals() < 0) return nullptr;
                }
                if (!left.empty()) {
                    MissIds asked;
                    // The answer is ordered by left and not by miss number, so it goes into asked
                    // first, and fill_misses then puts each range in its place in missed.
                    if (!encode_misses(encode, plan.misses, left, asked)) return nullptr;
                    released([&] { fill_misses(missed, left, asked, &batch_memory_allows); });
                }
            } else {
                std::vector<std::uint32_t> all(plan.misses.size());
                // Without rules every miss is asked for: the list is 0, 1, 2 and so on, so the
                // answer comes back in miss order and can go straight into missed.
                for (std::size_t m = 0; m < all.size(); ++m) all[m] = static_cast<std::uint32_t>(m);
                if (!encode_misses(encode, plan.misses, all, missed)) return nullptr;
            }
            // Needs the IDs of every miss, so it follows both branches. It runs without the
            // interpreter lock, as it may have to wait for readers in other threads, which could
            // not return to Python if this thread kept that lock.
            released([&] { store_misses(state.cache, plan.misses, missed); });
        }

        const std::uint64_t total = gathered_ids(plan, missed);
        char* ids_data = nullptr;
        char* offsets_data = nullptr;
        // Two texts with 3 IDs and none take 3 * 4 = 12 bytes here and (2 + 1) * 8 = 24 bytes for
        // the offsets, which read 0, 3, 3.
        Ref ids = new_bytes(total * sizeof(std::uint32_t), ids_data);
        if (!ids) return nullptr;
        Ref offsets = new_bytes((std::uint64_t{texts.size()} + 1) * sizeof(std::int64_t), offsets_data);
        if (!offsets) return nullptr;
        released([&] {
            // Writing without the interpreter lock is possible because no other Python code has
            // seen the two bytearrays yet. Their sizes come from the same plan and missed, so
            // neither may change after gathered_ids.
            gather(plan, missed, reinterpret_cast<std::uint32_t*>(ids_data), reinterpret_cast<std::int64_t*>(offsets_data));
        });
        // PyTuple_Pack takes references of its own; the two Refs give theirs up on return, which
        // leaves the tuple as sole owner.
        return PyTuple_Pack(2, ids.get(), offsets.get());
    });
}

PyObject* WordCache_clear(PyObject* self, PyObject*) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        // Emptying the table may have to wait for lookups in other threads, so the interpreter
        // lock is released, as it is for the store in tokenize.
        released([&] { state_of(self).cache.clear(); });
        Py_RETURN_NONE;
    });
}

PyObject* WordCache_entries(PyObject* self, void*) noexcept {
    return batch_guard<PyObject*>(nullptr, [&] { return PyLong_FromSize_t(state_of(self).cache.entries()); });
}

PyObject* WordCache_memory_bytes(PyObject* self, void*) noexcept {
    return batch_guard<PyObject*>(nullptr, [&] { return PyLong_FromSize_t(state_of(self).cache.memory_bytes()); });
}

PyObject* WordCache_max_bytes(PyObject* self, void*) noexcept {
    // Called without batch_guard, unlike the other getters, so max_bytes() must not throw: an
    // exception leaving a noexcept function ends the process.
    return PyLong_FromSize_t(state_of(self).cache.max_bytes());
}

PyObject* WordCache_resets(PyObject* self, void*) noexcept {
    return batch_guard<PyObject*>(nullptr,
                                  [&] { return PyLong_FromUnsignedLongLong(state_of(self).cache.resets()); });
}

// copy.copy and copy.deepcopy come through here as well, so they fail with the same TypeError as
// pickle.
PyObject* WordCache_reduce(PyObject* self, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object: make a new one where it is needed",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

// The null setters make these read-only. Each getter asks the table separately, so two values read
// one after the other may belong to different moments while other threads store words.
PyGetSetDef cache_getset[] = {
    {"entries", WordCache_entries, nullptr, "Words stored now.", nullptr},
    {"memory_bytes", WordCache_memory_bytes, nullptr,
     "Bytes the table holds now (allocated, used or not); never above max_bytes.", nullptr},
    {"max_bytes", WordCache_max_bytes, nullptr, "The cap on memory_bytes.", nullptr},
    {"resets", WordCache_resets, nullptr, "Times the table was emptied because a word did not fit under the cap.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The cast by way of void (*)() is needed because tokenize takes four parameters and PyCFunction
// two. The flags tell the interpreter the real signature, so they must change together with it.
PyMethodDef cache_methods[] = {
    {
        .ml_name = "tokenize",
        .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&WordCache_tokenize)),
        .ml_flags = METH_FASTCALL | METH_KEYWORDS,
        .ml_doc = "tokenize($self, texts, encode)\n--\n\n"
                  "The token IDs of texts (a sequence of str) as (ids, offsets): bytearrays of\n"
                  "native uint32 IDs and of len(texts) + 1 int64 offsets, text i being\n"
                  "ids[offsets[i]:offsets[i + 1]]. Each text is cut into words as the class says\n"
                  "and each word's IDs are taken from the table; the words not in it are passed, as one\n"
                  "list of distinct str, to encode, which returns (ids, offsets) for them as\n"
                  "embed_flat takes them, and are stored.",
    },
    {
        .ml_name = "clear",
        .ml_meth = &WordCache_clear,
        .ml_flags = METH_NOARGS,
        .ml_doc = "clear($self, /)\n--\n\nEmpties the table and gives its memory back.",
    },
    {
        .ml_name = "__reduce__",
        .ml_meth = &WordCache_reduce,
        .ml_flags = METH_NOARGS,
        .ml_doc = "Refuses: an instance cannot be pickled.",
    },
    {nullptr, nullptr, 0, nullptr},
};

// The part before the line with two dashes becomes the class's signature for help() and inspect,
// so it has to begin with the class name. Its default for max_bytes is only text: the value used
// is WordCache::default_max_bytes, and the two must be kept equal.
constexpr const char cache_doc[] =
    "WordCache(separators, max_bytes=67108864, isolated='', word_pieces=None, clusters=None, keep_separators=False)"
    "\n--\n\n"
    "A table of words and their token IDs, shared by threads, for a tokenizer\n"
    "whose IDs of a text are the IDs of its words one after the other: the runs\n"
    "between separator characters, each isolated character (all below U+0100)\n"
    "being a word of its own. Its memory stays within max_bytes: when a word\n"
    "does not fit, the table is emptied and fills again.\n\n"
    "word_pieces, a tuple (vocabulary, unknown_id, prefix, max_chars, normalized,\n"
    "punctuation, added), lets a word not in the table be computed here where it\n"
    "can, by WordPiece's rules: each code point c below U+0100 becomes\n"
    "normalized[c] (None: a word holding it goes to encode, as do words with\n"
    "higher code points and words holding the text of one of the added tokens),\n"
    "the result is cut before and after each character of punctuation, and each\n"
    "piece is matched longest first against vocabulary (str -> ID), parts after\n"
    "the first with prefix; a piece of more than max_chars characters, or with a\n"
    "part that matches nothing, is unknown_id alone.\n\n"
    "clusters, a tuple (extending, prepending) of tuples of (first, last) code\n"
    "points, is for a tokenizer that normalises grapheme clusters whole: a\n"
    "separator followed by a character in extending, or preceded by one in\n"
    "prepending, is then no cut but part of the word around it.\n\n"
    "keep_separators is for a tokenizer that gives separators IDs and joins a\n"
    "space to the word after it: each run of separators is then the start of\n"
    "the word after it, and a run at the end of a text a word of its own\n"
    "(isolated characters and clusters are not used).";

PyType_Slot cache_slots[] = {
    {Py_tp_doc, const_cast<char*>(cache_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&WordCache_new)},
    {Py_tp_methods, cache_methods},
    {Py_tp_getset, cache_getset},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(&WordCache_dealloc)},
    {0, nullptr},
};

// basicsize includes the storage for CacheState, so tp_alloc makes room for the state along with
// the object. The part of the name before the last dot becomes the class's __module__.
PyType_Spec cache_spec = {
    .name = "corvanet_text.WordCache",
    .basicsize = static_cast<int>(sizeof(WordCacheObject)),
    .itemsize = 0,
    // Not subclassable, immutable; refers to no Python object, so no GC.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = cache_slots,
};

}  // namespace

// Each call makes a new class bound to module and returns a new reference, which the caller must
// release, or NULL with an exception set.
PyObject* make_word_cache_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &cache_spec, nullptr);
}

// Applies the same two checks as tokenize, so a sequence of texts that passes here is not refused
// there for its items. The tuple is dropped on return and nothing is kept.
PyObject* text_check_texts(PyObject*, PyObject* texts) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref seq = text_tuple(texts);
        if (!seq || !check_items(seq.get(), nullptr)) return nullptr;
        Py_RETURN_NONE;
    });
}

// A const array at namespace scope is private to its source file unless it was declared extern
// before; the method table in module.cpp needs that declaration from the header.
const char check_texts_doc[] =
    "check_texts(texts, /)\n--\n\n"
    "Checks that texts is a sequence of str that a tokenizer can read: TypeError\n"
    "naming the first item that is no str, ValueError for the first text that\n"
    "holds a lone surrogate.";

}  // namespace corvanet::py
