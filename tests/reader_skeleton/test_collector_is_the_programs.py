"""The cyclic collector is the program's: a parse keeps the setting, the
thresholds, the schedule and the frozen objects the program chose, and costs
nothing in proportion to the program's heap. Each reader beside its twin, the
same program loading the same file with the standard library."""
import json
import os
import subprocess
import sys

import pytest

SCENARIOS = os.path.join(os.path.dirname(__file__), "collector_scenarios.py")

READERS = ["results.json", "results.yaml", "ResultsDetails.xml", "xunit.xml", "output.xml",
           "CleanResultsDetails.yaml"]

@pytest.fixture(scope="module")
def observed(tmp_path_factory):
    """observed(scenario, side, name) -> what collector_scenarios.py printed, run
    once per module in an interpreter of its own; a hang fails the test."""
    seen = {}

    def run(scenario, side, name):
        key = scenario, side, name
        if key not in seen:
            directory = tmp_path_factory.mktemp("collector")
            proc = subprocess.run([sys.executable, SCENARIOS, scenario, side, name, str(directory)],
                                  capture_output=True, text=True, timeout=300)
            assert proc.returncode == 0, proc.stderr
            seen[key] = json.loads(proc.stdout.splitlines()[-1])
        return seen[key]

    return run


@pytest.mark.parametrize("name", READERS)
def test_the_program_s_own_old_garbage_is_collected_as_without_the_package(observed, name):
    ours, twin = observed("schedule", "ours", name), observed("schedule", "twin", name)
    assert twin["full collections"] >= 2
    assert ours["full collections"] >= twin["full collections"] - 1
    assert ours["waiting"] <= twin["waiting"] * 3 // 2, (ours, twin)


@pytest.mark.parametrize("name", READERS)
@pytest.mark.parametrize("to", ["off", "on"])
def test_a_switch_made_by_another_thread_during_a_parse_is_kept(observed, name, to):
    key = f"switched {to}, enabled after"
    assert observed("settings", "ours", name)[key] is observed("settings", "twin", name)[key] is (to == "on")


@pytest.mark.parametrize("name", READERS)
def test_thresholds_are_obeyed(observed, name):
    ours, twin = observed("settings", "ours", name), observed("settings", "twin", name)
    assert ours["collections under (0,)"] == twin["collections under (0,)"] == [0, 0, 0]
    young_only = "collections under (100, 1000000, 1000000)"
    assert ours[young_only][0] > 0
    assert ours[young_only][1:] == twin[young_only][1:] == [0, 0]


@pytest.mark.parametrize("name", READERS)
def test_the_program_s_frozen_objects_stay_frozen(observed, name):
    assert observed("settings", "ours", name)["thawed"] == observed("settings", "twin", name)["thawed"] == 0


@pytest.mark.parametrize("name", READERS)
def test_a_parse_takes_no_memory_in_proportion_to_the_program_s_heap(observed, name):
    """A list of the heap's objects would take eight bytes each."""
    for side in ("ours", "twin"):
        heap = observed("settings", side, name)["heap"]
        assert heap["growth"] < heap["objects"] * 2, (side, heap)
