"""Builds results while the address space runs out: list_oom_worker.py DIR MODE.

DIR holds a model with one wide row; MODE is "main" or "thread" (every call
on a new threading.Thread, which has never thrown a C++ exception). The limit
is stepped from just enough for the engine's result vector to well beyond
what the list and its floats need, so some calls fail in PyList_New, some in
PyFloat_FromDouble partway through, and the last ones succeed. One JSON line
per call: {"extra": bytes allowed, "outcome": [kind, message or length],
"after": length of a good call made with no limit}.
"""

import json
import resource
import sys
import threading

import corvanet_py

STACK = 256 << 10


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def outcome(call):
    try:
        return ["ok", len(call())]
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        return [type(e).__name__, str(e)]


def main(directory, mode):
    threading.stack_size(STACK)
    model = corvanet_py.StaticEmbedding(directory, normalize=False)
    width = len(model.embed_tokens([0]))  # loads the file and caches row 0
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    # The engine's vector (4 bytes an element) and a thread's stack always
    # fit; then 0 to 64 bytes an element for the list (8) and floats (24+).
    base = 4 * width + STACK + (2 << 20)
    for per_element in range(0, 65, 2):
        extra = base + per_element * width
        result = {}

        def call():
            result["outcome"] = outcome(lambda: model.embed_tokens([0]))

        resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, unlimited[1]))
        try:
            if mode == "thread":
                thread = threading.Thread(target=call)
                try:
                    thread.start()
                except RuntimeError:  # no room for the thread itself: nothing tested
                    result["outcome"] = ["no thread", ""]
                else:
                    thread.join()
            else:
                call()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, unlimited)
        after = len(model.embed_tokens([0]))
        print(json.dumps({"extra": extra, "outcome": result.get("outcome"), "after": after}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
