"""kelvora.VectorEnv: n batches stepped together in C++, equal bit for bit to n single
environments, with next-step autoreset and info arrays."""

import numpy as np
import pytest

import kelvora
from conftest import assert_same_bits

# Batches of 100 intervals, with an assay.
SHORT = {"batch": {"time": 20.0},
         "measurements": {"assays": {"biomass": {"interval": 4.0, "delay": 1.0, "sd": 0.05}}}}
STEADY = np.array([0.05, 8.6, 30.0, 60.0, 0.0, 1e-5])
RAW = {"scale_observations": False, "scale_actions": False}


def policy(observations, step):
    """Actions that differ per copy and per step, inside the action space."""
    n = len(observations)
    actions = np.tile(STEADY, (n, 1))
    actions[:, 0] = 0.02 + 0.01 * ((np.arange(n) + step) % 5)
    actions[0, 3] = -5.0  # hot water at the valve's capacity: copy 0 trips an interlock
    return actions


def singles_like(vector, seeds, control, steps):
    """What n single environments give, reset and stepped as the vector convention says."""
    envs = [kelvora.Env(SHORT, control=control, **RAW) for _ in seeds]
    observations = np.array([env.reset(seed=s)[0] for env, s in zip(envs, seeds)])
    records = [observations]
    ended = np.zeros(len(envs), dtype=bool)
    for step in range(steps):
        actions = policy(observations, step) if control == "external" else [None] * len(envs)
        rows, rewards, flags = [], [], []
        for i, env in enumerate(envs):
            if ended[i]:
                row, _ = env.reset()
                reward, terminated, truncated = 0.0, False, False
            else:
                row, reward, terminated, truncated, _ = env.step(actions[i])
            rows.append(row)
            rewards.append(reward)
            flags.append((terminated, truncated))
        observations = np.array(rows)
        ended = np.array([t or u for t, u in flags])
        records.append((observations, np.array(rewards), np.array(flags)))
    return records


@pytest.mark.parametrize(
    "control, seed, threads",
    [("external", 3, None), ("external", [5, 1, 5, 9], 3), ("builtin", 7, 1)],
)
def test_copies_are_single_environments_bit_for_bit(control, seed, threads):
    n = 4
    vector = kelvora.VectorEnv(n, SHORT, control=control, threads=threads, **RAW)
    seeds = seed if isinstance(seed, list) else [seed + i for i in range(n)]
    steps = 210  # two episodes and a bit: two automatic resets
    expected = singles_like(vector, seeds, control, steps)

    observations, infos = vector.reset(seed=seed)
    assert_same_bits(observations, expected[0])
    assert infos["seed"].tolist() == seeds and infos["batch"].tolist() == [0] * n
    batches_seen, shutdowns = set(), 0
    for step in range(steps):
        actions = policy(observations, step) if control == "external" else None
        observations, rewards, terminated, truncated, infos = vector.step(actions)
        want_obs, want_rewards, want_flags = expected[step + 1]
        assert_same_bits(observations, want_obs)
        assert_same_bits(rewards, want_rewards)
        assert terminated.tolist() == want_flags[:, 0].tolist()
        assert truncated.tolist() == want_flags[:, 1].tolist()
        assert np.all(infos["_seed"]) and infos["reward_terms"]["penicillin"].shape == (n,)
        if infos["reset"].any():
            assert infos["_faults"].tolist() == infos["reset"].tolist()
            assert np.all(rewards[infos["reset"]] == 0)
        batches_seen |= set(infos["batch"].tolist())
        shutdowns += int(np.sum(infos.get("_shutdown", False)))
        if terminated.any():
            assert infos["_end"].tolist() == terminated.tolist()
            tripped = infos["end"] == "interlock"
            assert infos.get("_shutdown", np.zeros(n, bool)).tolist() == tripped.tolist()
            if tripped.any():
                assert all(" at " in m for m in infos["shutdown"]["message"][tripped])
        else:
            assert "end" not in infos
        assert not np.isnan(observations).any()
    assert {0, 1, 2} <= batches_seen
    assert (shutdowns > 0) == (control == "external")


def test_spaces_and_metadata_follow_the_vector_convention():
    vector = kelvora.VectorEnv(3, SHORT)
    assert vector.num_envs == 3 and vector.metadata["autoreset_mode"] == "NextStep"
    assert vector.single_action_space.shape == (6,)
    assert vector.action_space.shape == (3, 6)
    assert vector.observation_space.shape == (3, vector.single_observation_space.shape[0])
    observations, _ = vector.reset(seed=1)
    assert vector.observation_space.contains(observations)
    vector.action_space.seed(0)
    observations, rewards, terminated, truncated, _ = vector.step(vector.action_space.sample())
    assert observations.dtype == np.float32 and rewards.shape == (3,)
    assert terminated.dtype == truncated.dtype == bool
    vector.close()


def test_reset_without_a_seed_moves_every_copy_to_its_next_batch():
    vector = kelvora.VectorEnv(2, SHORT)
    _, first = vector.reset(seed=10)
    _, second = vector.reset()
    assert second["seed"].tolist() == [10, 11] and second["batch"].tolist() == [1, 1]
    _, chosen = vector.reset(options={"batch": [4, 6]})
    assert chosen["batch"].tolist() == [4, 6]
    assert vector.np_random_seed == 10


def test_reset_mask_starts_only_the_copies_named():
    vector = kelvora.VectorEnv(3, SHORT)
    before, _ = vector.reset(seed=4)
    for _ in range(5):
        stepped, *_ = vector.step(np.zeros((3, 6)))
    mask = np.array([False, True, False])
    observations, infos = vector.reset(options={"reset_mask": mask})
    assert_same_bits(observations[~mask], stepped[~mask])
    assert_same_bits(observations[1], kelvora.Env(SHORT).reset(seed=5, options={"batch": 1})[0])
    assert infos["_seed"].tolist() == mask.tolist() and infos["batch"][1] == 1
    assert infos["interval"].tolist() == [5, 0, 5]
    # The copies not reset go on where they were.
    after, *_ = vector.step(np.zeros((3, 6)))
    assert vector._episodes.info()["interval"].tolist() == [6, 1, 6]
    with pytest.raises(ValueError, match="reset_mask"):
        vector.reset(options={"reset_mask": [1, 0, 1]})


def test_attributes_of_the_copies():
    vector = kelvora.VectorEnv(2, SHORT, control="builtin")
    assert vector.get_attr("control") == ("builtin", "builtin")
    assert vector.call("observation_names")[1] == vector.observation_names
    vector.set_attr("curriculum_stage", [1, 2])
    assert vector.get_attr("curriculum_stage") == (1, 2)
    with pytest.raises(AttributeError, match="fixed when it was made"):
        vector.set_attr("control", "external")
    with pytest.raises(AttributeError):
        vector.get_attr("colour")
    # Built-in control: an empty action space, and its empty actions step.
    assert vector.single_action_space.shape == (0,)
    vector.reset(seed=1)
    vector.step(vector.action_space.sample())


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda v: v.step(np.zeros((2, 6))), RuntimeError, "call reset"),
        (lambda v: (v.reset(seed=1), v.step(np.zeros((3, 6)))), ValueError, r"shape \(2, 6\)"),
        (lambda v: (v.reset(seed=1), v.step(np.full((2, 6), -1.5))), ValueError,
         r"feed_rate = -1.5 is outside \[-1, 1\]"),
        (lambda v: v.reset(seed=[1]), ValueError, "1 seeds for 2 copies"),
        (lambda v: v.reset(seed=2**64 - 1), ValueError, "passes the largest seed"),
    ],
)
def test_misuse_is_explained(call, error, words):
    with pytest.raises(error, match=words):
        call(kelvora.VectorEnv(2, SHORT))
