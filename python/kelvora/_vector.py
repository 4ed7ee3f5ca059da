"""Many batches stepped together in C++ on a thread pool, with the vector conventions of the
common reinforcement-learning interface (Gymnasium's `VectorEnv`, next-step autoreset).

    envs = kelvora.VectorEnv(64)
    observations, infos = envs.reset(seed=7)          # (64, m): copy i is Env().reset(seed=7 + i)
    observations, rewards, terminated, truncated, infos = envs.step(actions)   # actions (64, k)

Seeds: `reset(seed=S)` starts copy i at batch 0 of the campaign with seed S + i; a list of n
seeds gives copy i seed[i]; without a seed every copy starts its next batch (the first time:
campaign seeds drawn from the vector environment's `np_random`). `options={"reset_mask": m}`
resets only the copies where m is true. On the step after copy i's episode ended, that copy
starts the next batch of its campaign instead of stepping (its action is ignored, reward 0,
neither flag set, `infos["reset"][i]` true), so copy i runs exactly the episodes of one `Env`
reset with its seed and then reset without one, bit for bit.

Infos follow the vector layout: every key of a single `Env`'s info becomes an array over the
copies (a nested dict for a dict) with a boolean `_key` mask of the copies that hold it.
"""

import json

import numpy as np

from kelvora import _core
from kelvora._batches import _MAX_SEED, _whole_number
from kelvora._env import Box, _EpisodeSetup, _checked_seed

_REWARD_TERMS = tuple(name for name, _, _ in _core.REWARD_TERMS)
# `ending` codes of the C++ episodes, as `info["end"]` names them.
_ENDINGS = {1: "batch end", 2: "interlock"}
_SHUTDOWN_FIELDS = ("interlock", "value", "time", "reason", "message")


class VectorEnv:
    """VectorEnv(n, config=None, *, threads=None, control="external", observed=None,
    scale_observations=True, scale_actions=True, reward_weights=None)

    `n` copies of `Env` with the same settings, stepped in C++ across `threads` threads
    (default: one per core up to n) with the interpreter lock released. Observations are
    (n, m) float32 arrays, actions (n, k), rewards (n,), the flags (n,) bool. `infos` holds
    what each copy's `Env` info holds, in arrays over the copies with `_key` masks: `seed`,
    `batch`, `time`, `interval`, `fault`, `reward_terms` (a dict of arrays), `state`, `reset`
    (the copies that started a batch in the call); for the copies that started one also
    `faults` and `variation`, and for those whose episode ended in the step `end` and, after an
    interlock, `shutdown` (a dict of arrays).

    The copies share their settings: `get_attr(name)` gives, for every copy, the vector
    environment's attribute (or one `set_attr` set per copy), `call(name, ...)` calls it once
    per copy.
    """

    metadata = {"autoreset_mode": "NextStep", "render_modes": []}
    render_mode = None

    def __init__(self, n, config=None, *, threads=None, control="external", observed=None,
                 scale_observations=True, scale_actions=True, reward_weights=None):
        self.num_envs = _whole_number("n", n, 1, None)
        if threads is not None:
            threads = _whole_number("threads", threads, 1, None)
        self._setup = _EpisodeSetup(config, control, observed, scale_observations,
                                    scale_actions, reward_weights)
        self.single_observation_space = self._setup.observation_space()
        self.single_action_space = self._setup.action_space()
        self.observation_space = _batched(self.single_observation_space, self.num_envs)
        self.action_space = _batched(self.single_action_space, self.num_envs)
        self._episodes = _core.VectorEpisodes(self._setup.settings, self._setup.config,
                                              self.num_envs, threads)
        self._np_random = None
        self._np_random_seed = None
        self._seeds = None
        self._batches = None
        self._observations = None
        self._copy_attributes = {}
        self.closed = False

    @property
    def threads(self):
        return self._episodes.threads

    @property
    def control(self):
        return self._setup.control

    @property
    def observation_names(self):
        return tuple(self._setup.settings.observation_names)

    @property
    def action_names(self):
        return tuple(name for name, *_ in self._setup.settings.actions)

    @property
    def np_random(self):
        if self._np_random is None:
            sequence = np.random.SeedSequence()
            self._np_random = np.random.default_rng(sequence)
            self._np_random_seed = sequence.entropy
        return self._np_random

    @np_random.setter
    def np_random(self, generator):
        self._np_random = generator
        self._np_random_seed = -1

    @property
    def np_random_seed(self):
        if self._np_random is None:
            self.np_random  # noqa: B018 - draws the generator and its seed
        return self._np_random_seed

    @property
    def unwrapped(self):
        return self

    def reset(self, *, seed=None, options=None):
        """Starts every copy, or those of `options["reset_mask"]` (see the module's notes);
        other `options` as `Env.reset` takes them, for every copy reset (`batch` an index for
        all or one per copy). Returns (observations, infos)."""
        options = dict(options or {})
        mask = self._reset_mask(options.pop("reset_mask", None))
        batch = options.pop("batch", None)
        config, _ = self._setup.episode_config(options)
        n = self.num_envs
        if seed is not None:
            seeds = self._copy_seeds(seed)
            self._np_random = np.random.default_rng(int(seeds[0]))
            self._np_random_seed = int(seeds[0]) if np.ndim(seed) else seed
            batches = np.zeros(n, dtype=np.uint64)
        elif self._seeds is None:
            seeds = self.np_random.integers(_MAX_SEED, size=n, dtype=np.uint64)
            batches = np.zeros(n, dtype=np.uint64)
        else:
            seeds = self._seeds
            batches = self._batches + np.uint64(1)
        if batch is not None:
            batches = np.broadcast_to(np.asarray(batch), (n,)).astype(np.uint64)
            for k in batches.tolist():
                _whole_number("options batch", k, 0, None)
        if self._seeds is not None:  # copies not reset keep their campaigns
            seeds = np.where(mask, seeds, self._seeds)
            batches = np.where(mask, batches, self._batches)
        observations = self._episodes.reset(config, seeds, batches, mask.tolist())
        if self._observations is not None:
            observations[~mask] = self._observations[~mask]
        self._observations = observations
        return observations.copy(), self._infos(mask, reset=mask)

    def step(self, actions):
        """One interval of every copy: (observations, rewards, terminated, truncated, infos)."""
        if self._seeds is None:
            raise RuntimeError("no episodes yet: call reset() first")
        if actions is not None and self._setup.control == "builtin":
            actions = np.asarray(actions, dtype=np.float64)
            if actions.size != 0:
                raise ValueError("actions: the built-in loops act under control='builtin'; "
                                 "pass None or an empty array")
            actions = None
        observations, rewards, terminated, truncated, restarted = self._episodes.step(actions)
        self._observations = observations
        infos = self._infos(np.ones(self.num_envs, dtype=bool), reset=restarted)
        return observations.copy(), rewards, terminated, truncated, infos

    def close(self, **kwargs):
        self.closed = True

    def get_attr(self, name):
        """Copy i's value of attribute `name`: one `set_attr` gave it, else the vector
        environment's (the copies share their settings)."""
        if name in self._copy_attributes:
            return tuple(self._copy_attributes[name])
        value = getattr(self, name)
        return tuple(value for _ in range(self.num_envs))

    def set_attr(self, name, values):
        """Gives copy i `values[i]` (or every copy `values`) as attribute `name`, read back by
        `get_attr`. The settings the copies step with are fixed at construction: naming one
        raises AttributeError."""
        if hasattr(type(self), name) or name in self.__dict__:
            raise AttributeError(f"set_attr: {name!r} is a setting of the vector environment, "
                                 "fixed when it was made")
        if not isinstance(values, (list, tuple)):
            values = [values] * self.num_envs
        if len(values) != self.num_envs:
            raise ValueError(f"set_attr: {len(values)} values for {self.num_envs} copies")
        self._copy_attributes[name] = list(values)

    def call(self, name, *args, **kwargs):
        """Copy i's attribute `name` called with the arguments (or its value, when it is not
        callable), for every copy."""
        results = []
        for value in self.get_attr(name):
            results.append(value(*args, **kwargs) if callable(value) else value)
        return tuple(results)

    def render(self):
        return None

    def _reset_mask(self, mask):
        n = self.num_envs
        if mask is None:
            return np.ones(n, dtype=bool)
        mask = np.asarray(mask)
        if mask.shape != (n,) or mask.dtype != np.bool_:
            raise ValueError(f"options reset_mask: a boolean array of shape ({n},), not "
                             f"{mask.dtype} of shape {mask.shape}")
        if self._seeds is None and not mask.all():
            raise ValueError("options reset_mask: the first reset starts every copy")
        return mask.copy()

    def _copy_seeds(self, seed):
        n = self.num_envs
        if isinstance(seed, (list, tuple, np.ndarray)):
            if len(seed) != n:
                raise ValueError(f"seed: {len(seed)} seeds for {n} copies")
            return np.array([_checked_seed(s) for s in seed], dtype=np.uint64)
        first = _checked_seed(seed)
        if first + n - 1 > _MAX_SEED:
            raise ValueError(f"seed: {first} + {n - 1} copies passes the largest seed {_MAX_SEED}")
        return np.arange(n, dtype=np.uint64) + np.uint64(first)

    def _infos(self, held, reset):
        """The infos of the copies `held`; `reset` the copies that started a batch."""
        arrays = self._episodes.info()
        self._seeds, self._batches = arrays["seed"], arrays["batch"]
        terms = arrays.pop("reward_terms")
        ending = arrays.pop("ending")
        infos = {}
        for key, values in arrays.items():
            infos[key], infos["_" + key] = values, held.copy()
        infos["reward_terms"] = {}
        for t, name in enumerate(_REWARD_TERMS):
            infos["reward_terms"][name] = terms[:, t].copy()
            infos["reward_terms"]["_" + name] = held.copy()
        infos["_reward_terms"] = held.copy()
        infos["reset"], infos["_reset"] = np.asarray(reset, dtype=bool), held.copy()
        for i in np.flatnonzero(infos["reset"]):
            i = int(i)
            _add_info(infos, {"faults": json.loads(self._episodes.faults_json(i)),
                              "variation": json.loads(self._episodes.variation_json(i))},
                      i, self.num_envs)
        for i in np.flatnonzero(held & (ending != 0) & ~infos["reset"]):
            i = int(i)
            ended = {"end": _ENDINGS[int(ending[i])]}
            trip = self._episodes.shutdown(i)
            if trip is not None:
                ended["shutdown"] = dict(zip(_SHUTDOWN_FIELDS, trip))
            _add_info(infos, ended, i, self.num_envs)
        return infos

    def __repr__(self):
        return f"<kelvora.VectorEnv n={self.num_envs} threads={self.threads}>"


def _add_info(infos, info, i, n):
    """Adds copy i's `info` to the vector layout `infos`: a value goes into an array over the
    n copies (numbers typed, arrays stacked, anything else in an object array), a dict into a
    nested dict, each with its `_key` mask."""
    for key, value in info.items():
        if isinstance(value, dict):
            values = _add_info(infos.get(key, {}), value, i, n)
        else:
            values = infos.get(key)
            if values is None:
                if type(value) in (int, float, bool) or isinstance(value, np.number):
                    values = np.zeros(n, dtype=type(value))
                elif isinstance(value, np.ndarray):
                    values = np.zeros((n, *value.shape), dtype=value.dtype)
                else:
                    values = np.full(n, None, dtype=object)
            values[i] = value
        infos[key] = values
        mask = infos.get("_" + key)
        if mask is None:
            mask = np.zeros(n, dtype=bool)
        mask[i] = True
        infos["_" + key] = mask
    return infos


def _batched(space, n):
    return Box(np.broadcast_to(space.low, (n,) + space.shape),
               np.broadcast_to(space.high, (n,) + space.shape), (n,) + space.shape, space.dtype)
