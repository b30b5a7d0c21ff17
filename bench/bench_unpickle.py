"""What a pickled corvanet.TextModel costs where it lands: one unpickling in
a process that already holds the same model, and a Dask bag of PARTITIONS
partitions mapping encode over TEXTS texts (each task unpickles the model)
beside the same bag mapping len and a plain loop of encode. Prints one table.

    python bench/bench_unpickle.py MODEL_DIR [--texts 20000] [--partitions 100] [--scheduler processes]
"""

from __future__ import annotations

import argparse
import pickle
import random
import statistics
import time

import corvanet


def texts_of(count: int) -> list[str]:
    rng = random.Random(7)
    words = ["the", "cat", "sat", "on", "a", "mat", "and", "read", "one", "book", "about", "static", "models"]
    return [" ".join(rng.choices(words, k=rng.randint(4, 16))) for _ in range(count)]


def seconds(run, repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model_dir")
    parser.add_argument("--texts", type=int, default=20_000)
    parser.add_argument("--partitions", type=int, default=100)
    parser.add_argument("--scheduler", default="processes", help="Dask's scheduler for the bag (default: processes)")
    args = parser.parse_args()

    model = corvanet.TextModel(args.model_dir)
    data = pickle.dumps(model)
    times = []
    for _ in range(20):
        start = time.perf_counter()
        pickle.loads(data)
        times.append(time.perf_counter() - start)
    print(f"unpickle, the same model already held: median {statistics.median(times) * 1e3:.2f} ms "
          f"({len(data)} bytes pickled)")

    import dask.bag as db

    texts = texts_of(args.texts)
    loop = seconds(lambda: [model.encode(t) for t in [texts]])
    bag = db.from_sequence(texts, npartitions=args.partitions)
    with_len = seconds(lambda: bag.map_partitions(lambda part: [len(part)]).compute(scheduler=args.scheduler))
    encode = model.encode
    with_encode = seconds(lambda: bag.map_partitions(encode).compute(scheduler=args.scheduler))
    print(f"{'way':42} {'seconds':>8}")
    print(f"{'plain loop: encode(texts)':42} {loop:8.3f}")
    print(f"{'bag of ' + str(args.partitions) + ' partitions mapping len':42} {with_len:8.3f}")
    print(f"{'bag of ' + str(args.partitions) + ' partitions mapping encode':42} {with_encode:8.3f}")
    print(f"encode bag / len bag: {with_encode / with_len:.2f}; encode bag / loop: {with_encode / loop:.1f}")


if __name__ == "__main__":
    main()
