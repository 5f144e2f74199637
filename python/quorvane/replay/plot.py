"""Figures of a replay: miss cost per window for every policy, and the quanta
of each block of the adaptive cache over time. Needs matplotlib (the `plot`
extra)."""

from collections.abc import Sequence

from quorvane.replay.policies import ReplayResult


def plot_replay(path: str, results: Sequence[ReplayResult], title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    adaptive = next(r for r in results if r.name == "quorvane (adaptive)")
    figure, (costs, quanta) = plt.subplots(2, 1, figsize=(10, 7), sharex=True)
    window = adaptive.requests / max(len(adaptive.window_costs), 1)
    for result in results:
        x = [window * (i + 1) for i in range(len(result.window_costs))]
        costs.plot(x, result.window_costs, label=result.name, linewidth=2.0 if result is adaptive else 0.9)
    costs.set_ylabel("miss cost per window")
    costs.set_title(title)
    costs.legend(fontsize=7, ncol=2)

    blocks = [item.split(": ")[0] for item in adaptive.shapes[0][1].split(", ")]
    steps = [request for request, _ in adaptive.shapes] + [adaptive.requests]
    for index, name in enumerate(blocks):
        values = [int(shape.split(", ")[index].split(": ")[1]) for _, shape in adaptive.shapes]
        quanta.step(steps, values + values[-1:], where="post", label=f"{index}: {name}")
    quanta.set_ylabel("quanta")
    quanta.set_xlabel("requests")
    quanta.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
