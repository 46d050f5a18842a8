"""Seeded, deterministic corpora shaped like the documents people store.

Every corpus is generated from a fixed seed, so the benchmark and the tests
see the same bytes on every machine without any data file in the repository.
The values use only what JSON can hold (dict, list, str, int, float, bool,
None), so the JSON-based peers can be measured on them too, and every float
is one whose shortest decimal form reads back exactly.

    from corpora import generate, NAMES
    for corpus in generate():
        print(corpus.name, corpus.many)
"""

from __future__ import annotations

import json
import pathlib
import random
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Corpus:
    """One named corpus. `value` is a single document, or, when `many` is
    set, a list of small documents that are each handled on their own."""

    name: str
    value: Any
    many: bool = False

    @property
    def documents(self) -> list[Any]:
        return list(self.value) if self.many else [self.value]


_WORDS = (
    "alpha amber atlas birch cedar delta ember fable glade harbor indigo jade "
    "kestrel lumen maple nectar onyx pebble quartz raven sable tundra umber "
    "vessel willow xenon yarrow zephyr"
).split()

# Syllables from several scripts, so strings hold two-, three- and four-byte
# UTF-8 sequences next to each other.
_SYLLABLES = {
    "cyrillic": "ка ло ми ра сто ве ни до жу ще",
    "greek": "κα λο μι ρα στο βε νι δο ζη ψυ",
    "cjk": "東 京 大 学 雨 山 川 花 電 車",
    "arabic": "سل ام كت اب مد ين ة شم س قم",
    "devanagari": "नम स्ते भा रत वि द्या लय",
    "emoji": "🌲 🌊 🔥 🎉 🚀 🐍 📦 ✨",
}


def _word(rng: random.Random) -> str:
    return rng.choice(_WORDS)


def _sentence(rng: random.Random, words: int) -> str:
    return " ".join(_word(rng) for _ in range(words)).capitalize() + "."


def _timestamp(rng: random.Random) -> str:
    return (
        f"2026-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}"
        f"T{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{rng.randint(0, 59):02}Z"
    )


def _user(rng: random.Random, users: list[str]) -> dict[str, Any]:
    login = rng.choice(users)
    uid = users.index(login) * 7919 + 1001
    return {
        "login": login,
        "id": uid,
        "avatar_url": f"https://avatars.example.org/u/{uid}?v=4",
        "url": f"https://api.example.org/users/{login}",
        "type": "User",
        "site_admin": rng.random() < 0.05,
    }


def api_records(rng: random.Random) -> Any:
    """Event records of a web API: many keys, short strings, repeated values."""
    users = [f"{_word(rng)}-{_word(rng)}{rng.randint(1, 99)}" for _ in range(40)]
    repos = [f"{rng.choice(users)}/{_word(rng)}-{_word(rng)}" for _ in range(25)]
    kinds = ["PushEvent", "IssuesEvent", "WatchEvent", "ForkEvent", "PullRequestEvent"]
    records = []
    for n in range(600):
        repo = rng.choice(repos)
        record: dict[str, Any] = {
            "id": str(26_000_000_000 + n * 37),
            "type": rng.choice(kinds),
            "actor": _user(rng, users),
            "repo": {"id": repos.index(repo) + 3_000_000, "name": repo,
                     "url": f"https://api.example.org/repos/{repo}"},
            "public": rng.random() < 0.95,
            "created_at": _timestamp(rng),
            "payload": {
                "action": rng.choice(["opened", "closed", "started", None]),
                "size": rng.randint(0, 20),
                "ref": rng.choice(["refs/heads/main", "refs/heads/dev", None]),
                "commits": [
                    {
                        "sha": f"{rng.getrandbits(160):040x}",
                        "author": {"name": rng.choice(users), "email": f"{rng.choice(users)}@example.org"},
                        "message": _sentence(rng, rng.randint(3, 12)),
                        "distinct": rng.random() < 0.9,
                    }
                    for _ in range(rng.randint(0, 3))
                ],
            },
            "score": round(rng.uniform(0, 100), 2),
            "labels": [_word(rng) for _ in range(rng.randint(0, 4))],
        }
        records.append(record)
    return records


def geometry(rng: random.Random) -> Any:
    """A collection of polygons: long arrays of coordinate pairs."""
    features = []
    for n in range(40):
        cx, cy = rng.uniform(-170, 170), rng.uniform(-80, 80)
        ring = [
            [round(cx + rng.uniform(-2, 2), 6), round(cy + rng.uniform(-2, 2), 6)]
            for _ in range(rng.randint(100, 400))
        ]
        ring.append(ring[0])
        features.append(
            {
                "type": "Feature",
                "properties": {"name": _word(rng), "id": n, "area": round(rng.uniform(1, 1e6), 3)},
                "geometry": {"type": "Polygon", "coordinates": [ring]},
            }
        )
    return {"type": "FeatureCollection", "features": features}


def _phrase(rng: random.Random, script: str, words: int) -> str:
    syllables = _SYLLABLES[script].split()
    return " ".join(
        "".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))) for _ in range(words)
    )


def unicode_text(rng: random.Random) -> Any:
    """Articles in several scripts, some keys non-ASCII as well."""
    scripts = list(_SYLLABLES)
    articles = []
    for n in range(300):
        script = rng.choice(scripts)
        articles.append(
            {
                "id": n,
                "script": script,
                "title": _phrase(rng, script, rng.randint(2, 6)),
                "body": _phrase(rng, script, rng.randint(20, 80)),
                "tags": [_phrase(rng, script, 1) for _ in range(rng.randint(1, 5))],
                "автор": _phrase(rng, "cyrillic", 2),
                "評価": rng.randint(1, 5),
            }
        )
    return articles


def small_documents(rng: random.Random) -> Any:
    """Many tiny messages, each handled as its own document."""
    return [
        {
            "seq": n,
            "kind": rng.choice(["ping", "ack", "data"]),
            "ok": rng.random() < 0.8,
            "value": rng.choice([None, rng.randint(-1000, 1000), round(rng.uniform(-1, 1), 4)]),
            "from": _word(rng),
        }
        for n in range(3000)
    ]


def deep_nesting(rng: random.Random) -> Any:
    """Trees of nested objects and arrays close to the nesting limit."""

    def node(depth: int) -> Any:
        if depth == 0:
            return {"leaf": _word(rng), "n": rng.randint(0, 99)}
        children = [node(depth - 1)]
        if rng.random() < 0.3:
            children.append({"leaf": _word(rng)})
        return {"name": _word(rng), "depth": depth, "children": children}

    # Each level is an object holding an array: 60 levels nest 121 containers,
    # inside the limit of 128 open containers.
    return [node(60) for _ in range(20)]


GENERATORS: dict[str, Callable[[random.Random], Any]] = {
    "api_records": api_records,
    "geometry": geometry,
    "unicode_text": unicode_text,
    "small_documents": small_documents,
    "deep_nesting": deep_nesting,
}
NAMES = list(GENERATORS)
_SEED = 20261216


def corpus(name: str) -> Corpus:
    """The corpus `name`, the same on every run."""
    rng = random.Random(f"{_SEED}:{name}")
    return Corpus(name, GENERATORS[name](rng), many=name == "small_documents")


def generate() -> Iterator[Corpus]:
    """Every generated corpus, in a fixed order."""
    for name in NAMES:
        yield corpus(name)


def from_folder(folder: str | pathlib.Path) -> list[Corpus]:
    """One corpus per `*.json` file of `folder`, named after the file."""
    corpora = []
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        with open(path, encoding="utf-8") as f:
            corpora.append(Corpus(path.stem, json.load(f)))
    return corpora
