"""kelvora.Env: one batch stepped interval by interval, with the built-in loops or an agent."""

import numpy as np
import pytest

import kelvora
from conftest import SHORT_BATCH, assert_same_bits

MEASURED = list(kelvora.MEASURED_COLUMNS)


def run_episode(env, policy=lambda observation: None, **reset):
    """Steps an episode to its end; returns the observations, rewards and infos of the steps."""
    observation, info = env.reset(**reset)
    observations, rewards, infos = [], [], []
    terminated = False
    while not terminated:
        observation, reward, terminated, truncated, info = env.step(policy(observation))
        assert truncated is False
        observations.append(observation)
        rewards.append(reward)
        infos.append(info)
    return np.array(observations), np.array(rewards), infos


# A step fault on the feed from 10 h to 30 h: samples inside its window carry label 1.
FEED_FAULT = {**SHORT_BATCH, "input_fault": {"enabled": True, "start": 10.0, "end": 30.0}}


@pytest.mark.parametrize(
    "config, seed, batch",
    [(SHORT_BATCH, None, 0), (SHORT_BATCH, 7, 2), (FEED_FAULT, 3, 0),
     ({**SHORT_BATCH, "ph_control": {"controller": "on-off"}}, 1, 1)],
)
def test_builtin_control_stepped_to_the_end_equals_simulate(config, seed, batch):
    env = kelvora.Env(config)

    observations, _, infos = run_episode(env, seed=seed, batch=batch)

    table = kelvora.simulate(config, seed=seed, batch=batch)
    assert env.intervals == len(table)
    assert_same_bits(observations, table[MEASURED].to_numpy())
    labels = [info["fault"] for info in infos]
    assert labels == table["fault"].tolist()
    assert (sum(labels) > 0) == (config is FEED_FAULT)


def test_reset_observation_is_the_measured_start():
    env = kelvora.Env(SHORT_BATCH)
    observation, info = env.reset(seed=3)
    first, _, _, _, _ = env.step(None)

    applied = np.isnan(observation)
    assert [MEASURED[i] for i in np.flatnonzero(applied)] == [
        "aeration", "agitator_power", "feed_rate", "feed_temperature",
        "acid_flow", "base_flow", "cold_water_flow", "hot_water_flow"]
    assert_same_bits(observation[~applied], first[~applied])
    assert info["time"] == 0 and info["interval"] == 0


def feed_policy(feed):
    """Constant inputs near the nominal levels with the given feed rate (L/h)."""
    action = np.array([feed, 8.6, 30.0, 60.0, 0.0, 0.0, 1e-5])
    return lambda observation: action


def test_reset_with_the_same_seed_gives_the_same_episode():
    env = kelvora.Env(SHORT_BATCH, control="external")
    first = run_episode(env, feed_policy(0.05), seed=4, batch=1)
    second = run_episode(env, feed_policy(0.05), seed=4, batch=1)

    assert_same_bits(second[0], first[0])
    assert_same_bits(second[1], first[1])


def test_a_feed_rate_action_changes_the_plant_and_is_recorded():
    env = kelvora.Env(SHORT_BATCH, control="external")
    starved, _, starved_infos = run_episode(env, feed_policy(0.0), seed=1)
    fed, _, fed_infos = run_episode(env, feed_policy(0.2), seed=1)

    feed = MEASURED.index("feed_rate")
    assert np.all(starved[:, feed] == 0.0 + 2.220446049250313e-16)
    assert np.all(fed[:, feed] == 0.2 + 2.220446049250313e-16)
    volume = kelvora.Env.state_names.index("volume")
    # Feeding 0.2 L/h adds its volume over the batch; starving adds none (only evaporation,
    # acid and base change it otherwise).
    assert fed_infos[-1]["state"][volume] > starved_infos[-1]["state"][volume] + 0.1 * fed_infos[-1]["time"]


def test_reward_is_the_penicillin_made_unless_replaced():
    env = kelvora.Env(SHORT_BATCH)
    _, rewards, infos = run_episode(env, seed=2)
    penicillin, volume = (kelvora.Env.state_names.index(n) for n in ("penicillin", "volume"))
    start = env_start_state(SHORT_BATCH, seed=2)
    end = infos[-1]["state"]
    made = end[penicillin] * end[volume] - start[penicillin] * start[volume]
    assert rewards.sum() == pytest.approx(made, rel=1e-12)

    calls = []
    custom = kelvora.Env(SHORT_BATCH, reward=lambda before, after, info: calls.append(info) or -1.0)
    _, custom_rewards, _ = run_episode(custom, seed=2)
    assert np.all(custom_rewards == -1.0) and len(calls) == len(custom_rewards)


def env_start_state(config, **reset):
    _, info = kelvora.Env(config).reset(**reset)
    return info["state"]


GOOD = np.array([0.05, 8.6, 30.0, 60.0, 0.0, 0.0, 1e-5])


def replaced(index, value):
    action = GOOD.copy()
    action[index] = value
    return action


@pytest.mark.parametrize(
    "action, words",
    [
        (None, "needs an array of 7 values"),
        (GOOD[:6], "must hold 7 values"),
        (np.append(GOOD, 1.0), "must hold 7 values"),
        (replaced(0, np.nan), "feed_rate = nan"),
        (replaced(0, -0.01), "feed_rate = -0.01 is outside"),
        (replaced(1, 1e9), "aeration = 1000000000.0 is outside"),
        (replaced(3, -1.0), "cold_water_flow = -1.0 is outside"),
        (replaced(4, 1.0), "one water loop"),
        (replaced(6, np.inf), "base_flow = inf is outside"),
        ([[0.05] * 7], "must hold 7 values"),
    ],
)
def test_a_bad_action_is_refused_and_changes_nothing(action, words):
    env = kelvora.Env(SHORT_BATCH, control="external")
    env.reset(seed=5)
    env.step(GOOD)
    with pytest.raises(ValueError, match=words):
        env.step(action)
    rest, _, _ = run_episode_from_here(env, GOOD)

    twin = kelvora.Env(SHORT_BATCH, control="external")
    twin.reset(seed=5)
    twin.step(GOOD)
    twin_rest, _, _ = run_episode_from_here(twin, GOOD)
    assert_same_bits(rest, twin_rest)


def run_episode_from_here(env, action):
    observations, rewards, infos = [], [], []
    terminated = False
    while not terminated:
        observation, reward, terminated, _, info = env.step(action)
        observations.append(observation)
        rewards.append(reward)
        infos.append(info)
    return np.array(observations), rewards, infos


def test_bounds_are_named_arrays_the_actions_may_reach():
    env = kelvora.Env(SHORT_BATCH, control="external")
    assert env.action_names[:7] == ("feed_rate", "aeration", "agitator_power", "cold_water_flow",
                                    "hot_water_flow", "acid_flow", "base_flow")
    assert env.action_low.shape == env.action_high.shape == (len(env.action_names),)
    assert np.all(env.action_low < env.action_high)
    hot = env.action_names.index("hot_water_flow")
    for bound in (env.action_low, env.action_high):
        action = bound.copy()
        action[hot] = 0.0  # one water loop: cooling at its bound, no heating
        env.reset(seed=1)
        observation, *_ = env.step(action)
        assert np.all(np.isfinite(observation))
        assert_same_bits(observation[[MEASURED.index(n) for n in env.action_names]], action + 2.0**-52)


@pytest.mark.parametrize(
    "make, call, error, words",
    [
        (lambda: kelvora.Env(control="agent"), None, ValueError, "control must be"),
        (lambda: kelvora.Env(reward=3), None, TypeError, "reward must be a callable"),
        (lambda: kelvora.Env(SHORT_BATCH), lambda env: env.step(None), RuntimeError,
         "call reset"),
        (lambda: kelvora.Env(SHORT_BATCH), lambda env: (env.reset(), env.step(GOOD)), ValueError,
         "built-in loops act"),
        (lambda: kelvora.Env(SHORT_BATCH), lambda env: env.reset(seed=-1), ValueError, "seed"),
        (lambda: kelvora.Env(SHORT_BATCH), lambda env: env.reset(batch=1.5), TypeError, "batch"),
        (lambda: kelvora.Env(SHORT_BATCH), lambda env: env.reset(batch=2), ValueError,
         "needs the campaign's seed"),
    ],
)
def test_misuse_is_explained(make, call, error, words):
    with pytest.raises(error, match=words):
        env = make()
        call(env)


def test_stepping_past_the_end_is_refused():
    env = kelvora.Env(SHORT_BATCH)
    run_episode(env, seed=0)
    with pytest.raises(RuntimeError, match="episode has ended"):
        env.step(None)
