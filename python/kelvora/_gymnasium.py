"""`kelvora.Env` and `kelvora.VectorEnv` as Gymnasium's `Env` and `VectorEnv`, for where
Gymnasium is installed:

    gymnasium.register(id="Kelvora-v1", entry_point="kelvora:gymnasium_env",
                       vector_entry_point="kelvora:gymnasium_vector_env")

after which `gymnasium.make("Kelvora-v1", config=..., control=...)` makes one environment with
Gymnasium's wrappers, and `gymnasium.make_vec("Kelvora-v1", num_envs=n,
vectorization_mode="vector_entry_point")` the copies stepped together in C++. The environments
are the same; only their spaces become Gymnasium's `Box` (same bounds, float32) and the vector
environment's metadata Gymnasium's `AutoresetMode.NEXT_STEP`, since Gymnasium's wrappers check
the types of the spaces and of the environment. Gymnasium is imported on the first call only.
"""

import numpy as np

from kelvora._env import Env
from kelvora._vector import VectorEnv

GymnasiumEnv = None  # the classes, made on the first call
GymnasiumVectorEnv = None


def gymnasium_env(**kwargs):
    """A `kelvora.Env(**kwargs)` that is also a `gymnasium.Env`."""
    return _gymnasium_classes()[0](**kwargs)


def gymnasium_vector_env(num_envs, **kwargs):
    """A `kelvora.VectorEnv(num_envs, **kwargs)` that is also a `gymnasium.vector.VectorEnv`.
    `max_episode_steps` (which `make_vec` passes for a registration that sets one) is refused:
    a batch's end is the episode's end."""
    if kwargs.pop("max_episode_steps", None) is not None:
        raise ValueError("max_episode_steps: a Kelvora episode is one batch; set the batch's "
                         "time in its configuration instead")
    return _gymnasium_classes()[1](num_envs, **kwargs)


def _gymnasium_classes():
    global GymnasiumEnv, GymnasiumVectorEnv
    if GymnasiumEnv is None:
        import gymnasium
        from gymnasium.vector import AutoresetMode
        from gymnasium.vector.utils import batch_space

        class _GymnasiumEnv(Env, gymnasium.Env):
            def __init__(self, config=None, **options):
                Env.__init__(self, config, **options)
                self.observation_space = _box(gymnasium, self.observation_space)
                self.action_space = _box(gymnasium, self.action_space)

        class _GymnasiumVectorEnv(VectorEnv, gymnasium.vector.VectorEnv):
            metadata = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

            def __init__(self, num_envs, config=None, **options):
                VectorEnv.__init__(self, num_envs, config, **options)
                self.single_observation_space = _box(gymnasium, self.single_observation_space)
                self.single_action_space = _box(gymnasium, self.single_action_space)
                self.observation_space = batch_space(self.single_observation_space, num_envs)
                self.action_space = batch_space(self.single_action_space, num_envs)

        for made, name in ((_GymnasiumEnv, "GymnasiumEnv"),
                           (_GymnasiumVectorEnv, "GymnasiumVectorEnv")):
            made.__name__ = made.__qualname__ = name
            made.__module__ = __name__
        GymnasiumEnv, GymnasiumVectorEnv = _GymnasiumEnv, _GymnasiumVectorEnv
    return GymnasiumEnv, GymnasiumVectorEnv


def _box(gymnasium, space):
    return gymnasium.spaces.Box(low=space.low, high=space.high, shape=space.shape,
                                dtype=np.float32)
