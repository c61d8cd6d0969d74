"""Placeholder for the host module Live_Graph: tests bind a recording fake host per test."""
