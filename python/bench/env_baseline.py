"""The reward of baseline policies on kelvora.Env: the console's loops, steady nominal inputs
and a random policy (uniform over the action space), over the same batches.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/env_baseline.py [--episodes 5]
        [--seed 1]

Episode i of every policy is batch i of the campaign with seed `--seed`. Prints, per policy,
the mean return and its per-term parts (weighted, default weights), the mean discounted
return at the suggested discount (1 - 2 / intervals), and how episodes ended. The random
policy draws uniformly over the default, scaled action space (the same as uniform over the
physical ranges); the steady one sets physical units.
"""

import argparse
import collections

import numpy as np

import kelvora
from kelvora._env import DEFAULT_REWARD_WEIGHTS, REWARD_TERMS

STEADY = np.array([0.0426, 8.6, 30.0, 60.0, 0.0, 1e-5])  # nominal inputs, cooling water


def run(env, policy, seed, episodes):
    returns, discounted, parts, endings = [], [], collections.Counter(), collections.Counter()
    for i in range(episodes):
        observation, info = env.reset(seed=seed) if i == 0 else env.reset()
        gamma = 1 - 2 / env.intervals
        total, weight, done = 0.0, 1.0, False
        discounted.append(0.0)
        while not done:
            try:
                observation, reward, terminated, truncated, info = env.step(policy(observation))
            except RuntimeError as error:  # the solver gave up: counted, not hidden
                endings[f"failed ({str(error).split(':')[0]})"] += 1
                break
            total += reward
            discounted[-1] += weight * reward
            weight *= gamma
            for term in REWARD_TERMS:
                parts[term] += DEFAULT_REWARD_WEIGHTS[term] * info["reward_terms"][term]
            done = terminated or truncated
            if done:
                endings["shut down" if "shutdown" in info else "ran to the end"] += 1
        returns.append(total)
    return (np.mean(returns), np.mean(discounted), {k: v / episodes for k, v in parts.items()},
            endings)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    external = kelvora.Env()
    external.action_space.seed(args.seed)
    policies = {
        "built-in loops": (kelvora.Env(control="builtin"), lambda observation: None),
        "steady nominal inputs": (kelvora.Env(scale_actions=False), lambda observation: STEADY),
        "random (uniform over the action space)": (
            external, lambda observation: external.action_space.sample()),
    }
    print("| policy | mean return | discounted | penicillin | temperature | pH | shutdown | "
          "episodes |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (env, policy) in policies.items():
        mean, discounted, parts, endings = run(env, policy, args.seed, args.episodes)
        ended = ", ".join(f"{count} {how}" for how, count in endings.items())
        print(f"| {name} | {mean:.1f} | {discounted:.1f} | {parts.get('penicillin', 0):.1f} | "
              f"{0.0 - parts.get('temperature', 0):.1f} | {0.0 - parts.get('ph', 0):.1f} | "
              f"{0.0 - parts.get('shutdown', 0):.1f} | {ended} |")


if __name__ == "__main__":
    main()
