"""Held-out R^2 of dataset evolution with and without learning children (Genetic's learn_*).

    python benchmarks/learning.py                       # the table of docs/guides/optimizers.md
    python benchmarks/learning.py --pop-sizes 50 --set learn_steps=3 --set learn_rate=0.3

Standardised diabetes and Friedman #1 (make_friedman1(n_samples=1000, noise=1.0,
random_state=0)), KFold(5, shuffle=True, random_state=0); fold k is evolved with seed k + 1
from Model(10, 1, seed=k + 1), full batch, one worker. Prints the mean held-out R^2, each
fold's, and the mean wall time of an evolve call.
"""
import argparse
import time

import numpy as np
from sklearn.datasets import load_diabetes, make_friedman1
from sklearn.metrics import r2_score
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler

import corvane
from corvane.optimizers import Genetic

DATASETS = {
    "diabetes": lambda: load_diabetes(return_X_y=True),
    "friedman": lambda: make_friedman1(n_samples=1000, noise=1.0, random_state=0),
}


def folds(name):
    x, y = DATASETS[name]()
    for train, test in KFold(5, shuffle=True, random_state=0).split(x):
        sx, sy = StandardScaler().fit(x[train]), StandardScaler().fit(y[train, None])
        yield sx.transform(x[train]), sy.transform(y[train, None]), sx.transform(x[test]), sy.transform(y[test, None])


def score(name, settings, pop_size, epochs):
    scores, times = [], []
    for k, (xa, ya, xb, yb) in enumerate(folds(name)):
        model = corvane.Model(xa.shape[1], 1, seed=k + 1)
        model.compile(optimizer=Genetic(**settings), loss="mse")
        start = time.perf_counter()
        model.evolve(xa, ya, pop_size=pop_size, epochs=epochs, verbose=0, seed=k + 1, workers=1)
        times.append(time.perf_counter() - start)
        scores.append(r2_score(yb, model.predict(xb)))
    return scores, float(np.mean(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--datasets", default="diabetes,friedman")
    parser.add_argument("--pop-sizes", default="20,50")
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a Genetic setting of the learning runs (default learn_steps=10)")
    args = parser.parse_args()
    learning = {"learn_steps": 10}
    for item in args.set:
        name, value = item.split("=", 1)
        learning[name] = type(getattr(Genetic(), name))(value)
    for name in args.datasets.split(","):
        for pop_size in (int(p) for p in args.pop_sizes.split(",")):
            for label, settings in (("no learning", {}), (repr(learning), learning)):
                scores, seconds = score(name, settings, pop_size, args.epochs)
                print(f"{name:9} pop {pop_size:4} {label:40} R^2 {np.mean(scores):.3f} "
                      f"({' '.join(f'{s:.3f}' for s in scores)})  {seconds:.2f} s per run", flush=True)


if __name__ == "__main__":
    main()
