"""The calling frame shared by every exported function: argument matching, conversion, exceptions."""

import inspect

import numpy as np
import pytest

import vesk_backend as vb

CHUNK_PARAMS = [
    "x",
    "chunk_lb",
    "chunk_ub",
    "grpc",
    "is_log1p",
    "use_continuity",
    "tie_correct",
    "exp_post_agg",
    "alternative",
]

# Every exported function, in registration order, with its parameters.
TABLE = {
    "sort_along_axis_0_inplace_vesk": ["x"],
    "rank_sum_and_ties_vesk": ["controls", "target"],
    "argsort_vesk": ["x"],
    "compute_pvalue_vesk": ["n_ref", "n_tgt", "n", "tie_sum", "U", "mu", "contin_corr", "alternative"],
    "chunk_and_fortranize_vesk": ["x", "chunk_lb", "chunk_ub", "indices"],
    "add_at_vec_vesk": ["x", "y", "indices"],
    "dense_fold_change_vesk": ["x", "grpc", "is_log1p", "exp_post_agg"],
    "fold_change_from_summed_expr_vesk": ["summed_x", "grpc", "exp_post_agg"],
    "searchsorted_left_vesk": ["sorted_array", "value"],
    "dense_ovo_over_contiguous_col_chunk_vesk": CHUNK_PARAMS,
    "dense_ovo_kernel_vesk": ["sorted_controls", "sorted_tgt", "use_continuity", "tie_correct", "alternative"],
    "dense_ovr_over_contiguous_col_chunk_vesk": CHUNK_PARAMS,
    "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk": CHUNK_PARAMS,
    "csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk": CHUNK_PARAMS,
    "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk": CHUNK_PARAMS,
    "csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk": CHUNK_PARAMS,
    "erfc_vesk": ["x"],
}

PVALUE_ARGS = dict(n_ref=5, n_tgt=7, n=12, tie_sum=6.0, U=30.0, mu=17.5, contin_corr=0.5, alternative="less")


def test_all_lists_every_function_in_table_order():
    assert vb.__all__ == list(TABLE)
    assert "PanicException" not in vb.__all__


@pytest.mark.parametrize("name", list(TABLE))
def test_signature_and_docstring(name):
    function = getattr(vb, name)
    assert list(inspect.signature(function).parameters) == TABLE[name]
    assert function.__text_signature__ == "(" + ", ".join(TABLE[name]) + ")"
    assert function.__doc__ is None
    assert function.__module__ == "vesk_backend"
    for parameter in inspect.signature(function).parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_keywords_in_any_order_match_positional_call():
    positional = vb.compute_pvalue_vesk(*PVALUE_ARGS.values())
    assert vb.compute_pvalue_vesk(**dict(reversed(PVALUE_ARGS.items()))) == positional
    assert vb.compute_pvalue_vesk(5, 7, 12, 6.0, alternative="less", contin_corr=0.5, mu=17.5, U=30.0) == positional


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: vb.erfc_vesk(), "missing required argument 'x'"),
        (lambda: vb.compute_pvalue_vesk(1, 1, 2, 0.0, 1.0, 0.5, 0.0), "missing required argument 'alternative'"),
        (lambda: vb.erfc_vesk(1.0, 2.0), "takes 1 positional arguments but 2 were given"),
        (lambda: vb.erfc_vesk(1.0, x=2.0), "multiple values for argument 'x'"),
        (lambda: vb.erfc_vesk(y=1.0), "unexpected keyword argument 'y'"),
        (lambda: vb.erfc_vesk(x=1.0, y=1.0), "unexpected keyword argument 'y'"),
    ],
)
def test_argument_matching_errors(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


def test_matching_fails_before_any_conversion():
    # A bad value for n_ref would be an OverflowError; the unknown keyword is reported instead.
    with pytest.raises(TypeError, match="unexpected keyword"):
        vb.compute_pvalue_vesk(-1, 1, 2, 0.0, 1.0, 0.5, 0.0, "less", bogus=1)


@pytest.mark.parametrize(
    "override, error, message",
    [
        ({"n_ref": 1.5}, TypeError, "^argument 'n_ref': "),
        ({"n": "3"}, TypeError, "^argument 'n': "),
        ({"tie_sum": "0.0"}, TypeError, "^argument 'tie_sum': "),
        ({"U": None}, TypeError, "^argument 'U': "),
        ({"alternative": b"less"}, TypeError, "^argument 'alternative': "),
        ({"alternative": 3}, TypeError, "^argument 'alternative': "),
        # Other conversion failures pass unchanged, without the prefix.
        ({"n_tgt": -1}, OverflowError, "^(?!argument)"),
        ({"n_tgt": 2**64}, OverflowError, "^(?!argument)"),
        ({"mu": 10**400}, OverflowError, "^(?!argument)"),
    ],
)
def test_conversion_errors(override, error, message):
    with pytest.raises(error, match=message):
        vb.compute_pvalue_vesk(**{**PVALUE_ARGS, **override})
    # The failure leaves nothing behind: the next call works.
    assert vb.compute_pvalue_vesk(**PVALUE_ARGS)


@pytest.mark.parametrize(
    "name, value, plain",
    [
        ("n_ref", np.uint64(5), 5),  # integers with __index__ are sizes
        ("n_ref", True, 1),
        ("tie_sum", 6, 6.0),  # ints are floats
        ("tie_sum", np.float32(6.0), 6.0),
        ("U", np.int64(30), 30.0),
    ],
)
def test_accepted_argument_spellings(name, value, plain):
    assert vb.compute_pvalue_vesk(**{**PVALUE_ARGS, name: value}) == vb.compute_pvalue_vesk(
        **{**PVALUE_ARGS, name: plain}
    )


def test_size_beyond_double_precision_is_accepted():
    p, z = vb.compute_pvalue_vesk(2**64 - 1, 1, 2, 0.0, 1.0, 0.5, 0.0, "greater")
    assert np.isfinite(p) and np.isfinite(z)


def test_panic_exception_is_a_base_exception_only():
    assert issubclass(vb.PanicException, BaseException)
    assert not issubclass(vb.PanicException, Exception)
    assert vb.PanicException.__bases__ == (BaseException,)
    assert vb.PanicException.__module__ == "vesk_backend"


def test_reimport_keeps_one_panic_exception():
    import importlib
    import sys

    first = vb.PanicException
    saved = sys.modules.pop("vesk_backend")
    try:
        again = importlib.import_module("vesk_backend")
        assert again.PanicException is first
        assert again.__all__ == vb.__all__
    finally:
        sys.modules["vesk_backend"] = saved
