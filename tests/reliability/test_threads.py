"""Several threads running estimates and simulated runs at once, each with its own spin source."""

import random
import threading


class PerThreadWheel:
    """A spin source whose numbers come from the calling thread's own seeded generator."""

    def __init__(self):
        self.local = threading.local()

    def seed(self, seed):
        self.local.rng = random.Random(seed)

    def spin_wheel(self):
        return self.local.rng.randint(0, 36)


def work(chromatrail, wheel, seed):
    wheel.seed(seed)
    results = [chromatrail.Chromatrail_Percentage(1, 20, 10, 20)]
    results += [chromatrail.Chromatrail_Simulator(0.5, 10.0, 5.0, 10.0) for _ in range(50)]
    results.append(chromatrail.Chromatrail_Percentage(2.5, 100.0, 20.0, 50.0))
    return results


def test_concurrent_calls_match_calls_made_alone(chromatrail, monkeypatch, capsys):
    wheel = PerThreadWheel()
    monkeypatch.setattr(chromatrail, "Percentages", wheel)
    seeds = list(range(6))
    alone = {seed: work(chromatrail, wheel, seed) for seed in seeds}

    together = {}
    errors = []
    barrier = threading.Barrier(len(seeds))

    def thread_main(seed):
        try:
            barrier.wait()
            together[seed] = work(chromatrail, wheel, seed)
        except BaseException as error:  # reported below, in the main thread
            errors.append(error)

    threads = [threading.Thread(target=thread_main, args=(seed,)) for seed in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert together == alone
    capsys.readouterr()
