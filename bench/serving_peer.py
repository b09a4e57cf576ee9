"""Python TensorFlow serving items one by one from one persistent session:
the peer of bench/serving_bench.exs.

    serving_peer.py GRAPH FEED FETCH ITEMS DTYPE SHAPE SECONDS

ITEMS is a file of items laid end to end (row-major, native byte order),
each of DTYPE and SHAPE (comma-separated dimensions, one item's own first
dimension included). Runs them in turn, one run each, for SECONDS, and
prints "ok RUNS_PER_S P50_US P99_US" (per-run times).
"""

import os
import sys
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import tensorflow as tf


def main():
    graph_path, feed, fetch, items_path, dtype, shape, seconds = sys.argv[1:8]
    shape = tuple(int(d) for d in shape.split(","))
    data = np.fromfile(items_path, dtype=np.dtype(dtype))
    items = data.reshape((-1,) + shape)

    graph_def = tf.compat.v1.GraphDef()
    with open(graph_path, "rb") as f:
        graph_def.ParseFromString(f.read())
    graph = tf.Graph()
    with graph.as_default():
        tf.compat.v1.import_graph_def(graph_def, name="")
    sess = tf.compat.v1.Session(graph=graph)
    feed_t = graph.get_tensor_by_name(feed + ":0")
    fetch_t = graph.get_tensor_by_name(fetch + ":0")

    for item in items[:4]:
        sess.run(fetch_t, {feed_t: item})

    times = []
    start = time.perf_counter()
    deadline = start + float(seconds)
    while time.perf_counter() < deadline:
        for item in items:
            t0 = time.perf_counter()
            sess.run(fetch_t, {feed_t: item})
            times.append(time.perf_counter() - t0)
    elapsed = time.perf_counter() - start
    times.sort()
    p = lambda q: times[min(len(times) - 1, round(q * (len(times) - 1)))] * 1e6
    print(f"ok {len(times) / elapsed:.1f} {p(0.5):.1f} {p(0.99):.1f}")


if __name__ == "__main__":
    main()
