"""Shared fixtures of the end-to-end tests."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from vynsim_helper import start_vynsim  # noqa: E402


@pytest.fixture
def vynsim():
    """Factory: vynsim("--chip", "vyn71") starts a simulator and returns it
    (its `port` is the device to open); every one started is stopped after
    the test."""
    started = []

    def start(*args, **kwargs):
        sim = start_vynsim(*args, **kwargs)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
