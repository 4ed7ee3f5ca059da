"""Fed-batch penicillin fermentation batches from Python.

    kelvora.defaults()                      the default configuration as a dict
    kelvora.simulate(config, seed, batch)   one batch as a pandas DataFrame
    kelvora.campaign(config, batches, ...)  many batches, on threads or a Dask cluster
    kelvora.load(path)                      a batch file, a campaign folder or a packed .h5
    kelvora.Env(config, ...)                one batch as an environment (reset/step, spaces)
    kelvora.VectorEnv(n, config, ...)       n batches stepped together in C++ on every core
    kelvora.rollouts(policy, episodes, path, seed)   logged episodes in HDF5
    kelvora.fit(batches, parameters=[...])  model parameters estimated from batches
    kelvora.plot(batch, columns=[...])      one batch's figure as `kelvora plot` draws it, RGB

The package binds the C++ simulation core (the extension module `kelvora._core`); it never
re-implements the model. Importing the package is light: the extension, pandas and Dask load
when a function that needs them is first used, so submodules such as `kelvora.monitor` import
on their own.
"""

import importlib

from kelvora import _main_guard

_main_guard.refuse_unguarded_cluster()

# Public name -> the submodule that defines it.
_EXPORTS = {
    "defaults": "kelvora._batches",
    "simulate": "kelvora._batches",
    "campaign": "kelvora._batches",
    "load": "kelvora._files",
    "plot": "kelvora._plot",
    "Env": "kelvora._env",
    "Box": "kelvora._env",
    "VectorEnv": "kelvora._vector",
    "rollouts": "kelvora._rollouts",
    "gymnasium_env": "kelvora._gymnasium",
    "gymnasium_vector_env": "kelvora._gymnasium",
    "BatchFailed": "kelvora._core",
    "__version__": "kelvora._core",
    "MEASURED_COLUMNS": "kelvora._core",
    "BATCH_COLUMNS": "kelvora._core",
    "PLOT_COLUMNS": "kelvora._core",
}
# Submodules that are themselves called: `kelvora.fit(...)` and `kelvora.fit.FitResult`.
_CALLABLE_MODULES = {"fit"}

__all__ = sorted([*(name for name in _EXPORTS if not name.startswith("_")), *_CALLABLE_MODULES])


def __getattr__(name):
    if name in _CALLABLE_MODULES:
        return importlib.import_module(f"kelvora.{name}")
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'kelvora' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS) | _CALLABLE_MODULES)
