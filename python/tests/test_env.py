"""kelvora.Env: one batch as an environment under the reset/step contract, with the built-in
loops or an agent; its seeding, observations, reward, snapshots, rendering and logged data.
Most tests read physical units (`RAW`); the scaled default has its own tests."""

import copy
import pickle

import numpy as np
import pytest

import kelvora
from conftest import SHORT_BATCH, assert_same_bits

MEASURED = list(kelvora.MEASURED_COLUMNS)
RAW = {"scale_observations": False, "scale_actions": False}
# Observations are float32: a value read against a results row (float64, 2^-52 added to
# every entry) agrees within float32 rounding.
FLOAT32 = {"rtol": 2.0**-23, "atol": 1e-15}
# The inputs and flows of a results row: an observation takes them from the interval it ends.
APPLIED = ["aeration", "agitator_power", "feed_rate", "feed_temperature", "acid_flow",
           "base_flow", "cold_water_flow", "hot_water_flow"]
SAMPLED = [name for name in MEASURED if name not in APPLIED]
# Inputs near the nominal levels (feed, aeration, agitator, water cooling, acid, base).
STEADY = np.array([0.05, 8.6, 30.0, 60.0, 0.0, 1e-5])
ASSAYS = {**SHORT_BATCH,
          "measurements": {"assays": {"biomass": {"interval": 4.0, "delay": 1.5, "sd": 0.05},
                                      "penicillin": {"interval": 6.0, "delay": 0.0,
                                                     "sd": 0.01}}}}


def run_episode(env, policy=lambda observation: STEADY, **reset):
    """Steps an episode to its end; returns the observations (reset one first), rewards,
    infos and the flags of every step."""
    observation, info = env.reset(**reset)
    observations, rewards, infos, flags = [observation], [], [info], []
    done = False
    while not done:
        observation, reward, terminated, truncated, info = env.step(policy(observation))
        observations.append(observation)
        rewards.append(reward)
        infos.append(info)
        flags.append((terminated, truncated))
        done = terminated or truncated
    return np.array(observations), np.array(rewards), infos, flags


def builtin(observation):
    return None


def fault(kind, start, end, magnitude=None, target=None):
    entry = {"kind": kind, "start": start, "end": end}
    if magnitude is not None:
        entry["magnitude"] = magnitude
    if target is not None:
        entry["target"] = target
    return entry


def held(table):
    """The table with every NaN replaced by the last value above it (0 at the top)."""
    out = table.copy()
    for c in range(out.shape[1]):
        last = 0.0
        for k in range(out.shape[0]):
            if np.isnan(out[k, c]):
                out[k, c] = last
            else:
                last = out[k, c]
    return out


# Batches whose scenario acts outside the stepper's own rows: faults, variation, assays.
SCENARIOS = {
    "plain": SHORT_BATCH,
    "entry-form feed fault": {**SHORT_BATCH,
                              "input_fault": {"enabled": True, "start": 10.0, "end": 30.0}},
    "sensor and actuator faults": {
        **SHORT_BATCH,
        "faults": [fault("sensor-stuck", 5.0, 20.0, target="temperature"),
                   fault("feed-pump-loss", 25.0, 40.0, 0.5)]},
    "variation": {
        **SHORT_BATCH,
        "variation": {"initial": {"biomass": {"normal": [0.0, 0.01], "clip": [0.05, 0.2]}},
                      "kinetics": {"mux": {"normal": [0.0, 0.05], "relative": True}}}},
    "assays and extra noise": {**ASSAYS, "measurements": {**ASSAYS["measurements"],
                                                          "sd": {"temperature": 0.05}}},
    "random faults": {
        **SHORT_BATCH,
        "random_faults": {"probability": 1.0, "start": [5.0, 30.0], "duration": [5.0, 20.0],
                          "choices": [{"kind": "aeration-loss", "magnitude": [0.2, 0.6]}]}},
}


@pytest.mark.parametrize("config", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_builtin_episodes_observe_the_campaign_batches_at_each_interval_end(config):
    """Step k's observation is sample k of the batch (its time and measured state, where
    interval k ends) with the inputs and flows of interval k (row k - 1); the reset one is
    sample 0. The last is the state the batch ends in, which no row holds."""
    env = kelvora.Env(config, control="builtin", observed=MEASURED, **RAW)
    first, _, first_infos, _ = run_episode(env, builtin, seed=5)
    second, _, second_infos, _ = run_episode(env, builtin)  # the next batch of the campaign

    for observations, infos, batch in ((first, first_infos, 0), (second, second_infos, 1)):
        table = kelvora.simulate(config, seed=5, batch=batch)
        assert infos[0]["seed"] == 5 and infos[0]["batch"] == batch
        assert env.intervals == len(table) == len(observations) - 1
        assert not np.isnan(observations).any()
        column = {name: env.observation_names.index(name) for name in MEASURED}
        # Assayed columns hold their last result, so compare with the table held the same way.
        rows = held(table[MEASURED].to_numpy())
        sampled = [MEASURED.index(n) for n in SAMPLED]
        applied = [MEASURED.index(n) for n in APPLIED]
        np.testing.assert_allclose(observations[:-1][:, [column[n] for n in SAMPLED]],
                                   rows[:, sampled], **FLOAT32)
        np.testing.assert_allclose(observations[1:][:, [column[n] for n in APPLIED]],
                                   rows[:, applied], **FLOAT32)
        assert observations[-1][column["time"]] == np.float32(infos[-1]["time"])
        assert observations[-1][column["volume"]] == np.float32(infos[-1]["state"][4])
        assert [info["fault"] for info in infos[1:]] == table["fault"].tolist()


def test_the_first_step_observes_the_state_after_the_first_interval():
    env = kelvora.Env(SHORT_BATCH, observed=["time", "biomass", "volume", "feed_rate"], **RAW)
    start, info = env.reset(seed=3)
    assert_same_bits(start, np.float32([0.0, 0.1, 100.0, 0.0]))  # as computed: no 2^-52 on a zero
    assert info["time"] == 0 and info["interval"] == 0
    first, _, _, _, info = env.step(STEADY)
    state = info["state"]
    assert first[0] == np.float32(0.2) and info["time"] == pytest.approx(0.2)
    assert first[1] == np.float32(state[2]) and first[2] == np.float32(state[4])
    assert first[1] != start[1] and first[3] == np.float32(STEADY[0])


def test_the_contract():
    env = kelvora.Env(SHORT_BATCH, **RAW)
    assert env.metadata["render_modes"] == ["rgb_array"] and env.render_mode is None
    assert isinstance(env.np_random, np.random.Generator)
    observed = len(MEASURED) + 2  # and the two set points
    for space, size in ((env.observation_space, observed), (env.action_space, 6)):
        assert space.shape == (size,) and space.dtype == np.float32
        assert space.low.shape == space.high.shape == (size,)
        space.seed(3)
        draws = [space.sample() for _ in range(5)]
        assert all(space.contains(x) and x.dtype == np.float32 for x in draws)
        space.seed(3)
        assert_same_bits(space.sample(), draws[0])
    assert env.action_names == tuple(name for name, *_ in kelvora._core.ACTIONS)
    assert not env.action_space.contains(env.action_space.high + 1)
    assert not env.action_space.contains(np.zeros(5))

    observation, info = env.reset(seed=1)
    assert isinstance(observation, np.ndarray) and isinstance(info, dict)
    assert observation in env.observation_space
    result = env.step(STEADY)
    assert len(result) == 5
    observation, reward, terminated, truncated, info = result
    assert observation.shape == env.observation_space.shape and observation.dtype == np.float32
    assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
    assert {"seed", "batch", "time", "interval", "fault", "reward_terms", "state"} == set(info)
    assert env.close() is None


def test_info_keys_keep_their_types_and_appear_only_where_they_apply():
    """Every key holds one type on every step it appears in; `end` and `shutdown` appear only
    on the step that ends the episode (vector environments merge infos by these rules)."""
    env = kelvora.Env(SHORT_BATCH, **RAW)
    env.reset(seed=1)
    heating = replaced(3, env.action_space.low[3])
    types, done = {}, False
    while not done:
        *_, terminated, truncated, info = env.step(heating)
        done = terminated or truncated
        for key, value in info.items():
            assert types.setdefault(key, type(value)) is type(value), key
        assert ("end" in info) == done and ("shutdown" in info) == done
    assert info["end"] == "interlock" and isinstance(info["shutdown"], dict)


def test_the_defaults_scale_to_the_documented_ranges_and_observe_the_set_points():
    env = kelvora.Env(SHORT_BATCH)
    raw = kelvora.Env(SHORT_BATCH, **RAW)
    assert env.observation_names[-2:] == ("ph_setpoint", "temperature_setpoint")
    assert np.all(env.observation_space.low == -1) and np.all(env.action_space.high == 1)
    scaled, _ = env.reset(seed=2)
    physical, _ = raw.reset(seed=2)
    for name, expected_range in (("ph", (4.0, 6.0)), ("temperature", (294.0, 302.0)),
                                 ("ph_setpoint", (4.0, 6.0)), ("time", (0.0, 60.0))):
        low, high = kelvora._core.observation_range(name, 60.0)
        assert (low, high) == expected_range
        i = env.observation_names.index(name)
        assert scaled[i] == pytest.approx(2 * (physical[i] - low) / (high - low) - 1, abs=1e-6)
    # 0.1 pH off the set point moves the scaled pH by 0.1.
    assert scaled[env.observation_names.index("ph")] == pytest.approx(0.0, abs=0.02)
    # Action -1 is 0 (full heating for water), +1 the plant's capacity.
    for e in (env, raw):
        e.reset(seed=2)
    a = env.step(np.array([1, -1, -1, -1, -1, 1], dtype=np.float32))
    b = raw.step(np.array([0.2, 0, 0, -5.0, 0, 3e-4]))
    assert a[1] == b[1] and a[4]["state"].tolist() == b[4]["state"].tolist()


@pytest.mark.parametrize("corner", ["low", "high"])
def test_every_corner_of_the_action_space_is_a_valid_action(corner):
    env = kelvora.Env(SHORT_BATCH, **RAW)
    env.reset(seed=1)
    action = getattr(env.action_space, corner).copy()
    for _ in range(5):
        observation, *_ = env.step(action)
        assert np.all(np.isfinite(observation))
    applied = [observation[MEASURED.index(n)] for n in ("feed_rate", "aeration", "agitator_power")]
    assert_same_bits(np.array(applied, dtype=np.float32), action[:3])
    water = observation[MEASURED.index("cold_water_flow")] - observation[MEASURED.index("hot_water_flow")]
    assert water == pytest.approx(action[3])


def test_float32_actions_at_a_bound_are_the_bound():
    """Policies emit float32: float32(0.2) is 0.2000000029..., within float32 rounding of the
    feed pump's capacity, and applies the capacity; a value one float32 step further is
    refused."""
    env = kelvora.Env(SHORT_BATCH, observed=["feed_rate"], **RAW)
    env.reset(seed=1)
    high = env.action_space.high.copy()
    assert high.dtype == np.float32 and float(high[0]) > 0.2
    observation, *_ = env.step(high)
    assert observation[0] == np.float32(0.2)
    beyond = high.copy()
    beyond[0] = np.nextafter(np.float32(high[0]), np.float32(1))
    with pytest.raises(ValueError, match="feed_rate = 0.2000000"):
        env.step(beyond)
    scaled = kelvora.Env(SHORT_BATCH, observed=["feed_rate"])
    scaled.reset(seed=1)
    assert scaled.step(np.ones(6, dtype=np.float32))[0][0] == 1.0


def test_np_random_seed_is_the_seed_given():
    env = kelvora.Env(SHORT_BATCH)
    env.reset(seed=7)
    generator = env.np_random
    assert env.np_random_seed == 7 and env.np_random is generator
    assert generator.bit_generator.state == np.random.default_rng(7).bit_generator.state
    env.np_random = np.random.default_rng(1)
    assert env.np_random_seed == -1
    fresh = kelvora.Env(SHORT_BATCH)
    assert isinstance(fresh.np_random_seed, int) and fresh.np_random_seed >= 0


def test_seeding():
    env = kelvora.Env(SHORT_BATCH, **RAW)
    first = run_episode(env, seed=11)[0]
    again = run_episode(env, seed=11)[0]
    following = run_episode(env)  # batch 1 of campaign 11
    other = run_episode(env, seed=12)[0]

    assert_same_bits(again, first)
    assert following[2][0]["batch"] == 1 and following[2][0]["seed"] == 11
    assert not np.array_equal(following[0], first)
    assert not np.array_equal(other, first)
    chosen = run_episode(env, seed=11, options={"batch": 1})[0]
    assert_same_bits(chosen, following[0])

    # Without a seed the campaign is drawn from the environment's own generator.
    fresh = kelvora.Env(SHORT_BATCH)
    fresh.np_random = np.random.default_rng(0)
    _, info = fresh.reset()
    twin = kelvora.Env(SHORT_BATCH)
    twin.np_random = np.random.default_rng(0)
    assert twin.reset()[1]["seed"] == info["seed"]


def test_options_set_faults_variation_and_the_initial_state_for_one_episode():
    env = kelvora.Env(SHORT_BATCH, control="builtin", **RAW)
    faults = [fault("sensor-bias", 10.0, 30.0, 0.25, "co2")]
    observation, info = env.reset(seed=3, options={"faults": faults, "initial": {"biomass": 0.5}})
    assert info["faults"] and info["faults"][0]["kind"] == "sensor-bias"
    assert observation[MEASURED.index("biomass")] == 0.5
    _, _, infos, _ = run_episode_from_here(env)
    assert any(i["fault"] != 0 for i in infos)

    plain, plain_info = env.reset()  # options last for one episode
    assert plain_info["faults"] == [] and plain[MEASURED.index("biomass")] == np.float32(0.1)
    with pytest.raises(ValueError, match="'flavour' is not an episode option"):
        env.reset(options={"flavour": 1})


def run_episode_from_here(env, policy=builtin):
    rows, rewards, infos, flags = [], [], [], []
    done = False
    while not done:
        observation, reward, terminated, truncated, info = env.step(policy(None))
        rows.append(observation)
        rewards.append(reward)
        infos.append(info)
        flags.append((terminated, truncated))
        done = terminated or truncated
    return np.array(rows), rewards, infos, flags


def test_the_batch_end_terminates_and_steps_outside_an_episode_are_refused():
    env = kelvora.Env(SHORT_BATCH, **RAW)
    with pytest.raises(RuntimeError, match="call reset"):
        env.step(STEADY)
    _, _, infos, flags = run_episode(env, seed=0)
    assert flags[-1] == (True, False) and all(f == (False, False) for f in flags[:-1])
    assert infos[-1]["interval"] == env.intervals and infos[-1]["end"] == "batch end"
    assert "shutdown" not in infos[-1]
    with pytest.raises(RuntimeError, match="episode has ended"):
        env.step(STEADY)


def test_an_interlock_shutdown_terminates_the_episode():
    env = kelvora.Env(SHORT_BATCH, **RAW)
    env.reset(seed=1)
    full_heating = replaced(3, env.action_space.low[3])  # hot water at the valve's capacity
    terminated = truncated = False
    while not (terminated or truncated):
        observation, reward, terminated, truncated, info = env.step(full_heating)
    assert terminated and not truncated and info["interval"] < env.intervals
    assert info["end"] == "interlock"
    assert info["shutdown"]["interlock"] == "temperature" and info["shutdown"]["reason"]
    assert info["reward_terms"]["shutdown"] == 1
    weights = env.reward_weights
    assert reward < info["reward_terms"]["penicillin"] - weights["shutdown"] + 1e-9
    # The observation is the sample of the crossing: the temperature that tripped, as measured.
    assert observation[MEASURED.index("temperature")] > info["shutdown"]["value"] - 0.1
    with pytest.raises(RuntimeError, match="episode has ended"):
        env.step(STEADY)


def test_random_policies_end_cleanly_and_observe_no_nan():
    """Whole episodes of uniform random actions: the worst an agent can do is trip an
    interlock; nothing raises and no observation holds NaN."""
    env = kelvora.Env(ASSAYS)
    env.action_space.seed(20261217)
    for episode in range(3):
        observations, _, infos, flags = run_episode(
            env, lambda _: env.action_space.sample(), seed=episode)
        assert not np.isnan(observations).any() and np.all(np.abs(observations) <= 1)
        assert flags[-1] == (True, False)
        assert ("shutdown" in infos[-1]) == (infos[-1]["end"] == "interlock")


def replaced(index, value):
    action = STEADY.copy()
    action[index] = value
    return action


@pytest.mark.parametrize(
    "action, words",
    [
        (None, "needs a vector of 6 values"),
        (STEADY[:5], "must hold 6 values"),
        (replaced(0, np.nan), "feed_rate = NaN is outside"),
        (replaced(0, -0.01), "feed_rate = -0.01 is outside"),
        (replaced(3, -1e4), "water_flow = -10000 is outside"),
        (replaced(5, np.inf), "base_flow = Inf is outside"),
        ([list(STEADY)], "must be a vector"),
    ],
)
def test_a_bad_action_is_refused_and_changes_nothing(action, words):
    env, twin = kelvora.Env(SHORT_BATCH, **RAW), kelvora.Env(SHORT_BATCH, **RAW)
    for e in (env, twin):
        e.reset(seed=5)
        e.step(STEADY)
    with pytest.raises(ValueError, match=words):
        env.step(action)
    assert_same_bits(run_episode_from_here(env, lambda _: STEADY)[0],
                     run_episode_from_here(twin, lambda _: STEADY)[0])


def builtin_env_given(action):
    env = kelvora.Env(SHORT_BATCH, control="builtin", **RAW)
    env.reset(seed=1)
    env.step(action)


@pytest.mark.parametrize(
    "make, words",
    [
        (lambda: kelvora.Env(control="agent"), "control must be"),
        (lambda: kelvora.Env(render_mode="human"), "render_mode must be"),
        (lambda: kelvora.Env(observed=["time", "colour"]), "observed column colour"),
        (lambda: kelvora.Env(observed=["time", "time"]), "named twice"),
        (lambda: kelvora.Env(reward_weights={"joy": 1.0}), "'joy' is not a reward term"),
        (lambda: kelvora.Env(SHORT_BATCH).reset(seed=-1), "seed"),
        (lambda: builtin_env_given(STEADY), "built-in loops act"),
    ],
)
def test_misuse_is_explained(make, words):
    with pytest.raises(ValueError, match=words):
        make()


def test_assays_show_their_last_result_and_its_age():
    env = kelvora.Env(ASSAYS, control="builtin",
                      observed=["time", "biomass", "penicillin", "substrate"], **RAW)
    assert env.observation_names == ("time", "biomass", "biomass_age", "penicillin",
                                     "penicillin_age", "substrate")
    observations, *_ = run_episode(env, builtin, seed=2)
    table = kelvora.simulate(ASSAYS, seed=2)
    assert not np.isnan(observations).any()
    # Observation k is sample k, the row of the table that starts there.
    time, biomass, age = observations[:-1, 0], observations[:-1, 1], observations[:-1, 2]
    reported = ~np.isnan(table["biomass"].to_numpy())
    np.testing.assert_allclose(biomass[reported], table["biomass"].to_numpy()[reported],
                               **FLOAT32)
    assert np.all(age[reported] == 0)
    # Between results the age grows with the time and the value holds.
    first = np.flatnonzero(reported)[0]
    assert np.all(biomass[:first] == 0) and np.all(age[:first] == time[:first])
    later = np.flatnonzero(~reported)[-1]
    last_result = np.flatnonzero(reported[:later])[-1]
    assert biomass[later] == biomass[last_result]
    assert age[later] == pytest.approx(time[later] - time[last_result], rel=1e-6)


def test_scaled_observations_and_actions():
    scaled = kelvora.Env(ASSAYS)
    plain = kelvora.Env(ASSAYS, **RAW)
    assert scaled.action_space.low.tolist() == [-1.0] * 6
    assert scaled.observation_space.is_bounded()
    corner = np.array([-1.0, 1.0, -1.0, 1.0, -1.0, 1.0])
    physical = np.where(corner < 0, plain.action_space.low, plain.action_space.high)
    observations, *_ = run_episode(scaled, lambda _: corner * 0.1 + 0.0, seed=4)
    assert np.all(np.abs(observations) <= 1.0) and not np.isnan(observations).any()
    scaled.reset(seed=4)
    plain.reset(seed=4)
    a = scaled.step(corner)
    b = plain.step(physical)
    assert a[1] == b[1] and a[4]["state"].tolist() == b[4]["state"].tolist()


def test_the_reward_is_the_weighted_sum_of_its_terms():
    weights = {"penicillin": 2.0, "feed": 3.0, "aeration": 0.01, "water": 0.1, "ph": 5.0}
    env = kelvora.Env(SHORT_BATCH, reward_weights=weights, **RAW)
    _, rewards, infos, _ = run_episode(env, seed=6)
    gains = {name: gain for name, gain, _ in kelvora._core.REWARD_TERMS}
    full = {**env.reward_weights}
    for reward, info in zip(rewards, infos[1:]):
        terms = info["reward_terms"]
        expected = sum((1 if gains[n] else -1) * full[n] * terms[n] for n in terms)
        assert reward == pytest.approx(expected, rel=1e-12, abs=1e-15)
    # The batch starts without penicillin: the terms add up to the mass at the end.
    penicillin, volume = (kelvora.Env.state_names.index(n) for n in ("penicillin", "volume"))
    end = infos[-1]["state"]
    made = sum(info["reward_terms"]["penicillin"] for info in infos[1:])
    assert made == pytest.approx(end[penicillin] * end[volume], rel=1e-9)
    assert infos[1]["reward_terms"]["feed"] == pytest.approx(STEADY[0] * 0.2)  # L/h x h


def continue_steps(env, steps, policy):
    return np.array([np.concatenate([o, [r]]) for o, r, *_ in
                     (env.step(policy(None)) for _ in range(steps))])


@pytest.mark.parametrize("control, policy", [("external", lambda _: STEADY),
                                             ("builtin", builtin)])
@pytest.mark.parametrize("scaled", [False, True])
def test_snapshots_pickles_and_copies_continue_identically(control, policy, scaled):
    env = kelvora.Env(ASSAYS, control=control, scale_actions=scaled, scale_observations=scaled)
    if scaled and control == "external":
        space = kelvora.Env(**RAW).action_space
        steady = 2 * (STEADY - space.low) / (space.high - space.low) - 1
        policy = lambda _: steady  # noqa: E731
    env.reset(seed=8)
    for _ in range(40):
        env.step(policy(None))
    snapshot = env.get_state()
    pickled = pickle.loads(pickle.dumps(env))
    copied = copy.deepcopy(env)
    state_pickled = pickle.loads(pickle.dumps(snapshot))
    ahead = continue_steps(env, 60, policy)

    env.set_state(snapshot)
    assert_same_bits(continue_steps(env, 60, policy), ahead)
    env.set_state(state_pickled)
    assert_same_bits(continue_steps(env, 60, policy), ahead)
    assert_same_bits(continue_steps(pickled, 60, policy), ahead)
    assert_same_bits(continue_steps(copied, 60, policy), ahead)
    # The next episode comes from the same generator state too.
    assert pickled.reset()[1]["batch"] == copied.reset()[1]["batch"] == 1


def test_a_fresh_environment_pickles():
    env = pickle.loads(pickle.dumps(kelvora.Env(SHORT_BATCH, observed=["time", "ph"])))
    assert env.observation_names == ("time", "ph")
    assert env.reset(seed=1)[0].shape == (2,)


def test_render_draws_the_batch_so_far():
    env = kelvora.Env(SHORT_BATCH, control="builtin", render_mode="rgb_array")
    env.reset(seed=1)
    for _ in range(100):
        env.step(None)
    image = env.render()
    assert image.dtype == np.uint8 and image.shape[2] == 3 and image.shape[0] > 100
    assert (image < 128).any() and (image == 255).any()  # lines and axes on a white page
    assert kelvora.Env(SHORT_BATCH).render() is None


def test_a_generic_training_loop_runs_unchanged():
    """A loop as written for the common interface: seeded reset, sampled actions, the five-
    tuple, reset at the end of an episode."""
    env = kelvora.Env({"batch": {"time": 4.0}})  # short batches run whole episodes
    env.action_space.seed(42)
    observation, info = env.reset(seed=42)
    returns, episode_return = [], 0.0
    for _ in range(50):
        action = env.action_space.sample()
        observation, reward, terminated, truncated, info = env.step(action)
        episode_return += reward
        assert env.observation_space.contains(observation)
        if terminated or truncated:
            returns.append(episode_return)
            observation, info = env.reset()
    assert np.isfinite(episode_return)


def test_rollouts_write_episodes_in_the_offline_layout(tmp_path):
    import h5py

    path = tmp_path / "builtin.h5"
    kelvora.rollouts("builtin", 2, path, seed=9, config=SHORT_BATCH, observed=MEASURED, **RAW)
    with h5py.File(path, "r") as data:
        assert data.attrs["total_episodes"] == 2
        assert list(data.attrs["action_names"]) == list(kelvora.Env.action_names)
        assert not data.attrs["actions_scaled"]
        second = data["episode_1"]
        steps = second.attrs["total_steps"]
        assert second.attrs["seed"] == 9 and second.attrs["batch"] == 1
        assert second["observations"].shape == (steps + 1, 18)
        assert second["actions"].shape == (steps, 6)
        assert second["terminations"][-1] and not second["truncations"][:].any()
        table = kelvora.simulate(SHORT_BATCH, seed=9, batch=1)
        sampled = [MEASURED.index(n) for n in SAMPLED]
        np.testing.assert_allclose(second["observations"][:-1][:, sampled],
                                   table[SAMPLED].to_numpy(), **FLOAT32)
        assert_same_bits(second["actions"][:, 0], table["feed_rate"].to_numpy())
        assert data.attrs["total_steps"] == steps + data["episode_0"].attrs["total_steps"]
        assert second["infos/reward_terms/penicillin"].shape == (steps + 1,)

    kelvora.rollouts(lambda observation: STEADY, 1, tmp_path / "steady.h5", seed=1,
                     config=SHORT_BATCH, **RAW)
    with h5py.File(tmp_path / "steady.h5", "r") as data:
        assert np.all(data["episode_0/actions"][:] == STEADY)
        assert not data.attrs["actions_scaled"]
    kelvora.rollouts(lambda observation: np.zeros(6), 1, tmp_path / "scaled.h5", seed=1,
                     config={"batch": {"time": 4.0}})
    with h5py.File(tmp_path / "scaled.h5", "r") as data:
        assert data.attrs["actions_scaled"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["builtin.h5", "scaled.h5", "steady.h5"]


def test_the_environment_needs_no_gymnasium():
    """kelvora.Env and VectorEnv step where Gymnasium cannot be imported."""
    import subprocess
    import sys

    script = ("import sys; sys.modules['gymnasium'] = None\n"
              "import numpy as np, kelvora\n"
              "env = kelvora.Env({'batch': {'time': 4.0}})\n"
              "env.reset(seed=1); env.step(env.action_space.sample())\n"
              "v = kelvora.VectorEnv(2, {'batch': {'time': 4.0}})\n"
              "v.reset(seed=1); v.step(v.action_space.sample())\n"
              "print('stepped')\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "stepped"
