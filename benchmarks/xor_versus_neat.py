"""XOR at population 150: genome evaluations per second of neat-python and of `evolve` on one
thread, for builds given side by side, the runs interleaved (one run of each contender in turn)
so that a change in the machine's load falls on all of them alike.

    .venv/bin/python benchmarks/xor_versus_neat.py --build before=/path/to/old/build/python \
        --build after=build/bench/python [--runs 10]

The runs are those of run.py's peers section (neat-python with benchmarks/neat_xor.cfg until
solved or 300 generations; evolve for 300 generations, 300 candidates each), each in a child
process of its own that imports the given build. Not a test: nothing passes or fails on a number.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import run
cap = 300
if sys.argv[2] == "neat":
    import neat
    config = neat.Config(neat.DefaultGenome, neat.DefaultReproduction, neat.DefaultSpeciesSet,
                         neat.DefaultStagnation, os.path.join(sys.argv[1], "neat_xor.cfg"))
    wall, generations, solved, evals = run.neat_xor_run(config, cap)
else:
    wall, generations, solved, evals = run.corvane_evolve_xor_run(cap, workers=1)
print(json.dumps({"rate": evals / wall, "solved": solved, "generations": generations}))
"""


def child(folder, contender):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if folder:
        env["PYTHONPATH"] = os.path.abspath(folder)
    done = subprocess.run([sys.executable, "-c", CHILD, HERE, contender], env=env, capture_output=True, text=True,
                          timeout=1800, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, metavar="LABEL=FOLDER")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--output")
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.build]
    results = {"neat-python": []}
    results.update({label: [] for label, _ in builds})
    load_start = os.getloadavg()
    for _ in range(args.runs):
        # neat-python runs with the first build on the path (it does not import corvane).
        results["neat-python"].append(child(builds[0][1], "neat"))
        for label, folder in builds:
            results[label].append(child(folder, "corvane"))
    neat_rate = statistics.median(r["rate"] for r in results["neat-python"])
    print(f"load average {load_start} at the start, {os.getloadavg()} at the end")
    print("| contender | genome evaluations/s (median) | min - max | solved | x neat-python |")
    print("|---|---|---|---|---|")
    for name, runs in results.items():
        rates = [r["rate"] for r in runs]
        median = statistics.median(rates)
        print(f"| {name} | {median:,.0f} | {min(rates):,.0f} - {max(rates):,.0f} | "
              f"{sum(r['solved'] for r in runs)} of {len(runs)} | {median / neat_rate:.1f}x |")
    if args.output:
        with open(args.output, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
