"""Hypothesis strategies: a call's arguments, sound values with one or two swapped for hostile
ones of the family that the sound value's type calls for."""
import copy
import json
import math

from hypothesis import strategies as st

import hostile_values as hv
from hostile_engine import REQUIRED, UNKNOWN_DEFAULT, Opaque, Recipe

_MISSING = object()


def sound_value(target, param):
    """The sound value of a parameter, or _MISSING when the stub's default should stand."""
    own = hv.FOR_TARGET.get(target.route.name if target.route is not None else target.name, {})
    if param.name in own:
        value = own[param.name]
        return value.value() if isinstance(value, hv.Made) else value
    if param.name in hv.SOUND_SIZES:
        return hv.SOUND_SIZES[param.name]
    if not param.required:
        return _MISSING
    if param.name in hv.BY_NAME:
        return hv.BY_NAME[param.name]
    return 1.0


def _is_path(name):
    return name.endswith("path") or name.endswith("_path") or name in ("xml_path",)


def _leaves(doc, path=()):
    """Paths to every scalar and list inside a JSON document."""
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield from _leaves(v, path + (k,))
    elif isinstance(doc, list):
        yield path
        for i, v in enumerate(doc[:6]):
            yield from _leaves(v, path + (i,))
    else:
        yield path


def _replace(doc, path, value):
    doc = copy.deepcopy(doc)
    if not path:
        return value
    node = doc
    for k in path[:-1]:
        node = node[k]
    node[path[-1]] = value
    return doc


JSON_LEAVES = [math.nan, math.inf, -math.inf, -0.0, 1e308, -1.0, 0, 2 ** 31, 2 ** 62, 2 ** 64 - 1, -2 ** 63, 1e-320,
               "", "\x00", None, [], {}, [[1.0], [1.0, 2.0]], True, "x" * 300]


@st.composite
def _json_mutant(draw, doc, as_text):
    leaves = list(_leaves(doc))
    path = draw(st.sampled_from(leaves))
    value = draw(st.sampled_from(JSON_LEAVES))
    out = _replace(doc, path, value)
    if not as_text:
        return out
    # NaN and infinities go out as the bare tokens JSON readers accept or refuse
    return json.dumps(out, allow_nan=True)


@st.composite
def _sequence_mutant(draw, seq, elements):
    i = draw(st.integers(0, max(len(seq) - 1, 0)))
    what = draw(st.sampled_from(["element", "truncate", "extend", "empty", "ragged", "repeat"]))
    seq = list(seq)
    if what == "element" and seq:
        seq[i] = draw(st.sampled_from(elements))
    elif what == "truncate":
        seq = seq[:i]
    elif what == "extend":
        seq = seq + seq[: i + 1]
    elif what == "empty":
        seq = []
    elif what == "ragged" and seq:
        seq[i] = [seq[i], seq[i]] if not isinstance(seq[i], list) else seq[i][:-1]
    elif what == "repeat":
        seq = [draw(st.sampled_from(elements))] * draw(st.sampled_from([1, 3, len(seq) or 1]))
    return seq


def _arrays_for(seq):
    """NumPy arrays in place of a sequence: the same values in the dtypes, byte orders, layouts
    and shapes that a buffer reader must take or refuse, and the empty and scalar shapes."""
    try:
        import numpy as np
        a = np.asarray(seq, dtype=float)
    except (ImportError, ValueError, TypeError):
        return []
    out = [a, a.astype(np.float32), a.astype(">f8"), np.repeat(a, 2, axis=0)[::2], a[None], np.array(1.0),
           np.empty((0,) + a.shape[1:]), a.astype(object), np.where(np.ones_like(a, bool), np.nan, a)]
    if a.ndim == 2:
        out += [np.asfortranarray(a), a.ravel(), a.T.copy()]
    if all(float(v).is_integer() for v in a.ravel()):
        out += [a.astype(np.int64), a.astype(np.uint8), a.astype(np.int32)[..., ::-1]]
    if a.dtype == float and a.size and set(a.ravel()) <= {0.0, 1.0}:
        out.append(a.astype(bool))
    return out


def _elements_for(seq):
    flat = seq[0] if seq else None
    if isinstance(flat, bool):
        return [2, -1, None, 0.5, hv.NAN]
    if isinstance(flat, int):
        return hv.INTS + [hv.NAN, 0.5, None, "a"]
    if isinstance(flat, float):
        return hv.FLOATS + [None, "a"]
    if isinstance(flat, str):
        return hv.STRINGS
    if isinstance(flat, list):
        return [[], [hv.NAN] * len(flat), flat[:-1], flat + flat, [None] * len(flat), hv.NAN]
    return hv.WRONG_TYPES


def hostile(target, param, sound):
    """Strategy of hostile values for one parameter whose sound value is `sound`."""
    name = param.name
    if _is_path(name) and (sound is _MISSING or isinstance(sound, str)):
        return st.sampled_from(hv.PATHS)
    if name in hv.ITERATION_BOUNDS:
        return st.sampled_from(hv.SMALL_INTS + [hv.NAN, 1.5, None, "3"])
    if sound is _MISSING:
        default = param.default
        if isinstance(default, bool):
            sound = default
        elif default is None or default is UNKNOWN_DEFAULT or default is REQUIRED:
            return st.sampled_from(hv.FLOATS + hv.INTS + hv.WRONG_TYPES + [[hv.NAN], [], [[1.0], [1.0, 2.0]]])
        else:
            sound = default
    if isinstance(sound, bool):
        return st.sampled_from([None, 2, "true", hv.NAN, -1])
    if isinstance(sound, int):
        return st.sampled_from(hv.INTS + [hv.NAN, 1.5, None, "3", hv.INF])
    if isinstance(sound, float):
        return st.sampled_from(hv.FLOATS + [None, "1.0", [1.0], 2 ** 64, -2 ** 63])
    if isinstance(sound, str):
        options = [st.sampled_from(hv.STRINGS)]
        if sound[:1] in "{[":
            try:
                doc = json.loads(sound)
            except ValueError:
                doc = None
            if doc:
                options.append(_json_mutant(doc, True))
        return st.one_of(*options)
    if isinstance(sound, bytes):
        return st.sampled_from([b"", b"\x00" * 64, b"\xff" * 1000, b"ARROW1" + b"\xff" * 100, "text", None])
    if isinstance(sound, dict):
        return st.one_of(_json_mutant(sound, False), st.sampled_from([{}, None, "{}", []]))
    if isinstance(sound, Recipe):
        if sound.name.startswith("init:"):
            cls = sound.name.split(":")[1]
            twisted = [Recipe("init:%s:%s" % (cls, t)) for t in ("nan", "inf", "long", "short")]
            return st.sampled_from(twisted + [[], [hv.NAN], [hv.INF] * 3, None, "x", [[1.0]]])
        if sound.name.startswith("rhs"):
            return st.sampled_from(hv.CALLABLES)
        return st.sampled_from(hv.OTHER_OBJECTS + [None, 1.0, "model", Opaque()])
    if isinstance(sound, (list, tuple)):
        seq = list(sound)
        options = [_sequence_mutant(seq, _elements_for(seq)), st.sampled_from([[], None, "abc", 5, [[]], [None]])]
        arrays = _arrays_for(seq)
        if arrays:
            options.append(st.sampled_from(arrays))
        return st.one_of(*options)
    return st.sampled_from(hv.WRONG_TYPES)


@st.composite
def call_arguments(draw, target):
    """(args, kwargs) for one call: every required parameter set, one or two parameters hostile."""
    params = target.params
    if not params:
        return (), {}
    k = draw(st.integers(1, min(2, len(params))))
    chosen = set(draw(st.lists(st.sampled_from([p.name for p in params]), min_size=k, max_size=k, unique=True)))
    args, kwargs = [], {}
    for p in params:
        sound = sound_value(target, p)
        if p.name in chosen:
            value = draw(hostile(target, p, sound))
        elif sound is _MISSING:
            continue
        else:
            value = sound
        _place(p, value, args, kwargs)
    return tuple(args), kwargs


def sound_arguments(target):
    """The all-sound call of a target (its baseline)."""
    args, kwargs = [], {}
    for p in target.params:
        sound = sound_value(target, p)
        if sound is _MISSING:
            continue
        _place(p, sound, args, kwargs)
    return tuple(args), kwargs


def huge_bound_calls(target):
    """(args, kwargs) of the all-sound call with one iteration bound set to one of HUGE_BOUNDS,
    for every bound the target takes."""
    for p in target.params:
        if p.name not in hv.ITERATION_BOUNDS:
            continue
        for value in hv.HUGE_BOUNDS:
            args, kwargs = [], {}
            for q in target.params:
                sound = value if q is p else sound_value(target, q)
                if sound is not _MISSING:
                    _place(q, sound, args, kwargs)
            yield tuple(args), kwargs


def _place(param, value, args, kwargs):
    """Required positional parameters go by position, the rest by name."""
    if param.required and not param.keyword_only and not kwargs:
        args.append(value)
    else:
        kwargs[param.name] = value
