"""Line plots of throughput for the benches: docs/s against a count (threads,
workers), one line per series. matplotlib is a bench-only dependency (the
"bench" extra)."""

from __future__ import annotations

from pathlib import Path


def throughput(series: dict[str, list[tuple[int, float]]], path: str | Path, *, title: str,
               xlabel: str = "threads", ylabel: str = "documents per second") -> None:
    """Writes a PNG to path: for each name, its (count, docs/s) points joined by a line."""
    try:
        import matplotlib
    except ImportError as e:
        raise ImportError('the plot needs matplotlib: install the "bench" extra: pip install ".[bench]"') from e
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(7, 4.2), dpi=110)
    counts: set[int] = set()
    for name, points in series.items():
        xs, ys = zip(*points)
        counts.update(xs)
        axes.plot(xs, ys, marker="o", label=name)
    axes.set_xscale("log", base=2)
    axes.set_xticks(sorted(counts), [str(c) for c in sorted(counts)])
    axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    axes.set_ylim(bottom=0)
    axes.set_title(title, fontsize=10)
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path)
    plt.close(figure)
