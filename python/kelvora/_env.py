"""One batch as a reinforcement-learning environment, with the reset/step contract, spaces and
seeding of the common interface (Gymnasium's `Env`), without depending on it.

    env = kelvora.Env()
    observation, info = env.reset(seed=1)
    observation, reward, terminated, truncated, info = env.step(env.action_space.sample())

Episodes. An episode is one batch of a campaign: `reset(seed=S)` starts batch 0 of the
campaign with seed S (the batch `kelvora run --seed S --batch 0` writes, and
`simulate(config, S, 0)` returns), every later `reset()` without a seed the next batch of the
same campaign (1, 2, ...). Before any seed, the campaign seed is drawn from the environment's
own generator `np_random` (fresh entropy, as the interface's generators start). `options` set,
for one episode: `batch` (the batch index), `faults`, `random_faults`, `variation` (the tables
of a configuration, replacing the environment's) and `initial` (initial-state values, merged
into the environment's). `info` at reset holds what a step's holds (zeros for the step's
quantities) and the episode's `faults` (the batch's faults, as its JSON lists them) and
`variation` (its varied values).

A step is one sampling interval. The batch's end is the task's end: `terminated` is true at
the batch's last interval and when an interlock shuts the batch down, `info["end"]` says which
("batch end" or "interlock"); `truncated` is left for the time limits a user adds. A step
after the end raises RuntimeError until `reset`. The environment's names all come from the C++
core (`kelvora._core`).
"""

import copy
import json
import tomllib

import numpy as np

from kelvora import _core
from kelvora._batches import _MAX_SEED, _plain, _whole_number, configuration

ACTIONS = _core.ACTIONS  # (name, unit, low, high) of an action vector under the defaults
REWARD_TERMS = tuple(name for name, _, _ in _core.REWARD_TERMS)
DEFAULT_REWARD_WEIGHTS = {name: weight for name, _, weight in _core.REWARD_TERMS}
# What a default observation holds: every measured column of a results row, then the set
# points of the interval to come.
DEFAULT_OBSERVED = _core.MEASURED_COLUMNS + _core.SETPOINT_NAMES
STATE_NAMES = _core.STATE_NAMES  # of `info["state"]`, in the model's order
# Configuration tables an episode's options may replace, and the one they merge into.
_OPTION_TABLES = ("faults", "random_faults", "variation")
_OPTION_MERGED = ("initial",)


class Box:
    """A box of real vectors: every array of `shape` with low <= x <= high element-wise
    (bounds may be infinite). `sample()` draws uniformly inside finite bounds, from a normal
    distribution on unbounded elements and from a shifted exponential one on half-bounded
    elements, with the space's own generator (`seed(s)` seeds it)."""

    def __init__(self, low, high, shape=None, dtype=np.float32, seed=None):
        self.dtype = np.dtype(dtype)
        shape = tuple(shape) if shape is not None else np.shape(low)
        self.low = np.broadcast_to(np.asarray(low, dtype=self.dtype), shape).copy()
        self.high = np.broadcast_to(np.asarray(high, dtype=self.dtype), shape).copy()
        self.shape = shape
        self._np_random = None
        if seed is not None:
            self.seed(seed)

    @property
    def np_random(self):
        if self._np_random is None:
            self.seed()
        return self._np_random

    def seed(self, seed=None):
        """Seeds the space's generator; returns [seed]."""
        self._np_random = np.random.default_rng(seed)
        return [seed]

    def sample(self):
        rng = self.np_random
        low_bounded, high_bounded = np.isfinite(self.low), np.isfinite(self.high)
        both = low_bounded & high_bounded
        x = np.empty(self.shape, dtype=np.float64)
        x[both] = rng.uniform(self.low[both], self.high[both])
        neither = ~low_bounded & ~high_bounded
        x[neither] = rng.normal(size=int(neither.sum()))
        only_low = low_bounded & ~high_bounded
        x[only_low] = self.low[only_low] + rng.exponential(size=int(only_low.sum()))
        only_high = ~low_bounded & high_bounded
        x[only_high] = self.high[only_high] - rng.exponential(size=int(only_high.sum()))
        return x.astype(self.dtype)

    def contains(self, x):
        x = np.asarray(x)
        if x.shape != self.shape or not np.can_cast(x.dtype, self.dtype):
            return False
        return bool(np.all(x >= self.low) and np.all(x <= self.high))

    __contains__ = contains

    def is_bounded(self):
        return bool(np.all(np.isfinite(self.low)) and np.all(np.isfinite(self.high)))

    def __eq__(self, other):
        return (isinstance(other, Box) and self.shape == other.shape
                and self.dtype == other.dtype and np.array_equal(self.low, other.low)
                and np.array_equal(self.high, other.high))

    def __repr__(self):
        if not self.low.size:
            return f"Box({self.shape}, {self.dtype})"
        return f"Box({self.low.min()}, {self.high.max()}, {self.shape}, {self.dtype})"


def _checked_seed(seed):
    return _whole_number("seed", seed, 0, _MAX_SEED)


def _reward_weights(reward_weights):
    weights = dict(DEFAULT_REWARD_WEIGHTS)
    for name, value in (reward_weights or {}).items():
        if name not in weights:
            raise ValueError(f"reward_weights: {name!r} is not a reward term {REWARD_TERMS}")
        value = float(value)
        if not np.isfinite(value):
            raise ValueError(f"reward_weights: {name} = {value!r} is not finite")
        weights[name] = value
    return weights


class _EpisodeSetup:
    """What every episode of an environment shares: its configuration (as a checked Config
    and as a dict options are merged into), control, observation and reward settings."""

    def __init__(self, config, control, observed, scale_observations, scale_actions,
                 reward_weights):
        if control not in ("builtin", "external"):
            raise ValueError(f"control must be 'builtin' or 'external', not {control!r}")
        self.config = configuration(config)
        self.table = tomllib.loads(self.config.toml())
        self.control = control
        self.observed = tuple(DEFAULT_OBSERVED if observed is None else observed)
        self.scale_observations = bool(scale_observations)
        self.scale_actions = bool(scale_actions)
        self.reward_weights = _reward_weights(reward_weights)
        self.settings = _core.EpisodeSettings(
            self.config, control == "external", list(self.observed), self.scale_observations,
            self.scale_actions, [self.reward_weights[name] for name in REWARD_TERMS])

    def arguments(self):
        return dict(config=self.table, control=self.control, observed=self.observed,
                    scale_observations=self.scale_observations,
                    scale_actions=self.scale_actions, reward_weights=self.reward_weights)

    def observation_space(self):
        names = self.settings.observation_names
        bound = 1.0 if self.scale_observations else np.inf
        return Box(-bound, bound, (len(names),), np.float32)

    def action_space(self):
        """Empty under built-in control: the loops act, and the only action is no action."""
        actions = self.settings.actions if self.control == "external" else ()
        if self.scale_actions:
            return Box(-1.0, 1.0, (len(actions),), np.float32)
        return Box([a[2] for a in actions], [a[3] for a in actions], (len(actions),),
                   np.float32)

    def episode_config(self, options):
        """(config, batch) of an episode under `options` (a dict or None)."""
        options = dict(options or {})
        batch = options.pop("batch", None)
        if batch is not None:
            batch = _whole_number("options batch", batch, 0, None)
        unknown = set(options) - set(_OPTION_TABLES) - set(_OPTION_MERGED)
        if unknown:
            raise ValueError(f"options: {sorted(unknown)[0]!r} is not an episode option "
                             f"(batch, {', '.join(_OPTION_TABLES + _OPTION_MERGED)})")
        if not options:
            return self.config, batch
        table = copy.deepcopy(self.table)
        for name, value in options.items():
            if name in _OPTION_MERGED:
                table.setdefault(name, {}).update(_plain(value))
            else:
                table[name] = _plain(value)
        return configuration(table), batch


def _step_info(episode):
    info = episode.info()
    info["state"] = episode.state()
    return info


def _reset_info(episode):
    info = _step_info(episode)
    info["faults"] = json.loads(episode.faults_json)
    info["variation"] = json.loads(episode.variation_json)
    return info


class Env:
    """One batch stepped one sampling interval at a time, under the reset/step contract.

    Env(config=None, *, control="external", observed=None, scale_observations=True,
        scale_actions=True, reward_weights=None, render_mode=None)

    control="external": `step(action)` takes a vector in the order `action_names` inside
    `action_space` (any point of it is a valid action, and a value within float32 rounding of
    a bound counts as the bound; one outside or NaN raises ValueError and changes nothing).
    `water_flow` is the vessel's one water loop: above 0 cold water cools, below 0 hot water
    heats. control="builtin": the console program's temperature and pH loops act, as
    `simulate` runs them; the action space is empty and `step` takes None or an empty array.

    Observation (float32): the sample that ends the interval just run, in the entries
    `observed` (default `DEFAULT_OBSERVED`: the 18 measured columns and the set points of the
    interval to come), as `observation_names` lists them: the time and the measured state at
    the interval's end, and the inputs and flows applied during it, values as computed.
    Never NaN: an offline assay between results shows its last result, followed by a
    `<column>_age` entry (h since that result appeared; before the first result the value is
    0 and the age the time since the start). The reset observation is the measured start
    with 0 for the inputs and flows not yet applied. By default every entry is scaled from its
    fixed range (`_core.observation_range`) to [-1, 1], saturating, and actions are taken in
    [-1, 1] across each action's range (0 to the plant's capacity; water from full heating to
    full cooling); `scale_observations=False` and `scale_actions=False` use physical units.

    Reward: the sum over `REWARD_TERMS` of weight x quantity of the interval, penicillin made
    (g) counted for, the rest against: feed (L), aeration (L of air), agitation (kWh), water
    (L), dosing (L of acid and base), temperature and ph (|true value - the interval's set
    point| integrated over the interval, K h and pH h) and shutdown (1 in the step an
    interlock ends the batch). `reward_weights` changes some weights (defaults:
    `DEFAULT_REWARD_WEIGHTS`); `info["reward_terms"]` holds every quantity of the step.

    `info` of a step: `seed`, `batch`, `time` (h reached), `interval` (intervals run),
    `fault` (the interval's fault label, its catalogue id, 0 for none), `reward_terms` and
    `state` (the noise-free state reached, `state_names`); on the last step of an episode also
    `end` ("batch end" or "interlock") and, for an interlock, `shutdown` (its interlock,
    value, time, reason and message). A key has the same type on every step it appears in.
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 4}
    state_names = STATE_NAMES
    action_names = _core.action_names

    def __init__(self, config=None, *, control="external", observed=None,
                 scale_observations=True, scale_actions=True, reward_weights=None,
                 render_mode=None):
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        self._setup = _EpisodeSetup(config, control, observed, scale_observations,
                                    scale_actions, reward_weights)
        self.render_mode = render_mode
        self.observation_space = self._setup.observation_space()
        self.action_space = self._setup.action_space()
        self._episode = _core.Episode(self._setup.settings)
        self._episode_config = self._setup.config
        self._np_random = None
        self._np_random_seed = None
        self._seed = None

    @property
    def control(self):
        return self._setup.control

    @property
    def config(self):
        return self._setup.config

    @property
    def observation_names(self):
        return tuple(self._setup.settings.observation_names)

    @property
    def reward_weights(self):
        return dict(self._setup.reward_weights)

    @property
    def np_random(self):
        """The environment's generator: seeded by `reset(seed=...)`, from fresh entropy until
        then. It draws the campaign seed of a first `reset()` without one."""
        if self._np_random is None:
            sequence = np.random.SeedSequence()
            self._np_random = np.random.default_rng(sequence)
            self._np_random_seed = sequence.entropy
        return self._np_random

    @np_random.setter
    def np_random(self, generator):
        self._np_random = generator
        self._np_random_seed = -1  # a generator set from outside has no known seed

    @property
    def np_random_seed(self):
        """The seed of `np_random`: the one given to `reset(seed=...)`, the entropy it was
        drawn from, or -1 after `np_random` was set from outside."""
        if self._np_random is None:
            self.np_random  # noqa: B018 - draws the generator and its seed
        return self._np_random_seed

    @property
    def unwrapped(self):
        return self

    @property
    def intervals(self):
        """Sampling intervals of the episode's batch (steps until it ends)."""
        return self._require_episode().intervals

    def reset(self, *, seed=None, options=None):
        """Starts an episode; returns (observation, info). See the module's notes."""
        config, batch = self._setup.episode_config(options)
        if seed is not None:
            seed = _checked_seed(seed)
            self._np_random = np.random.default_rng(seed)
            self._np_random_seed = seed
            self._seed, next_batch = seed, 0
        elif self._seed is None:
            self._seed, next_batch = int(self.np_random.integers(_MAX_SEED, dtype=np.uint64)), 0
        else:
            next_batch = self._episode.batch + 1 if self._episode.started else 0
        observation = self._episode.reset(config, self._seed, next_batch if batch is None else batch)
        self._episode_config = config
        return observation, _reset_info(self._episode)

    def step(self, action):
        """Runs one sampling interval; returns (observation, reward, terminated, truncated,
        info)."""
        self._require_episode()
        if action is not None and self.control == "builtin" and np.size(action) == 0:
            action = None  # the empty action space's only action
        observation, reward, terminated, truncated = self._episode.step(action)
        return observation, reward, terminated, truncated, _step_info(self._episode)

    def render(self):
        """The batch so far as the program's figure draws it, an (height, width, 3) uint8
        image; None when render_mode is None."""
        if self.render_mode is None:
            return None
        episode = self._require_episode()
        return _core.render_rows(episode.rows(), 640, 480)

    def close(self):
        """Releases nothing the garbage collector would not: the batch lives in memory only."""

    def get_state(self):
        """A snapshot of the whole episode (the batch, the observation's held values, the
        generator); `set_state` returns the environment to it, and it continues exactly as
        it would have from there. Snapshots pickle."""
        return EnvState(self._setup.arguments(), self._episode.copy(), self._episode_config,
                        self._seed, copy.deepcopy(self._np_random), self._np_random_seed)

    def set_state(self, state):
        if not isinstance(state, EnvState):
            raise TypeError(f"set_state takes what get_state returned, not {type(state).__name__}")
        mine = self._setup.arguments()
        theirs = state.arguments
        if any(theirs[key] != mine[key] for key in ("control", "observed", "scale_observations",
                                                    "scale_actions")):
            raise ValueError("set_state: the snapshot is of an environment with other control "
                             "or observation settings")
        self._episode = state.episode.copy()
        self._episode_config = state.config
        self._seed = state.seed
        self._np_random = copy.deepcopy(state.np_random)
        self._np_random_seed = state.np_random_seed

    def __getstate__(self):
        return {"arguments": self._setup.arguments(), "render_mode": self.render_mode,
                "snapshot": self.get_state(),
                "spaces": (self.observation_space, self.action_space)}

    def __setstate__(self, saved):
        self.__init__(**saved["arguments"], render_mode=saved["render_mode"])
        self.observation_space, self.action_space = saved["spaces"]
        self.set_state(saved["snapshot"])

    def __deepcopy__(self, memo):
        twin = type(self).__new__(type(self))
        twin.__dict__.update(self.__dict__)
        twin.observation_space = copy.deepcopy(self.observation_space, memo)
        twin.action_space = copy.deepcopy(self.action_space, memo)
        twin._np_random = copy.deepcopy(self._np_random, memo)
        twin._episode = self._episode.copy()
        return twin

    def __repr__(self):
        return f"<kelvora.Env control={self.control!r}>"

    def _require_episode(self):
        if not self._episode.started:
            raise RuntimeError("no episode yet: call reset() first")
        return self._episode


class EnvState:
    """A snapshot of an `Env` (`Env.get_state`). It pickles as the recipe of its episode (the
    configuration, seed, batch and the actions so far) and is rebuilt by replaying them, which
    gives the same episode bit for bit: a batch depends on nothing else."""

    def __init__(self, arguments, episode, config, seed, np_random, np_random_seed):
        self.arguments = arguments
        self.episode = episode
        self.config = config
        self.seed = seed
        self.np_random = np_random
        self.np_random_seed = np_random_seed

    def __getstate__(self):
        episode = self.episode
        recipe = None
        if episode.started:
            recipe = {"batch": episode.batch, "steps": episode.completed,
                      "actions": episode.action_log()}
        return {"arguments": self.arguments, "config": self.config.toml(), "seed": self.seed,
                "np_random": self.np_random, "np_random_seed": self.np_random_seed,
                "recipe": recipe}

    def __setstate__(self, saved):
        setup = _EpisodeSetup(**saved["arguments"])
        self.arguments = saved["arguments"]
        self.config = _core.Config.from_toml(saved["config"], "<snapshot>")
        self.seed = saved["seed"]
        self.np_random = saved["np_random"]
        self.np_random_seed = saved["np_random_seed"]
        self.episode = _core.Episode(setup.settings)
        recipe = saved["recipe"]
        if recipe is not None:
            self.episode.reset(self.config, self.seed, recipe["batch"])
            actions = recipe["actions"]
            for step in range(recipe["steps"]):
                self.episode.step(actions[step] if len(actions) else None, physical=True)
