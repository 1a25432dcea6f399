"""Classification of handwritten digits: 1,797 pictures of 8 x 8 pixels (64 inputs) in 10 classes,
the dataset that ships inside scikit-learn (nothing is downloaded). A corvane EvolutionClassifier
at its defaults (a layered network whose weights Model.fit trains by gradient descent) learns
on 75 % of the pictures and is measured on the other 25 %, beside the most frequent class and
scikit-learn's LogisticRegression. Prints the test accuracy, the size of the network, the
accuracy per digit and the digits it mistakes most often for one another.

    python examples/digits.py            # the estimator's defaults: 100 epochs
    python examples/digits.py --quick    # 20 epochs that only have to beat the most frequent class

Needs scikit-learn (pip install "corvane[examples]").
"""
import argparse
import sys
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import corvane
from corvane.sklearn import EvolutionClassifier


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run: check that the digits are learned")
    args = parser.parse_args()

    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(digits.data, digits.target, test_size=0.25,
                                                        stratify=digits.target, random_state=0)
    print(f"digits: {x_train.shape[1]} pixels per picture; {len(x_train)} training, {len(x_test)} test pictures")

    # The pixels are 0-16; the scaler gives every pixel mean 0 and variance 1 on the training set.
    classifier = EvolutionClassifier(random_state=0, **({"epochs": 20} if args.quick else {}))
    pipeline = make_pipeline(StandardScaler(), classifier)
    started = time.monotonic()
    pipeline.fit(x_train, y_train)
    seconds = time.monotonic() - started
    predicted = pipeline.predict(x_test)
    accuracy = np.mean(predicted == y_test)

    model = classifier.model_
    connections = len(corvane._network_arrays(model)["weights"])
    hidden = model.size - model.inputs - model.outputs
    print(f"EvolutionClassifier: test accuracy {accuracy:.4f} in {seconds:.2f} s; "
          f"{hidden} hidden nodes, {connections} connections")

    most_frequent = np.mean(y_test == np.bincount(y_train).argmax())
    logistic = make_pipeline(StandardScaler(), LogisticRegression()).fit(x_train, y_train).score(x_test, y_test)
    print(f"most frequent class: {most_frequent:.4f}; LogisticRegression: {logistic:.4f}")

    print("accuracy per digit: " + ", ".join(f"{d}: {np.mean(predicted[y_test == d] == d):.2f}" for d in range(10)))
    confusion = np.zeros((10, 10), dtype=int)
    np.add.at(confusion, (y_test, predicted), 1)
    np.fill_diagonal(confusion, 0)
    worst = np.argsort(confusion, axis=None)[::-1][:3]
    print("most frequent mistakes: " + ", ".join(
        f"{true} read as {guess} ({confusion[true, guess]}x)"
        for true, guess in zip(*np.unravel_index(worst, confusion.shape)) if confusion[true, guess] > 0))

    if accuracy > most_frequent:
        print("IMPROVED on the most frequent class")
        return 0
    print("the classifier did not beat the most frequent class")
    return 1


if __name__ == "__main__":
    sys.exit(main())
