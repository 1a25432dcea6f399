"""Wide inputs: what a generation costs beside the measuring of its networks, and the peak
memory of a run, for builds given side by side (each measured in child processes of its own).

    .venv/bin/python benchmarks/wide_inputs.py --build before=/path/to/old/build/python \
        --build after=build/tests/python [--generations 3] [--repeats 3]

For every build:
  784 x 10    Model(784, 10), pop_size 100, 1,000 samples, one thread: time per generation
              (evolve with `generations` epochs minus evolve with none); the same generation on
              one sample (breeding, copying, mutation and selection with almost no measuring);
              their difference, the measuring of the generation's 200 networks on 1,000
              samples, and the ratio of the generation to it; for comparison 200 x evaluate of
              the starting network on the same data through the Python API; and the peak
              resident memory of the process that ran the generations
  5000 x 10   Model(5000, 10): build, predict 10 samples, evolve one generation of pop_size 100 on
              100 samples, one thread; the peak resident memory (a child limited to 4 GB of
              address space, so that a build that needs more fails with MemoryError instead of
              taking the machine's memory)

Not a test: nothing passes or fails on a number. The figures are medians over `repeats`.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

CHILD = r"""
import json, resource, sys, time
import numpy as np
import corvane

task, generations = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
result = {}
if task.startswith("784"):
    x = rng.uniform(0, 1, (1000, 784))
    y = rng.uniform(0, 1, (1000, 10))
    if task.endswith("-1sample"):
        x, y = x[:1], y[:1]
    model = corvane.Model(784, 10, seed=1)
    model.compile(loss="mse")
    if task == "784-measure":
        model.evaluate(x, y)  # warm
        start = time.perf_counter()
        for _ in range(200):
            model.evaluate(x, y)
        result["seconds"] = time.perf_counter() - start
    else:
        epochs = 0 if task.startswith("784-setup") else generations
        start = time.perf_counter()
        model.evolve(x, y, pop_size=100, epochs=epochs, verbose=0, workers=1, seed=3)
        result["seconds"] = time.perf_counter() - start
elif task == "5000":
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    try:
        start = time.perf_counter()
        model = corvane.Model(5000, 10, seed=1)
        result["build_seconds"] = time.perf_counter() - start
        x = rng.uniform(0, 1, (100, 5000))
        y = rng.uniform(0, 1, (100, 10))
        start = time.perf_counter()
        model.predict(x[:10])
        result["predict_seconds"] = time.perf_counter() - start
        model.compile(loss="mse")
        start = time.perf_counter()
        model.evolve(x, y, pop_size=100, epochs=1, verbose=0, workers=1, seed=3)
        result["generation_seconds"] = time.perf_counter() - start
    except MemoryError as error:
        result["error"] = "MemoryError: " + str(error)[:200]
result["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps(result))
"""


def child(folder, task, generations):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(folder), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, task, str(generations)], env=env, capture_output=True,
                          text=True, timeout=3600)
    if done.returncode != 0:
        return {"error": f"exit {done.returncode}: {done.stderr.strip()[-300:]}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure(folder, generations, repeats):
    setup = [child(folder, "784-setup", generations) for _ in range(repeats)]
    runs = [child(folder, "784-evolve", generations) for _ in range(repeats)]
    setup_1 = [child(folder, "784-setup-1sample", generations) for _ in range(repeats)]
    runs_1 = [child(folder, "784-evolve-1sample", generations) for _ in range(repeats)]
    measuring = [child(folder, "784-measure", generations) for _ in range(repeats)]
    setup_s = statistics.median(r["seconds"] for r in setup)
    generation = statistics.median((r["seconds"] - setup_s) / generations for r in runs)
    setup_1_s = statistics.median(r["seconds"] for r in setup_1)
    generation_1 = statistics.median((r["seconds"] - setup_1_s) / generations for r in runs_1)
    measure_s = statistics.median(r["seconds"] for r in measuring)
    wide = child(folder, "5000", generations)
    return {
        "784x10": {
            "setup_s": setup_s,
            "generation_s": generation,
            "generation_1_sample_s": generation_1,
            "measuring_in_generation_s": generation - generation_1,
            "ratio": generation / (generation - generation_1),
            "evaluate_200_s": measure_s,
            "peak_mb": max(r["peak_mb"] for r in runs),
        },
        "5000x10": wide,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, metavar="LABEL=FOLDER",
                        help="a label and the folder that holds the corvane package of a build (repeatable)")
    parser.add_argument("--generations", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--output", help="also write the results as JSON here")
    args = parser.parse_args()
    results = {"load_average_start": os.getloadavg()}
    for entry in args.build:
        label, folder = entry.split("=", 1)
        t0 = time.perf_counter()
        results[label] = measure(folder, args.generations, args.repeats)
        print(f"[{label}] {time.perf_counter() - t0:.0f} s: {json.dumps(results[label])}", flush=True)
    results["load_average_end"] = os.getloadavg()
    print()
    print("| build | 784x10: generation | same on 1 sample | measuring (difference) | ratio | 200 x evaluate "
          "| peak RSS | 5000x10: generation | peak RSS |")
    print("|---|---|---|---|---|---|---|---|---|")
    for entry in args.build:
        label = entry.split("=", 1)[0]
        a, b = results[label]["784x10"], results[label]["5000x10"]
        wide = (f"{b['generation_seconds']:.2f} s" if "generation_seconds" in b else b.get("error", "?")[:60])
        print(f"| {label} | {a['generation_s']:.3f} s | {a['generation_1_sample_s']:.3f} s | "
              f"{a['measuring_in_generation_s']:.3f} s | {a['ratio']:.2f}x | {a['evaluate_200_s']:.3f} s | "
              f"{a['peak_mb']:.0f} MB | {wide} | {b.get('peak_mb', float('nan')):.0f} MB |")
    if args.output:
        with open(args.output, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
