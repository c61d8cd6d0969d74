"""Placeholder for the host module Spinward: tests bind a recording fake host per test."""
