"""The environment under Gymnasium 1.3.0 itself: its checker, registration, vector environments
and vector wrappers, run through interlock shutdowns and batch ends."""

import re
import threading
import warnings

import numpy as np
import pytest

import kelvora
from conftest import assert_same_bits, import_gymnasium

gymnasium = import_gymnasium()
from gymnasium.utils.env_checker import check_env  # noqa: E402
from gymnasium.vector import AutoresetMode, AsyncVectorEnv, SyncVectorEnv  # noqa: E402
from gymnasium.wrappers import vector as vector_wrappers  # noqa: E402

SHORT = {"batch": {"time": 4.0}}
# 100-interval batches whose hot-water valve passes 12 times the default: uniform random
# actions heat some copies past the temperature interlock, each at its own step, while others
# run to the batch's end.
TRIPPING = {"batch": {"time": 20.0}, "plant": {"hot_water_flow": 60.0}}
ID = "Kelvora-v1"


@pytest.fixture(scope="module", autouse=True)
def registered():
    if ID not in gymnasium.registry:
        gymnasium.register(id=ID, entry_point="kelvora:gymnasium_env",
                           vector_entry_point="kelvora:gymnasium_vector_env")


@pytest.mark.parametrize("control", ["external", "builtin"])
@pytest.mark.parametrize("scaling", [{}, {"scale_observations": False, "scale_actions": False},
                                     {"scale_observations": False}, {"scale_actions": False}],
                         ids=["scaled", "raw", "raw observations", "raw actions"])
def test_check_env_passes(control, scaling):
    env = kelvora.gymnasium_env(config=SHORT, control=control, **scaling)
    assert isinstance(env, gymnasium.Env) and isinstance(env, kelvora.Env)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_env(env, skip_render_check=True)
    if not scaling:  # the default is what Gymnasium recommends: nothing to warn about
        assert [str(w.message) for w in caught] == []


def test_make_gives_the_environment_with_its_seed():
    env = gymnasium.make(ID, config=SHORT)
    observation, _ = env.reset(seed=7)
    assert env.np_random_seed == 7 and env.unwrapped.np_random_seed == 7
    assert env.observation_space.dtype == np.float32 and observation.dtype == np.float32
    steps, done = 0, False
    while not done:
        observation, reward, terminated, truncated, info = env.step(env.action_space.sample())
        steps += 1
        done = terminated or truncated
    assert terminated and not truncated and steps <= env.unwrapped.intervals
    assert info["end"] in ("batch end", "interlock")


def random_actions(space, steps, seed):
    space.seed(seed)
    return [space.sample() for _ in range(steps)]


def flatten(infos, prefix=""):
    """{"a/b": array} for every leaf of a vector info dict."""
    out = {}
    for key, value in infos.items():
        if isinstance(value, dict):
            out.update(flatten(value, f"{prefix}{key}/"))
        else:
            out[prefix + key] = value
    return out


def assert_same_infos(ours, theirs):
    """The same keys, masks and values, whatever integer widths each side chose."""
    ours = {k: v for k, v in flatten(ours).items() if k not in ("reset", "_reset")}
    theirs = flatten(theirs)
    assert sorted(ours) == sorted(theirs)
    for key, value in theirs.items():
        mine = ours[key]
        assert mine.shape == value.shape, key
        if value.dtype == object:
            assert list(mine) == list(value), key
        else:
            assert np.array_equal(mine.astype(value.dtype), value), key


# The same with what makes reset infos nested and different per batch: drawn faults and
# batch-to-batch variation.
TRIPPING_VARIED = {
    **TRIPPING,
    "random_faults": {"probability": 0.5, "start": [2.0, 10.0], "duration": [2.0, 8.0],
                      "choices": [{"kind": "aeration-loss", "magnitude": [0.2, 0.6]}]},
    "variation": {"initial": {"biomass": {"normal": [0.0, 0.01], "clip": [0.05, 0.2]}}}}


@pytest.mark.parametrize("config", [TRIPPING, TRIPPING_VARIED], ids=["plain", "varied"])
def test_the_vector_entry_point_is_sync_vector_env_of_single_environments(config):
    """make_vec's C++ copies and SyncVectorEnv of single environments, stepped with the same
    random actions through interlock shutdowns at different steps and batch ends, give the
    same observations, rewards, flags and infos (Gymnasium's layout)."""
    n, steps = 4, 260
    ours = gymnasium.make_vec(ID, num_envs=n, vectorization_mode="vector_entry_point",
                              config=config)
    theirs = SyncVectorEnv([lambda: kelvora.gymnasium_env(config=config)] * n,
                           autoreset_mode=AutoresetMode.NEXT_STEP)
    assert isinstance(ours, gymnasium.vector.VectorEnv)
    assert ours.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.single_action_space == theirs.single_action_space
    assert ours.observation_space == theirs.observation_space

    a, a_info = ours.reset(seed=7)
    b, b_info = theirs.reset(seed=7)
    assert_same_bits(a, b)
    assert_same_infos(a_info, b_info)
    assert ours.np_random_seed == 7
    ends = {"interlock": set(), "batch end": set()}
    for step, action in enumerate(random_actions(ours.action_space, steps, 11)):
        a, a_reward, a_terminated, a_truncated, a_info = ours.step(action)
        b, b_reward, b_terminated, b_truncated, b_info = theirs.step(action)
        assert_same_bits(a, b)
        assert_same_bits(a_reward, b_reward)
        assert a_terminated.tolist() == b_terminated.tolist() and not a_truncated.any()
        assert_same_infos(a_info, b_info)
        for i in np.flatnonzero(a_terminated):
            ends[a_info["end"][i]].add(step)
    # Copies tripped at several different steps, and batches also ran to their end.
    assert len(ends["interlock"]) >= 3 and ends["batch end"]
    ours.close()
    theirs.close()


@pytest.mark.parametrize("wrap", [
    vector_wrappers.RecordEpisodeStatistics,
    vector_wrappers.NormalizeObservation,
    vector_wrappers.ClipAction,
    lambda env: vector_wrappers.RescaleAction(env, np.float32(0), np.float32(1)),
    vector_wrappers.NormalizeReward,
], ids=["RecordEpisodeStatistics", "NormalizeObservation", "ClipAction", "RescaleAction",
        "NormalizeReward"])
def test_vector_wrappers_run(wrap):
    env = wrap(gymnasium.make_vec(ID, num_envs=3, vectorization_mode="vector_entry_point",
                                  config=TRIPPING))
    env.action_space.seed(5)
    observations, _ = env.reset(seed=1)
    episodes = 0
    for _ in range(300):
        action = env.action_space.sample()
        if isinstance(env, vector_wrappers.ClipAction):
            action = action * 2  # outside the box: clipped into it
        observations, rewards, terminated, truncated, infos = env.step(action)
        assert np.all(np.isfinite(observations)) and np.all(np.isfinite(rewards))
        episodes += int(terminated.sum())
        if "episode" in infos:
            assert np.all(infos["episode"]["l"][infos["_episode"]] > 0)
    assert episodes >= 3
    env.close()


def assert_closes(envs):
    closer = threading.Thread(target=envs.close, kwargs={"timeout": 60}, daemon=True)
    closer.start()
    closer.join(120)
    alive = closer.is_alive()
    if alive:
        for process in envs.processes:
            process.terminate()
    assert not alive, "AsyncVectorEnv.close() did not return"


def test_async_vector_env_runs_and_closes_in_bounded_time():
    envs = AsyncVectorEnv([lambda: kelvora.gymnasium_env(config=TRIPPING)] * 2,
                          autoreset_mode=AutoresetMode.NEXT_STEP)
    envs.reset(seed=3)
    ended = 0
    for action in random_actions(envs.action_space, 120, 2):
        *_, terminated, truncated, infos = envs.step(action)
        ended += int(terminated.sum())
    assert ended >= 2
    assert_closes(envs)


def test_async_vector_env_closes_after_a_refused_action():
    envs = AsyncVectorEnv([lambda: kelvora.gymnasium_env(config=SHORT)] * 2,
                          autoreset_mode=AutoresetMode.NEXT_STEP)
    envs.reset(seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Gymnasium reports the worker's error as it raises it
        with pytest.raises(ValueError, match="feed_rate = NaN is outside"):
            envs.step(np.full((2, 6), np.nan, dtype=np.float32))
    assert_closes(envs)


def test_the_readme_example_runs(capsys):
    from test_readme import python_examples

    [example] = python_examples(gymnasium=True)
    exec(compile(example, "README.md", "exec"), {})
    printed = capsys.readouterr().out
    assert re.search(r"returns \[.*\] why \[.*'(batch end|interlock)'", printed)
