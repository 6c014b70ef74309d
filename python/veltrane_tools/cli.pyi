"""Types of veltrane_tools.cli, the ``veltrane`` command."""

import argparse
from collections.abc import Sequence

def build_parser() -> argparse.ArgumentParser: ...
def main(argv: Sequence[str] | None = None) -> int: ...

__all__ = ["build_parser", "main"]
