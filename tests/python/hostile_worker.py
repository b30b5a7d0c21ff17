"""Runs the hostile weights files in a child process: hostile_worker.py CASES.

CASES is a JSON file: {"dir": model directory, "base": hex of a valid weights
file, "cases": [{"name", "data" (hex), "tokens"}]}. For each case the worker
writes the file, calls embed_tokens twice on one instance, puts the valid file
back and calls the same instance and a new one, and prints one JSON line of
outcomes. Before a case it names it on stderr, so a crash can be traced.

The address space is limited to 4 GiB (unless CORVANET_SANITIZED=1: the
sanitizer runtime reserves far more than that for itself; or
CORVANET_HOSTILE_LIMIT=none, when the test runs it under a cgroup's memory
limit instead), so a size the process cannot back ends as MemoryError
instead of with the kernel's out-of-memory killer.
"""

import json
import os
import resource
import sys

ADDRESS_SPACE = 4 << 30


def outcome(call):
    try:
        return {"kind": "ok", "value": call()}
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # InternalFailure derives from BaseException
        return {"kind": type(e).__name__, "message": str(e)}


def main(cases_path):
    if os.environ.get("CORVANET_SANITIZED") != "1" and os.environ.get("CORVANET_HOSTILE_LIMIT") != "none":
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    import corvanet_py

    with open(cases_path) as f:
        plan = json.load(f)
    directory = plan["dir"]
    weights = os.path.join(directory, "model.safetensors")
    base = bytes.fromhex(plan["base"])

    def write(data):
        with open(weights, "wb") as f:
            f.write(data)

    for case in plan["cases"]:
        print("case:", case["name"], file=sys.stderr, flush=True)
        write(bytes.fromhex(case["data"]))
        model = corvanet_py.StaticEmbedding(directory)
        tokens = case["tokens"]
        first = outcome(lambda: model.embed_tokens(tokens))
        again = outcome(lambda: model.embed_tokens(tokens))
        write(base)
        after = outcome(lambda: model.embed_tokens([0, 1]))
        fresh = outcome(lambda: corvanet_py.StaticEmbedding(directory).embed_tokens([0, 1]))
        print(json.dumps({"name": case["name"], "first": first, "again": again,
                          "after": after, "fresh": fresh}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
