"""A progress bar on stderr, drawn only for work that has already taken a
second and only when stderr is a terminal, so pipes and logs stay clean."""

from __future__ import annotations

import sys
import time
from types import TracebackType
from typing import Self, TextIO

_DELAY = 1.0
_REDRAW = 0.1
_WIDTH = 30


class Progress:
    def __init__(self, total: int, label: str, stream: TextIO | None = None) -> None:
        self._stream = stream if stream is not None else sys.stderr
        self._enabled = total > 0 and self._stream.isatty()
        self._total = total
        self._label = label
        self._start = time.monotonic()
        self._drawn_at = 0.0
        self._drawn = False

    def update(self, done: int) -> None:
        """Report `done` units of the total finished."""
        if not self._enabled:
            return
        now = time.monotonic()
        if now - self._start < _DELAY or now - self._drawn_at < _REDRAW:
            return
        fraction = min(done / self._total, 1.0)
        filled = int(fraction * _WIDTH)
        bar = "#" * filled + "." * (_WIDTH - filled)
        self._stream.write(f"\r{self._label} [{bar}] {fraction:4.0%}")
        self._stream.flush()
        self._drawn_at = now
        self._drawn = True

    def clear(self) -> None:
        """Erase the bar, if one is drawn, so a line can be printed; the
        next update draws it again."""
        if self._drawn:
            self._stream.write("\r\x1b[K")
            self._stream.flush()
            self._drawn = False

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.clear()
