"""How embed_tokens converts a sequence whose __len__ lies (or raises):
the result is the honest one, and a claimed length costs no memory for it."""

import json
import os
import subprocess
import sys

import pytest

from helpers import bits

SANITIZED = os.environ.get("CORVANET_SANITIZED") == "1"


class Lying:
    """Items by index, with whatever __len__ says (or raises)."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


MANY = [i % 6 for i in range(10_000)]


@pytest.mark.parametrize("items", [[1, 4, 2], MANY], ids=["three", "ten-thousand"])
@pytest.mark.parametrize("length", [10**18, 2**63 - 1, 4097, 0, 1, ValueError("no length"), -1],
                         ids=["1e18", "ssize-max", "just-past-a-reservation", "zero", "one", "raises",
                              "negative"])
def test_lying_lengths_give_the_honest_result(model, items, length):
    assert bits(model.embed_tokens(Lying(items, length))) == bits(model.embed_tokens(items))


FAULTS_SCRIPT = """
import json, resource, sys
import corvanet_py

class Lying:
    def __init__(self, length): self.length = length
    def __getitem__(self, i): return (1, 4, 2)[i]
    def __len__(self): return self.length

model = corvanet_py.StaticEmbedding(sys.argv[1])
faults = {}
for name, tokens in (("honest", Lying(3)), ("lying", Lying(10**18)), ("honest-again", Lying(3))):
    for _ in range(20):
        model.embed_tokens(tokens)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(200):
        model.embed_tokens(tokens)
    faults[name] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
print(json.dumps(faults))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator has its own reuse of memory")
def test_a_lying_length_touches_no_memory_for_it(model_dir):
    # What a lie cost was filling memory for the length it claimed. With
    # a fixed mmap threshold every large buffer is fresh pages, so the page
    # faults count the bytes touched, without timing anything.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=131072")
    done = subprocess.run([sys.executable, "-c", FAULTS_SCRIPT, str(model_dir)], capture_output=True,
                          text=True, timeout=120, env=env, check=True, stdin=subprocess.DEVNULL)
    faults = json.loads(done.stdout)
    assert faults["lying"] <= max(faults["honest"], faults["honest-again"]) + 50, faults
