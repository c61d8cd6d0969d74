"""Placeholder for the host module Percentages: tests bind a recording fake host per test."""
