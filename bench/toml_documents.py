"""TOML documents read through the extension against Python's own tomllib, in one interpreter.

    python3 toml_documents.py PYTHON_TREE ROUNDS

PYTHON_TREE holds the staged `halvern` package. Each measure runs both sides once per round, in
an order that alternates from round to round, and takes the medians. Prints one row per
measure: measure, figures, ratio and target, separated by tabs (the suite's table shows them).
"""

import statistics
import sys
import time
import tomllib


def rules_document(count):
    text = "[profiles.p]\n"
    for i in range(count):
        text += (f"[[profiles.p.filesystem.rules]]\ntarget = 'absolute'\n"
                 f"path = '/data/d{i}'\naccess = 'read'\n")
    return text


# 100 profiles, each inheriting from the one before: checking the last resolves all of them.
def profiles_document(count):
    text = "default_profile = 'p0'\n"
    for i in range(count):
        text += f"[profiles.p{i}]\ndescription = 'profile {i}'\n"
        if i > 0:
            text += f"inherits = ['p{i - 1}']\n"
        text += f"[profiles.p{i}.network]\nmode = 'enabled'\n"
    return text


def preflight_document(count):
    return ("default_profile = 'p'\n" + rules_document(count) +
            "[profiles.p.approval]\nmode = 'preflight'\n")


def rules_rows(rounds):
    """What a host does with a profile of many rules, at 8,000 rules against 1,000: each grows
    in proportion to the rules when its growth is that of check_toml, which reads, merges and
    builds the same profile. The rules name missing paths: nothing here touches them."""
    import tempfile
    from halvern import Halvern, PermissionApprover, RuntimeContext

    context = RuntimeContext(tempfile.gettempdir())
    approver = PermissionApprover()

    def authorised(text):
        request = Halvern.permission_request(text, None, context)
        grant = approver.approve(request, scope="session")
        Halvern.from_toml(text, None, context, grant=grant, request=request).close()

    measures = {"check_toml": lambda text: Halvern.check_toml(text, None, context),
                "permission_request": lambda text: Halvern.permission_request(text, None, context),
                "from_toml": lambda text: Halvern.from_toml(text.replace("preflight", "disabled"),
                                                            None, context).close(),
                "from_toml with a grant": authorised}
    figures = {}
    for count in (1000, 8000):
        text = preflight_document(count)
        times = medians(rounds, 1, [lambda run=run: run(text) for run in measures.values()])
        figures[count] = dict(zip(measures, times))
    check = figures[8000]["check_toml"] / figures[1000]["check_toml"]
    for name in list(measures)[1:]:
        growth = figures[8000][name] / figures[1000][name]
        print(f"{name}, 8,000 vs 1,000 [[filesystem.rules]] (check_toml {check:.1f}x)\t"
              f"{figures[8000][name]:.1f} vs {figures[1000][name]:.1f} ms\t{growth:.1f}x\t"
              f"<= 12x")


def milliseconds(run, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        run()
    return (time.perf_counter() - start) * 1000 / repeat


def medians(rounds, repeat, sides):
    samples = [[] for _ in sides]
    for round_ in range(rounds):
        for i in range(len(sides)):
            side = (i + round_) % len(sides)
            samples[side].append(milliseconds(sides[side], repeat))
    return [statistics.median(each) for each in samples]


def main():
    sys.path.insert(0, sys.argv[1])
    rounds = int(sys.argv[2])
    from halvern import Halvern

    for count in (1000, 4000):
        text = rules_document(count)
        names, baseline = medians(rounds, 3, [lambda: Halvern.profile_names(text),
                                              lambda: tomllib.loads(text)])
        print(f"TOML {count:,} [[filesystem.rules]], profile_names vs tomllib\t"
              f"{names:.2f} vs {baseline:.2f} ms\t{names / baseline:.3f}x\t"
              f"{'<= 0.1x' if count == 4000 else ''}")

    rules_rows(rounds)

    text = profiles_document(100)
    check, baseline = medians(rounds, 20, [lambda: Halvern.check_toml(text, "p99"),
                                           lambda: tomllib.loads(text)])
    print(f"check_toml of 1 of 100 profiles (99 parents) vs tomllib\t"
          f"{check:.3f} vs {baseline:.3f} ms\t{check / baseline:.3f}x\t<= 0.1x")


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the suite's table says why nothing was measured
        print(f"TOML documents vs tomllib\tfailed: {error}\tnot measured\t")
        sys.exit(1)
