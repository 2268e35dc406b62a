import velkin._native as native


def test_native_module_loads():
    assert native.__version__
