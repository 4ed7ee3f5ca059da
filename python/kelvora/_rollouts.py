"""Logged episodes for offline learning: `kelvora.rollouts(policy, episodes, path, seed)`."""

import os
import tempfile

import numpy as np

from kelvora._batches import _whole_number
from kelvora._env import ACTIONS, Env, REWARD_TERMS


def rollouts(policy, episodes, path, seed, config=None, **env_options):
    """Runs `episodes` episodes of `Env(config, **env_options)` under `policy` and writes them
    to the HDF5 file `path`, one group per episode in the layout offline-learning data sets
    use:

        episode_<i>/observations   (T + 1, m)  the reset observation, then one per step
        episode_<i>/actions        (T, k)      in the order attrs["action_names"]
        episode_<i>/rewards        (T,)
        episode_<i>/terminations   (T,)        bool
        episode_<i>/truncations    (T,)        bool
        episode_<i>/infos/time, interval, fault (T + 1,), infos/reward_terms/<term> (T + 1,)

    with attributes `id`, `seed`, `batch` and `total_steps` per episode and
    `total_episodes`, `total_steps`, `observation_names`, `action_names` and `actions_scaled`
    (whether the actions are in [-1, 1] across their ranges, as a callable policy's under
    the default scaling, or in physical units) on the file. Episode i is batch i of the
    campaign with seed `seed`.

    `policy` is "builtin" (the console program's temperature and pH loops with the
    configured inputs; its actions are the inputs the loops applied in physical units, the
    water loop's as the signed `water_flow`) or a callable `policy(observation) -> action`. The file appears
    whole: it is written under a temporary name beside `path` and renamed.
    """
    import h5py

    episodes = _whole_number("episodes", episodes, 1, None)
    builtin = isinstance(policy, str) and policy == "builtin"
    if not builtin and not callable(policy):
        raise TypeError("policy must be 'builtin' or a callable policy(observation) -> action")
    env = Env(config, control="builtin" if builtin else "external", **env_options)
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".rollouts-", suffix=".h5", dir=folder)
    os.close(handle)
    try:
        total = 0
        with h5py.File(temporary, "w") as out:
            for i in range(episodes):
                episode = _run_episode(env, policy, builtin, seed if i == 0 else None)
                total += _write_episode(out, i, episode)
            out.attrs["total_episodes"] = episodes
            out.attrs["total_steps"] = total
            out.attrs["observation_names"] = list(env.observation_names)
            out.attrs["action_names"] = [a[0] for a in ACTIONS]
            out.attrs["actions_scaled"] = not builtin and env._setup.scale_actions
            out.attrs["policy"] = "builtin" if builtin else getattr(policy, "__name__", "callable")
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return path


def _run_episode(env, policy, builtin, seed):
    observation, info = env.reset(seed=seed)
    observations, actions, rewards, terminations, truncations = [observation], [], [], [], []
    infos = [info]
    done = False
    while not done:
        action = None if builtin else np.asarray(policy(observation), dtype=np.float64)
        observation, reward, terminated, truncated, info = env.step(action)
        observations.append(observation)
        if not builtin:
            actions.append(action)
        rewards.append(reward)
        terminations.append(terminated)
        truncations.append(truncated)
        infos.append(info)
        done = terminated or truncated
    if builtin:
        actions = _applied_actions(env)[:len(rewards)]
    return {"seed": infos[0]["seed"], "batch": infos[0]["batch"],
            "observations": np.array(observations), "actions": np.array(actions),
            "rewards": np.array(rewards), "terminations": np.array(terminations),
            "truncations": np.array(truncations), "infos": infos}


def _applied_actions(env):
    """The inputs the loops applied, row by row (a shut-down batch has one row more, the
    sample of the crossing, which the caller drops): each action's results column of the same
    name, and for the one water loop's signed flow, cold minus hot."""
    rows = env._episode.rows()
    columns = list(env._episode.columns)
    actions = np.empty((len(rows), len(ACTIONS)))
    for j, (name, *_rest) in enumerate(ACTIONS):
        if name == "water_flow":
            actions[:, j] = rows[:, columns.index("cold_water_flow")] - rows[:, columns.index("hot_water_flow")]
        else:
            actions[:, j] = rows[:, columns.index(name)]
    return actions


def _write_episode(out, i, episode):
    group = out.create_group(f"episode_{i}")
    steps = len(episode["rewards"])
    group.attrs.update(id=i, seed=episode["seed"], batch=episode["batch"], total_steps=steps)
    for name in ("observations", "actions", "rewards", "terminations", "truncations"):
        group.create_dataset(name, data=episode[name])
    infos = group.create_group("infos")
    for key in ("time", "interval", "fault"):
        infos.create_dataset(key, data=np.array([info[key] for info in episode["infos"]]))
    terms = infos.create_group("reward_terms")
    for term in REWARD_TERMS:
        terms.create_dataset(term, data=np.array([info["reward_terms"][term]
                                                  for info in episode["infos"]]))
    return steps
