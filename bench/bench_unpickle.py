"""What a pickled corvanet.TextModel costs where it lands: one unpickling in
a process that already holds the same model, and a Dask bag of PARTITIONS
partitions over TEXTS texts mapping encode (each task unpickles the model),
beside the same bag mapping len and a plain loop of encode. The bag runs on
a local distributed cluster of WORKERS processes (or on one of Dask's local
schedulers: processes, threads); "encode, shapes back" returns each
partition's shape, so Dask's moving of the vectors is left out. Prints one
table.

    python bench/bench_unpickle.py MODEL_DIR [--texts 20000] [--partitions 100]
                                   [--scheduler distributed|processes|threads] [--workers 4]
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
    parser.add_argument("--scheduler", default="distributed", choices=("distributed", "processes", "threads"))
    parser.add_argument("--workers", type=int, default=4, help="worker processes of the distributed cluster")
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
    bag = db.from_sequence(texts, npartitions=args.partitions)
    encode = model.encode
    ways = {
        "len": lambda part: [len(part)],
        "encode, shapes back": lambda part: [encode(part).shape],
        "encode, vectors back": encode,
    }
    if args.scheduler == "distributed":
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
        client.run(lambda: __import__("corvanet"))  # every worker has imported what encode needs
        scheduler: dict = {}
    else:
        client = None
        scheduler = {"scheduler": args.scheduler}
    try:
        bag.map_partitions(ways["len"]).compute(**scheduler)  # warm
        rows = [("plain loop: encode(texts)", seconds(lambda: model.encode(texts)))]
        for name, way in ways.items():
            rows.append((f"bag of {args.partitions} partitions: {name}",
                         seconds(lambda way=way: bag.map_partitions(way).compute(**scheduler))))
    finally:
        if client is not None:
            client.close()
            cluster.close()
    print(f"{'way (' + args.scheduler + ')':48} {'seconds':>8}")
    for name, value in rows:
        print(f"{name:48} {value:8.3f}")


if __name__ == "__main__":
    main()
