"""A task suite: how many generations, evaluations and seconds evolution needs to solve real tasks.

    python benchmarks/tasks.py                                  # every task, 5 runs each
    python benchmarks/tasks.py --tasks xor,cartpole --runs 10
    python benchmarks/tasks.py --runs 10 --runs-for xor=30        # more runs where they are cheap
    python benchmarks/tasks.py --contenders genetic,alpha --set mutations=2 --set perturb_size=0.3
    python benchmarks/tasks.py --group tuning                   # only the tasks the defaults were tuned on
    python benchmarks/tasks.py --output results-tasks.json

Protocol, the same for every contender:
- 150 genomes are evaluated per generation: neat-python with pop_size 150, corvane's func_evolve
  with pop_size 75, whose train_func gets the 75 members and their 75 children.
- A genome's loss comes from one episode (control tasks; every genome of a generation plays the
  episode of the same seed) or from the whole training set (XOR, the regressions, sequence).
- Success test: when the generation's best genome passes its task's cheap check (its training
  episode reaches the threshold, its training error is low enough), it is tested on fresh data:
  the average reward of 100 fresh episodes must reach the task's official threshold; the
  regression and sequence tasks compare the error on held-out data with a reference. The time
  spent in these tests is not counted as wall time (both libraries pay it alike).
- A run stops when solved, after --max-generations generations or after --cap seconds.
- Run r of every contender uses seed --seed + r (corvane's seed=, neat-python's seed=, and the
  episode seeds); the contenders' runs are interleaved.
It prints, per task and contender, the success rate and the median and range (over solved runs)
of generations, evaluations and wall time to solve. This is no test: nothing passes or fails.

The tasks are split in groups: "tuning" (XOR, a synthetic regression, sequence, CartPole-v1,
MountainCarContinuous-v0), on which Genetic's defaults were chosen, "held-out" (diabetes,
Acrobot-v1), which show whether the choice carries over, and "hard" (LunarLander-v3 discrete and
continuous, HalfCheetah-v5, Hopper-v5), run only when asked for (--group hard or by name), where
the weights must be tuned:
- a genome's loss is minus its mean return over 3 episodes whose seeds every genome of the
  generation shares; a run has a budget of environment steps (2 M for LunarLander, 3 M for the
  MuJoCo tasks), counted over the training episodes only;
- LunarLander is solved when the generation's best averages 200 over 100 fresh episodes; the
  MuJoCo tasks have no threshold: each generation whose best trains better than every earlier
  one has its best tested on 10 fresh episodes, and a run reports its best test score;
- the reference a user would pick instead, contender "cma": CMA-ES (pycma, its default
  population, sigma0 0.5, started at zero) on a fixed tanh MLP (16 hidden units for
  LunarLander, 32 for MuJoCo), by the same harness on the same episodes and budget;
- each run also reports the share of its wall time spent outside the fitness function.

    python benchmarks/tasks.py --group hard --contenders genetic,cma,neat --runs 5 --max-generations 100000 --cap 3600

Needs scikit-learn and gymnasium (pip install ".[examples]") and, for the peers and the hard
tasks, neat-python, pycma, Box2D and MuJoCo (pip install ".[bench]").
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import corvane  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
EVALUATIONS_PER_GENERATION = 150


class Solved(Exception):
    pass


class OutOfTime(Exception):
    pass


# ---------------------------------------------------------------- tasks

class Task:
    """A task: shape of the network, the loss of a generation's genomes, and the success test.

    `policies` are objects with predict(x) and clear(): corvane genomes or wrapped neat networks.
    """

    name = ""
    group = "tuning"
    inputs = outputs = 1
    size = -1
    recurrent = False
    neat = True  # whether neat-python runs on it under the same protocol
    neat_activation = "sigmoid"

    def setup(self, seed):
        """Per-run state (environments, data) from the run's seed."""

    def losses(self, policies, generation):
        raise NotImplementedError

    def candidate(self, loss):
        """Whether a generation's best loss is worth the success test."""
        raise NotImplementedError

    def success(self, policy):
        raise NotImplementedError


class Xor(Task):
    name = "xor"
    inputs, outputs = 2, 1
    X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
    Y = np.array([[0.0], [1.0], [1.0], [0.0]])

    def losses(self, policies, generation):
        return [float(np.mean((np.asarray(p.predict(self.X)).reshape(-1, 1) - self.Y) ** 2)) for p in policies]

    def candidate(self, loss):
        return loss < 0.25

    def success(self, policy):
        # Every output within 0.5 of its target.
        return bool(np.all(np.abs(np.asarray(policy.predict(self.X)).reshape(-1, 1) - self.Y) < 0.5))


class Regression(Task):
    """Regression on a table of data, against least squares on the same split.

    Solved when the test error is at most 1.1 x that of least squares."""

    group = "held-out"
    inputs, outputs = 10, 1
    neat = False  # the peer's per-sample Python loop over 353 samples x 150 genomes is no fair race
    ratio = 1.1

    def data(self):
        raise NotImplementedError

    def setup(self, seed):
        x, y = self.data()
        split = np.random.default_rng(0).permutation(len(x))
        train, test = split[:353], split[353:]
        mean, sd = x[train].mean(0), x[train].std(0)
        y_mean, y_sd = y[train].mean(), y[train].std()
        self.x_train, self.x_test = (x[train] - mean) / sd, (x[test] - mean) / sd
        self.y_train, self.y_test = ((y[train] - y_mean) / y_sd)[:, None], ((y[test] - y_mean) / y_sd)[:, None]
        design = np.hstack([self.x_train, np.ones((len(train), 1))])
        coef, *_ = np.linalg.lstsq(design, self.y_train, rcond=None)
        fit = lambda x: np.hstack([x, np.ones((len(x), 1))]) @ coef  # noqa: E731
        self.ls_train = float(np.mean((fit(self.x_train) - self.y_train) ** 2))
        self.ls_test = float(np.mean((fit(self.x_test) - self.y_test) ** 2))

    def losses(self, policies, generation):
        return [float(np.mean((p.predict(self.x_train) - self.y_train) ** 2)) for p in policies]

    def candidate(self, loss):
        return loss <= self.ratio * self.ls_train

    def success(self, policy):
        return float(np.mean((policy.predict(self.x_test) - self.y_test) ** 2)) <= self.ratio * self.ls_test


class Diabetes(Regression):
    """scikit-learn's bundled diabetes data (442 patients, 10 measurements)."""

    name = "diabetes"

    def data(self):
        from sklearn.datasets import load_diabetes
        return load_diabetes(return_X_y=True)


class Friedman(Regression):
    """scikit-learn's synthetic Friedman #1 problem (442 rows, 10 features of which 5 matter,
    nonlinear, noise 1.0, always the same rows): the regression of the tuning group."""

    name = "friedman"
    group = "tuning"

    def data(self):
        from sklearn.datasets import make_friedman1
        return make_friedman1(n_samples=442, noise=1.0, random_state=0)


class Sequence(Task):
    """One-step forecast of a noisy sine wave by a recurrent network (see examples/sequence.py).

    Solved when the error on 64 fresh series is at most 0.6 x that of persistence ("the next
    value is the current one")."""

    name = "sequence"
    inputs, outputs, size, recurrent = 1, 1, 5, True
    neat = False  # the peer's recurrent networks step one sample at a time in Python
    steps, noise, ratio = 30, 0.1, 0.6

    def series(self, count, rng):
        phase = rng.uniform(0.0, 2.0 * np.pi, size=(count, 1))
        frequency = rng.uniform(0.25, 0.45, size=(count, 1))
        clean = np.sin(frequency * np.arange(self.steps + 1) + phase)
        noisy = clean + rng.normal(0.0, self.noise, size=clean.shape)
        return noisy[:, :-1, None], clean[:, 1:, None]

    def setup(self, seed):
        rng = np.random.default_rng(seed)
        self.x_train, self.y_train = self.series(32, rng)
        self.x_test, self.y_test = self.series(64, rng)
        self.persistence_train = float(np.mean((self.x_train - self.y_train) ** 2))
        self.persistence_test = float(np.mean((self.x_test - self.y_test) ** 2))

    def error(self, policy, x, y):
        policy.clear()
        return float(np.mean((np.asarray(policy.predict(x)).reshape(y.shape) - y) ** 2))

    def losses(self, policies, generation):
        return [self.error(p, self.x_train, self.y_train) for p in policies]

    def candidate(self, loss):
        return loss <= self.ratio * self.persistence_train

    def success(self, policy):
        return self.error(policy, self.x_test, self.y_test) <= self.ratio * self.persistence_test


class Control(Task):
    """A Gymnasium control task: loss = minus the mean reward of the generation's episodes (every
    genome of a generation plays the same episode seeds); solved when the generation's best
    averages the threshold over `test_episodes` fresh episodes."""

    env_name = ""
    env_options: dict = {}
    threshold = 0.0
    neat_activation = "tanh"
    episodes = 1          # episodes per genome and generation
    test_episodes = 100
    step_budget = None    # environment steps per run (training episodes only), or no limit
    cma_hidden = 16       # hidden units of the reference's fixed MLP

    def setup(self, seed):
        import gymnasium as gym
        self.env = gym.make(self.env_name, **self.env_options)
        self.rng = np.random.default_rng(seed)
        self.test_rng = np.random.default_rng(seed + 10**6)
        self.steps = 0
        self.best_test = None
        self.counting = True

    def action(self, output):
        return int(np.argmax(output))

    def play(self, policy, episode_seed):
        observation, _ = self.env.reset(seed=episode_seed)
        policy.clear()
        total = 0.0
        steps = 0
        while True:
            output = policy.predict(np.asarray(observation, dtype=np.float64))
            observation, reward, terminated, truncated, _ = self.env.step(self.action(output))
            total += float(reward)
            steps += 1
            if terminated or truncated:
                if self.counting:
                    self.steps += steps
                return total

    def out_of_budget(self):
        return self.step_budget is not None and self.steps >= self.step_budget

    def losses(self, policies, generation):
        seeds = [int(s) for s in self.rng.integers(0, 2**31, size=self.episodes)]
        self.last_rewards = [float(np.mean([self.play(p, s) for s in seeds])) for p in policies]
        return [-r for r in self.last_rewards]

    def candidate(self, loss):
        return -loss >= self.threshold

    def test(self, policy):
        """The mean reward of `test_episodes` fresh episodes (not counted in the budget)."""
        seeds = self.test_rng.integers(0, 2**31, size=self.test_episodes)
        self.counting = False
        try:
            score = float(np.mean([self.play(policy, int(s)) for s in seeds]))
        finally:
            self.counting = True
        self.best_test = score if self.best_test is None else max(self.best_test, score)
        return score

    def success(self, policy):
        return self.test(policy) >= self.threshold


class CartPole(Control):
    name, env_name, threshold = "cartpole", "CartPole-v1", 475.0
    inputs, outputs = 4, 2


class Acrobot(Control):
    name, env_name, threshold = "acrobot", "Acrobot-v1", -100.0
    group = "held-out"
    inputs, outputs = 6, 3


class Continuous(Control):
    def action(self, output):
        return np.clip(np.asarray(output, dtype=np.float32).reshape(self.outputs), -1.0, 1.0)


class MountainCar(Continuous):
    name, env_name, threshold = "mountaincar", "MountainCarContinuous-v0", 90.0
    inputs, outputs = 2, 1


class LunarLander(Control):
    """LunarLander-v3 (needs gymnasium[box2d]): 3 episodes per genome and generation, 2 M steps
    per run, solved when the generation's best averages 200 over 100 fresh episodes."""

    name, env_name, threshold = "lunarlander", "LunarLander-v3", 200.0
    group = "hard"
    inputs, outputs = 8, 4
    episodes, step_budget = 3, 2_000_000


class LunarLanderContinuous(Continuous, LunarLander):
    name = "lunarlander-continuous"
    env_options = {"continuous": True}
    inputs, outputs = 8, 2


class Locomotion(Continuous):
    """A MuJoCo task (needs gymnasium[mujoco]): no threshold; a run spends its 3 M steps and
    reports the best mean return of 10 fresh episodes of the generation bests it tested (each
    generation whose best trains better than every earlier one)."""

    group = "hard"
    episodes, step_budget, test_episodes = 3, 3_000_000, 10
    cma_hidden = 32
    neat = False  # the peer's genomes start fully connected and play in Python: too slow at 3 M steps

    def setup(self, seed):
        super().setup(seed)
        self.best_train = -np.inf

    def candidate(self, loss):
        if -loss <= self.best_train:
            return False
        self.best_train = -loss
        return True

    def success(self, policy):
        self.test(policy)
        return False


class HalfCheetah(Locomotion):
    name, env_name = "halfcheetah", "HalfCheetah-v5"
    inputs, outputs = 17, 6


class Hopper(Locomotion):
    name, env_name = "hopper", "Hopper-v5"
    inputs, outputs = 11, 3


TASKS = {task.name: task for task in (Xor(), Friedman(), Diabetes(), Sequence(), CartPole(), Acrobot(), MountainCar(),
                                      LunarLander(), LunarLanderContinuous(), HalfCheetah(), Hopper())}


# ---------------------------------------------------------------- one run of a contender

class Budget:
    """Counts generations, evaluations and (control tasks) environment steps, keeps the wall time
    without the success tests and the time spent in the fitness, and stops a run that is solved,
    out of generations, out of steps or out of time."""

    def __init__(self, task, max_generations, cap):
        self.task, self.max_generations, self.cap = task, max_generations, cap
        self.generations = self.evaluations = 0
        self.testing = self.fitness = 0.0
        self.start = time.perf_counter()

    def wall(self):
        return time.perf_counter() - self.start - self.testing

    def generation(self, policies):
        out_of_steps = getattr(self.task, "out_of_budget", lambda: False)()
        if self.wall() > self.cap or self.generations >= self.max_generations or out_of_steps:
            raise OutOfTime()
        self.generations += 1
        self.evaluations += len(policies)
        started = time.perf_counter()
        losses = self.task.losses(policies, self.generations)
        self.fitness += time.perf_counter() - started
        best = int(np.nanargmin(losses)) if np.isfinite(losses).any() else 0
        if self.task.candidate(losses[best]):
            started = time.perf_counter()
            solved = self.task.success(policies[best])
            self.testing += time.perf_counter() - started
            if solved:
                raise Solved()
        return losses

    def outcome(self, solved):
        found = {"solved": solved, "generations": self.generations, "evaluations": self.evaluations,
                 "wall_s": self.wall()}
        if hasattr(self.task, "steps"):
            found["steps"] = self.task.steps
            found["best_test"] = self.task.best_test
            # The share of the run's wall time spent outside the fitness: the search's own cost.
            found["outside_fitness"] = max(0.0, 1.0 - self.fitness / max(self.wall(), 1e-9))
        return found


def corvane_run(task, optimizer, seed, max_generations, cap, pop_size=EVALUATIONS_PER_GENERATION // 2, hidden=None):
    task.setup(seed)
    budget = Budget(task, max_generations, cap)
    if hidden is None:
        model = corvane.Model(task.inputs, task.outputs, task.size, task.recurrent, seed=seed)
    else:  # the start a weight search is recommended with: tanh layers, every weight 0
        model = corvane.layered_model(task.inputs, task.outputs, hidden, recurrent=task.recurrent, seed=seed)
    model.compile(optimizer=optimizer)
    try:
        model.func_evolve(lambda genomes: np.array(budget.generation(genomes)),
                          pop_size=pop_size, epochs=max_generations + 1, verbose=0,
                          seed=seed, workers=1)
    except Solved:
        return budget.outcome(True)
    except OutOfTime:
        pass
    return budget.outcome(False)


class MlpPolicy:
    """A fixed MLP: tanh hidden layer, linear outputs, parameters from one flat vector."""

    def __init__(self, params, inputs, hidden, outputs):
        first = (inputs + 1) * hidden
        self.w1 = params[:inputs * hidden].reshape(hidden, inputs)
        self.b1 = params[inputs * hidden:first]
        self.w2 = params[first:first + hidden * outputs].reshape(outputs, hidden)
        self.b2 = params[first + hidden * outputs:]

    @staticmethod
    def size(inputs, hidden, outputs):
        return (inputs + 1) * hidden + (hidden + 1) * outputs

    def predict(self, x):
        x = np.asarray(x, dtype=float)
        return (np.tanh(x @ self.w1.T + self.b1) @ self.w2.T + self.b2)

    def clear(self):
        pass


def cma_run(task, seed, max_generations, cap):
    """CMA-ES (pycma, default population, sigma0 0.5, start at zero) on a fixed tanh MLP of
    task.cma_hidden hidden units."""
    import cma
    task.setup(seed)
    budget = Budget(task, max_generations, cap)
    hidden = getattr(task, "cma_hidden", 16)
    size = MlpPolicy.size(task.inputs, hidden, task.outputs)
    strategy = cma.CMAEvolutionStrategy(np.zeros(size), 0.5, {"seed": seed + 1, "verbose": -9})
    try:
        while True:
            candidates = strategy.ask()
            losses = budget.generation([MlpPolicy(np.asarray(c), task.inputs, hidden, task.outputs)
                                        for c in candidates])
            strategy.tell(candidates, losses)
    except Solved:
        return budget.outcome(True)
    except OutOfTime:
        return budget.outcome(False)


class NeatPolicy:
    def __init__(self, net):
        self.net = net

    def predict(self, x):
        x = np.asarray(x, dtype=float)
        if x.ndim == 1:
            return np.array(self.net.activate(x.tolist()))
        return np.array([self.net.activate(row.tolist()) for row in x])

    def clear(self):
        pass


def neat_config(task):
    import neat
    with open(os.path.join(HERE, "neat_xor.cfg")) as source:
        lines = source.read().splitlines()
    replace = {"num_inputs": task.inputs, "num_outputs": task.outputs, "pop_size": EVALUATIONS_PER_GENERATION,
               "activation_default": task.neat_activation, "activation_options": task.neat_activation}
    text = "\n".join(
        f"{line.split('=')[0].rstrip()} = {replace[line.split('=')[0].strip()]}"
        if "=" in line and line.split("=")[0].strip() in replace else line
        for line in lines)
    with tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False) as config_file:
        config_file.write(text + "\n")
    try:
        return neat.Config(neat.DefaultGenome, neat.DefaultReproduction, neat.DefaultSpeciesSet,
                           neat.DefaultStagnation, config_file.name)
    finally:
        os.unlink(config_file.name)


def neat_run(task, seed, max_generations, cap):
    import neat
    task.setup(seed)
    config = neat_config(task)
    budget = Budget(task, max_generations, cap)
    population = neat.Population(config, seed=seed)

    def evaluate(genomes, cfg):
        policies = [NeatPolicy(neat.nn.FeedForwardNetwork.create(genome, cfg)) for _, genome in genomes]
        for (_, genome), loss in zip(genomes, budget.generation(policies)):
            genome.fitness = -loss

    try:
        while True:
            population.run(evaluate, 1)
    except Solved:
        return budget.outcome(True)
    except (OutOfTime, neat.CompleteExtinctionException):
        return budget.outcome(False)


# ---------------------------------------------------------------- the suite

def parse_value(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def contenders(names, settings, pop_size, hidden=None):
    found = {}
    for name in names:
        if name == "genetic":
            found[name] = lambda task, seed, g, c: corvane_run(task, corvane.optimizers.Genetic(**settings), seed, g, c, pop_size,
                                                                  hidden)
        elif name == "alpha":
            found[name] = lambda task, seed, g, c: corvane_run(task, corvane.optimizers.Alpha(), seed, g, c)
        elif name == "cma":
            found[name] = lambda task, seed, g, c: cma_run(task, seed, g, c) if task.group == "hard" else None
        elif name == "neat":
            found[name] = lambda task, seed, g, c: neat_run(task, seed, g, c) if task.neat else None
        else:
            sys.exit(f"unknown contender {name!r} (genetic, alpha, neat, cma)")
    return found


def spread(values):
    if not values:
        return "-"
    median = statistics.median(values)
    return f"{median:.4g} ({min(values):.4g}-{max(values):.4g})"


def report(task, name, outcomes):
    solved = [o for o in outcomes if o["solved"]]
    print(f"{task:12} {name:8} {len(solved):2}/{len(outcomes):<2}  generations {spread([o['generations'] for o in solved]):22}"
          f" evaluations {spread([o['evaluations'] for o in solved]):26} wall s {spread([o['wall_s'] for o in solved])}",
          flush=True)
    if "steps" in outcomes[0]:
        tests = [o["best_test"] for o in outcomes if o["best_test"] is not None]
        print(f"{'':12} {'':8} steps to solve {spread([o['steps'] for o in solved])}; best test score of each run "
              f"{', '.join(f'{t:.0f}' for t in tests) or '-'} (median {spread(tests)}); time outside the fitness "
              f"{spread([100 * o['outside_fitness'] for o in outcomes])} %", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", help="comma-separated, of " + ", ".join(TASKS) +
                        " (default: every task outside the hard group, or the --group's)")
    parser.add_argument("--group", choices=["tuning", "held-out", "hard"], help="only the tasks of one group")
    parser.add_argument("--contenders", default="genetic,alpha,neat")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--runs-for", action="append", default=[], metavar="TASK=RUNS",
                        help="another number of runs for one task (repeatable), e.g. xor=30 where runs are cheap")
    parser.add_argument("--seed", type=int, default=1000)
    parser.add_argument("--max-generations", type=int, default=200)
    parser.add_argument("--cap", type=float, default=300.0, help="seconds per run")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a setting of Genetic for this run (repeatable)")
    parser.add_argument("--pop-size", type=int, default=EVALUATIONS_PER_GENERATION // 2,
                        help="Genetic's pop_size (it evaluates twice as many genomes per generation)")
    parser.add_argument("--hidden", type=int, help="Genetic starts from corvane.layered_model with this many tanh "
                        "hidden units and every weight 0 (default: from Model() of the task's size)")
    parser.add_argument("--output", help="write every outcome to this JSON file")
    parser.add_argument("--quiet", action="store_true", help="no line per run")
    args = parser.parse_args()
    settings = {k: parse_value(v) for k, v in (item.split("=", 1) for item in args.set)}
    if any("=" not in item for item in args.set + args.runs_for):
        sys.exit("--set and --runs-for take NAME=VALUE")
    runs = {name: int(count) for name, count in (item.split("=", 1) for item in args.runs_for)}
    players = contenders(args.contenders.split(","), settings, args.pop_size, args.hidden)
    unknown = [name for name in (args.tasks or "").split(",") + list(runs) if name and name not in TASKS]
    if unknown:
        sys.exit(f"unknown task {unknown[0]!r} ({', '.join(TASKS)})")
    tasks = [TASKS[name] for name in args.tasks.split(",")] if args.tasks else list(TASKS.values())
    if args.group:
        tasks = [task for task in tasks if task.group == args.group]
    elif not args.tasks:
        tasks = [task for task in tasks if task.group != "hard"]
    print(f"{EVALUATIONS_PER_GENERATION} evaluations per generation, {args.runs} runs, seeds {args.seed}.., "
          f"cap {args.max_generations} generations or {args.cap:g} s; Genetic (pop_size {args.pop_size}): {corvane.optimizers.Genetic(**settings)!r}",
          flush=True)
    results = {"settings": settings, "runs": args.runs, "runs_for": runs, "seed": args.seed, "max_generations": args.max_generations,
               "cap_s": args.cap, "outcomes": {}}
    for task in tasks:
        outcomes = {name: [] for name in players}
        for r in range(runs.get(task.name, args.runs)):  # interleaved: run r of every contender, then run r + 1
            for name, play in players.items():
                outcome = play(task, args.seed + r, args.max_generations, args.cap)
                if outcome is None:
                    continue
                outcomes[name].append(outcome)
                if not args.quiet:
                    print(f"  {task.name} {name} seed {args.seed + r}: {outcome}", flush=True)
        for name, found in outcomes.items():
            if found:
                report(task.name, name, found)
            else:
                print(f"{task.name:12} {name:8} not run (see the task's notes)", flush=True)
        results["outcomes"][task.name] = outcomes
    if args.output:
        with open(args.output, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
