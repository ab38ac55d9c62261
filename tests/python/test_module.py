import korvalis


def test_version():
    assert korvalis.__version__ == "0.10.1"
    assert korvalis._core.__version__ == "0.10.1"
