"""Pieces of the benchmark suite: processes, peers, loads and the report."""
