"""Functions made in C++ behave like `def` functions to their callers."""
import copy
import functools
import inspect
import pickle

import pytest

from zolvane.cli.utils.iterators import get_values_after


def test_identity_and_signature():
    assert get_values_after.__module__ == "zolvane.cli.utils.iterators"
    assert get_values_after.__name__ == "get_values_after"
    assert get_values_after.__qualname__ == "get_values_after"
    assert get_values_after.__doc__ is None
    sig = inspect.signature(get_values_after)
    assert list(sig.parameters) == ["lst", "text"]
    assert sig.parameters["lst"].annotation is list
    assert sig.return_annotation is list


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3), {}, "get_values_after() takes 2 positional arguments but 3 were given"),
        ((), {"lst": []}, "get_values_after() missing 1 required positional argument: 'text'"),
        ((), {}, "get_values_after() missing 2 required positional arguments: 'lst' and 'text'"),
        (([],), {"lst": []}, "get_values_after() got multiple values for argument 'lst'"),
        (([], ""), {"other": 1}, "get_values_after() got an unexpected keyword argument 'other'"),
        # Names Python accepts as keywords, however odd: the message holds them whole.
        (([], ""), {"\udcff": 1}, "get_values_after() got an unexpected keyword argument '\udcff'"),
        (([], ""), {"a\0b": 1}, "get_values_after() got an unexpected keyword argument 'a\0b'"),
    ],
)
def test_argument_errors_match_python(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        get_values_after(*args, **kwargs)
    assert str(err.value) == message


def test_keywords_bind_like_python():
    assert get_values_after(text="b", lst=["a", "bc", "d"]) == ["d"]


def test_pickles_and_copies_by_reference():
    assert pickle.loads(pickle.dumps(get_values_after)) is get_values_after
    assert copy.deepcopy(get_values_after) is get_values_after


def test_binds_as_method_and_wraps():
    class Holder:
        method = get_values_after

    bound = Holder().method
    assert bound.__self__.__class__ is Holder

    @functools.wraps(get_values_after)
    def wrapper(*args, **kwargs):
        return get_values_after(*args, **kwargs)

    assert wrapper.__wrapped__ is get_values_after
    assert inspect.signature(wrapper) == inspect.signature(get_values_after)
