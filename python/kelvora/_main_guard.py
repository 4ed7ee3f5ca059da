"""The check that keeps a script from hanging on a local Dask cluster started at import time.

A local cluster's worker processes start by re-running the main script (Python's spawn start
method, which Dask uses). A script that starts the cluster at its top level, outside `if
__name__ == "__main__":`, makes every worker start a cluster of its own while it is still
starting: the worker fails, its nanny starts it again, and the script waits for ever.
Importing kelvora in such a script (in the script itself, or in a worker re-running it)
raises a RuntimeError that names the line and the fix, before any cluster starts.
"""

import ast
import sys

# Callables that start a local cluster of worker processes when called as shown.
_CLUSTER_CLASS = "LocalCluster"  # unless processes=False
_CLIENT_CLASS = "Client"         # without an address: it starts a LocalCluster


def refuse_unguarded_cluster():
    """Raises RuntimeError when the script being run (or re-run by a worker) starts a local
    cluster outside its main guard; does nothing for notebooks, consoles and modules."""
    main = sys.modules.get("__mp_main__") or sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if not path or not path.endswith(".py"):
        return
    try:
        with open(path, encoding="utf-8") as stream:
            tree = ast.parse(stream.read(), path)
    except (OSError, SyntaxError, UnicodeDecodeError, ValueError):
        return
    lines = unguarded_cluster_starts(tree)
    if lines:
        raise RuntimeError(
            f"{path}, line {lines[0]}: a local Dask cluster is started when the script is "
            "imported. Its worker processes re-run the script to start, would each start a "
            "cluster of their own, and the script would wait for ever. Start the cluster and "
            "run the campaign under `if __name__ == \"__main__\":` (or in a function called "
            "from there).")


def unguarded_cluster_starts(tree):
    """The lines of the calls in `tree`, a module, that start a local cluster of worker
    processes when the module is imported: outside functions, classes and the main guard."""
    lines = []

    def visit(node):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef,
                                  ast.Lambda)):
                continue
            if isinstance(child, ast.If) and _is_main_guard(child.test):
                for branch in child.orelse:  # the else branch runs on import
                    visit_statement(branch)
                continue
            if isinstance(child, ast.Call) and _starts_local_cluster(child):
                lines.append(child.lineno)
            visit(child)

    def visit_statement(statement):
        wrapper = ast.Module(body=[statement], type_ignores=[])
        visit(wrapper)

    visit(tree)
    return sorted(lines)


def _is_main_guard(test):
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1
            and isinstance(test.ops[0], ast.Eq)):
        return False
    sides = [test.left, test.comparators[0]]
    names = [s for s in sides if isinstance(s, ast.Name) and s.id == "__name__"]
    texts = [s for s in sides if isinstance(s, ast.Constant) and s.value == "__main__"]
    return len(names) == 1 and len(texts) == 1


def _starts_local_cluster(call):
    function = call.func
    name = function.id if isinstance(function, ast.Name) else getattr(function, "attr", None)
    keywords = {k.arg: k.value for k in call.keywords if k.arg is not None}
    if name == _CLUSTER_CLASS:
        processes = keywords.get("processes")
        return not (isinstance(processes, ast.Constant) and processes.value is False)
    if name == _CLIENT_CLASS:
        return not call.args and "address" not in keywords
    return False
