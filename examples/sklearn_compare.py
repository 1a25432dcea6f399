"""corvane's scikit-learn estimators beside scikit-learn's own, by 5-fold cross-validation on five
datasets that ship with scikit-learn or that it generates (nothing is downloaded): diabetes and
Friedman #1 (regression, R^2), breast cancer, wine and digits (classification, accuracy). Every
model sits in the same pipeline: a StandardScaler on the features, and for regression a
StandardScaler on the target too; every model sees the same folds. The scikit-learn models keep
their default settings; corvane runs with its defaults (gradient training) and, on the smaller
datasets, with method="evolve". Prints one Markdown table of mean scores, mean fit times per
fold and the size of the fitted networks: corvane's connections beside the MLP's weights.

    python examples/sklearn_compare.py            # 5 folds, all five datasets
    python examples/sklearn_compare.py --quick    # 2 folds, small runs, the baselines beaten?

Needs scikit-learn (pip install "corvane[examples]").
"""
import argparse
import sys
import warnings

import numpy as np
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_wine, make_friedman1
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import KFold, StratifiedKFold, cross_validate
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import corvane
from corvane.sklearn import EvolutionClassifier, EvolutionRegressor


def models(regression, quick, evolve):
    """(name, estimator) of one dataset: the dummy baseline first, then corvane at its defaults."""
    dummy, linear, mlp, corvane_estimator = (
        (DummyRegressor(), Ridge(), MLPRegressor, EvolutionRegressor) if regression else
        (DummyClassifier(), LogisticRegression(), MLPClassifier, EvolutionClassifier))
    rows = [
        (f"{type(dummy).__name__} ({'training mean' if regression else 'most frequent'})", dummy),
        (f"{corvane_estimator.__name__}()", corvane_estimator(random_state=0, **({"epochs": 30} if quick else {}))),
        (type(linear).__name__, linear),
        (mlp.__name__, mlp(random_state=0, **({"max_iter": 50} if quick else {}))),
    ]
    if evolve:
        settings = {"method": "evolve", **({"pop_size": 20, "epochs": 20} if quick else {})}
        rows.append((f"{corvane_estimator.__name__}({', '.join(f'{k}={v!r}' for k, v in settings.items())})",
                     corvane_estimator(random_state=0, **settings)))
    return rows


def in_pipeline(model, regression):
    if regression:
        model = TransformedTargetRegressor(regressor=model, transformer=StandardScaler())
    return make_pipeline(StandardScaler(), model)


def network_size(pipeline):
    """Connections of a corvane model, weights (biases not counted) of an MLP, else None."""
    model = pipeline[-1]
    model = getattr(model, "regressor_", model)
    if hasattr(model, "model_"):
        return len(corvane._network_arrays(model.model_)["weights"])
    if hasattr(model, "coefs_"):
        return sum(layer.size for layer in model.coefs_)
    return None


def compare(title, x, y, models, folds, regression):
    """Rows of (dataset, model, mean score, its standard deviation, mean fit seconds, mean size)."""
    rows = []
    for name, model in models:
        with warnings.catch_warnings():
            # The MLPs with their default 200 iterations warn that they have not converged.
            warnings.simplefilter("ignore", ConvergenceWarning)
            result = cross_validate(in_pipeline(model, regression), x, y, cv=folds, return_estimator=True)
        scores = result["test_score"]
        sizes = [network_size(fitted) for fitted in result["estimator"]]
        size = None if sizes[0] is None else float(np.mean(sizes))
        rows.append((title, name, scores.mean(), scores.std(), result["fit_time"].mean(), size))
        print(f"  {title}: {name}: {scores.mean():.4f} in {result['fit_time'].mean():.2f} s per fold", flush=True)
    return rows


def datasets(quick):
    """(title, x, y, regression, also run method="evolve")."""
    diabetes, cancer = load_diabetes(), load_breast_cancer()
    wine, digits = load_wine(), load_digits()
    friedman_x, friedman_y = make_friedman1(n_samples=1000, noise=1.0, random_state=0)
    return [
        ("diabetes (R^2)", diabetes.data, diabetes.target, True, True),
        ("Friedman #1 (R^2)", friedman_x, friedman_y, True, False),
        ("breast cancer (accuracy)", cancer.data, cancer.target, False, True),
        ("wine (accuracy)", wine.data, wine.target, False, True),
        ("digits (accuracy)", digits.data, digits.target, False, False),
    ][:3 if quick else 5]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="2 folds, three datasets and short runs: check the dummy baselines are beaten")
    args = parser.parse_args()
    n_folds = 2 if args.quick else 5

    rows, beaten = [], {}
    for title, x, y, regression, evolve in datasets(args.quick):
        print(f"{title}: {x.shape[0]} samples, {x.shape[1]} features; {n_folds}-fold CV", flush=True)
        folds = (KFold if regression else StratifiedKFold)(n_folds, shuffle=True, random_state=0)
        dataset_rows = compare(title, x, y, models(regression, args.quick, evolve), folds, regression)
        beaten[title] = dataset_rows[1][2] > dataset_rows[0][2]  # corvane's defaults against the dummy
        rows += dataset_rows

    print()
    print("| dataset (score) | model | mean score | std | fit time per fold | connections / weights |")
    print("|---|---|---|---|---|---|")
    for title, name, mean, std, seconds, size in rows:
        shown = "" if size is None else f"{size:.0f}"
        print(f"| {title} | {name} | {mean:.4f} | {std:.4f} | {seconds:.3f} s | {shown} |")

    if all(beaten.values()):
        print("IMPROVED on every baseline")
        return 0
    print("corvane did not beat the baseline of " + " and ".join(t for t, won in beaten.items() if not won))
    return 1


if __name__ == "__main__":
    sys.exit(main())
