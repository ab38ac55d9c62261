"""Every argument that names a file takes a str or an os.PathLike (a pathlib.Path), as open() does."""
import os
import pathlib

import pytest

import korvalis._core as core

XPT_DATASET = {"name": "DM", "label": "Demographics",
               "variables": [{"name": "AGE", "label": "Age", "var_type": "numeric", "length": 8}],
               "data": [[34.0], [51.0]]}

# Each call with its path arguments given by `p` (a function of the path text).
PATH_CALLS = {
    "from_histfactory": lambda p: core.from_histfactory(p("combination.xml")),
    "histfactory_bin_edges_by_channel": lambda p: core.histfactory_bin_edges_by_channel(p("combination.xml")),
    "HistFactoryModel.from_xml": lambda p: core.HistFactoryModel.from_xml(p("combination.xml")),
    "read_root_histogram": lambda p: core.read_root_histogram(p("hists.root"), "h"),
    "from_parquet": lambda p: core.from_parquet(p("yields.parquet")),
    "from_parquet_with_modifiers": lambda p: core.from_parquet_with_modifiers(p("yields.parquet"),
                                                                              p("modifiers.parquet")),
    "UnbinnedModel.from_config": lambda p: core.UnbinnedModel.from_config(p("model.yaml")),
    "read_xpt": lambda p: core.read_xpt(p("dm.xpt")),
    "measurement_combine_build_spec_from_manifest_json":
        lambda p: core.measurement_combine_build_spec_from_manifest_json(p("manifest.yaml")),
}


class TextPath:
    """An os.PathLike that is no pathlib.Path."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


def outcome(call):
    try:
        call()
    except Exception as e:  # the outcome compared, whatever it is
        return type(e), str(e)
    return None


@pytest.mark.parametrize("name", sorted(PATH_CALLS))
def test_a_path_like_names_the_file_its_text_names(name, tmp_path):
    # A missing file: the same refusal for the text and the path objects (a Path was refused
    # as "argument 'xml_path': expected str, got PosixPath").
    call = PATH_CALLS[name]
    as_text = outcome(lambda: call(lambda f: str(tmp_path / f)))
    assert as_text is not None and as_text[0] is not TypeError, as_text
    assert outcome(lambda: call(lambda f: tmp_path / f)) == as_text
    assert outcome(lambda: call(lambda f: TextPath(str(tmp_path / f)))) == as_text


@pytest.mark.parametrize("name", sorted(PATH_CALLS))
@pytest.mark.parametrize("value, shown", [
    (b"/tmp/x", "bytes"),
    (7, "int"),
    (TextPath(b"/tmp/x"), "TextPath whose __fspath__ gave bytes"),
])
def test_other_path_types_are_refused_by_argument(name, value, shown):
    with pytest.raises(TypeError, match=r"^argument '\w+': expected str or os\.PathLike, got " + shown + "$"):
        PATH_CALLS[name](lambda f: value)


def test_an_error_of_fspath_passes_unchanged():
    class Broken:
        def __fspath__(self):
            raise ZeroDivisionError("no path here")

    with pytest.raises(ZeroDivisionError, match="^no path here$"):
        core.read_xpt(Broken())


def test_a_file_written_to_a_path_reads_back_from_it(tmp_path):
    target = tmp_path / "dm.xpt"
    core.write_xpt(target, [XPT_DATASET])
    assert core.read_xpt(target) == core.read_xpt(os.fspath(target))
    assert [row for row in core.read_xpt(pathlib.PurePath(target))[0]["data"]] == [[34.0], [51.0]]
