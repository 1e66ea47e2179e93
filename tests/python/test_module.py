import gc
import importlib
import sys
import weakref

import pytest

import rozodudo._rozodudo as rz

SUBMODULES = ["quorvel", "datatype", "schema", "querying", "overview", "plugins"]

QUERY_EXCEPTIONS_FIRST = [
    "ArgumentMissingError", "DivisionByZeroError", "DuplicateExpandedChildIndexError",
    "DuplicateIndexError", "EmptySplitDelimiterError", "EvaluationCacheQuorvelMismatchError",
    "ExternalError", "QuorvelError", "IncomparableIndicesError", "IncomparableValuesAtError",
    "IncomparableValuesError", "IntegerOverflowError", "InvalidCastError",
    "InvalidClipBoundsError", "InvalidMedianValueError", "InvalidPaddingCharacterError",
    "InvalidPartitionBucketArityError", "InvalidRegexPatternError",
    "InvalidStandardDeviationValueError", "InvalidStringSliceError", "InvalidTransitionError",
    "InvalidVarianceValueError", "MissingAttributeError", "MissingGroupAggregateError",
    "MissingGroupBucketError", "MissingTraversedAttributeError", "ModuloByZeroError",
    "NegativeSquareRootError", "NoChildIndexError", "NonIntegerValueError",
    "NonNumericValueError", "NonPositiveLogarithmError", "NonStringValueError",
]
QUERY_CLASSES = [
    "PyArgument", "PyCastTarget", "PyEdgeEndpointRole", "PyExpression", "PyFailureKind",
    "PyGroupedResult", "PyResultView", "PySeries", "PyValueTarget",
]
QUERY_EXCEPTIONS_LAST = [
    "QueryError", "RaisedFailuresError", "ResultConsumedError", "StringLengthOverflowError",
    "StringPaddingOverflowError", "UncoveredIndicesError", "UnresolvedBucketFailuresError",
    "UnresolvedGroupKeyFailuresError", "UnresolvedIndexError", "UnsupportedValueRoleError",
]

CONTENTS = {
    "quorvel": ["PyEdgeDirection", "PyEdgeIndex", "PyEdgeView", "PyQuorvel", "PyGroupView",
                "PyNodeView", "PyOnConflict", "PyRecordBatch"],
    "datatype": ["PyAny", "PyBool", "PyDateTime", "PyDuration", "PyFloat", "PyInt", "PyNull",
                 "PyOption", "PyString", "PyUnion"],
    "schema": ["PyAttributeDataType", "PyAttributeType", "PyGroupSchema", "PySchema",
               "PySchemaType"],
    "querying": QUERY_EXCEPTIONS_FIRST + QUERY_CLASSES + QUERY_EXCEPTIONS_LAST
    + ["edges", "groups", "nodes"],
    "overview": ["PyAttributeOverview", "PyEdgeGroupOverview", "PyGroupOverview",
                 "PyNodeGroupOverview", "PyOverview", "PY_DEFAULT_TRUNCATE_DETAILS"],
    "plugins": ["PyAddEdges", "PyAddEdgesInGroup", "PyAddEdgesToGroup", "PyAddGroup",
                "PyAddNodes", "PyAddNodesInGroup", "PyAddNodesToGroup", "PyClear",
                "PyEdgeBatch", "PyEdgeBatchIterator", "PyFreezeSchema", "PyNodeBatch",
                "PyNodeBatchIterator", "PyRemoveEdgeAttributes", "PyRemoveEdges",
                "PyRemoveEdgesFromGroup", "PyRemoveGroups", "PyRemoveNodeAttributes",
                "PyRemoveNodes", "PyRemoveNodesFromGroup", "PyReplaceEdgeAttributes",
                "PyReplaceNodeAttributes", "PySetEdgeAttributes", "PySetNodeAttributes",
                "PySetSchema", "PyUnfreezeSchema"],
}

# Constructor signatures; None marks a class that Python cannot instantiate.
SIGNATURES = {
    "PyEdgeDirection": None, "PyEdgeIndex": None, "PyEdgeView": None, "PyQuorvel": "()",
    "PyGroupView": None, "PyNodeView": None, "PyOnConflict": None, "PyRecordBatch": None,
    "PyAny": "()", "PyBool": "()", "PyDateTime": "()", "PyDuration": "()", "PyFloat": "()",
    "PyInt": "()", "PyNull": "()", "PyOption": "(datatype)", "PyString": "()",
    "PyUnion": "(left, right)",
    "PyAttributeDataType": "(data_type, attribute_type=None)", "PyAttributeType": None,
    "PyGroupSchema": "(nodes, edges)", "PySchema": "(groups, ungrouped, schema_type=...)",
    "PySchemaType": None,
    "PyArgument": None, "PyCastTarget": None, "PyEdgeEndpointRole": None, "PyExpression": None,
    "PyFailureKind": None, "PyGroupedResult": None, "PyResultView": None, "PySeries": None,
    "PyValueTarget": None,
    "PyAttributeOverview": None, "PyEdgeGroupOverview": None, "PyGroupOverview": None,
    "PyNodeGroupOverview": None, "PyOverview": None,
    "PyAddEdges": "(batch)", "PyAddEdgesInGroup": "(batch, group_index)",
    "PyAddEdgesToGroup": "(edge_indices, group_index)", "PyAddGroup": "(group_index)",
    "PyAddNodes": "(batch)", "PyAddNodesInGroup": "(batch, group_index)",
    "PyAddNodesToGroup": "(node_indices, group_index)", "PyClear": "()",
    "PyEdgeBatch": "(edges)", "PyEdgeBatchIterator": None, "PyFreezeSchema": "()",
    "PyNodeBatch": "(nodes)", "PyNodeBatchIterator": None,
    "PyRemoveEdgeAttributes": "(edge_indices, attribute_names)",
    "PyRemoveEdges": "(edge_indices)", "PyRemoveEdgesFromGroup": "(edge_indices, group_index)",
    "PyRemoveGroups": "(group_indices)",
    "PyRemoveNodeAttributes": "(node_indices, attribute_names)",
    "PyRemoveNodes": "(node_indices)", "PyRemoveNodesFromGroup": "(node_indices, group_index)",
    "PyReplaceEdgeAttributes": "(edge_indices, attributes)",
    "PyReplaceNodeAttributes": "(node_indices, attributes)",
    "PySetEdgeAttributes": "(edge_indices, attributes)",
    "PySetNodeAttributes": "(node_indices, attributes)", "PySetSchema": "(schema)",
    "PyUnfreezeSchema": "()",
}

CLASSES = [(sub, name) for sub, names in CONTENTS.items() for name in names
           if name.startswith("Py") and name != "PY_DEFAULT_TRUNCATE_DETAILS"]


def test_top_level_lists_submodules_in_order():
    assert rz.__all__ == SUBMODULES
    assert rz.__doc__ == ""
    public = {k for k in vars(rz) if not k.startswith("__")}
    assert public == set(SUBMODULES)


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_is_entered_in_sys_modules(name):
    sub = getattr(rz, name)
    assert sys.modules["rozodudo._rozodudo." + name] is sub
    assert sub.__name__ == name
    assert sub.__doc__ == ""


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_contents_in_registration_order(name):
    sub = getattr(rz, name)
    assert sub.__all__ == CONTENTS[name]
    public = {k for k in vars(sub) if not k.startswith("__")}
    assert public == set(CONTENTS[name])


def test_class_count():
    assert len(CLASSES) == 63
    assert set(SIGNATURES) == {name for _, name in CLASSES}


@pytest.mark.parametrize("sub,name", CLASSES, ids=[n for _, n in CLASSES])
def test_class_table_facts(sub, name):
    cls = getattr(getattr(rz, sub), name)
    assert cls.__module__ == "rozodudo._rozodudo." + sub
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    signature = SIGNATURES[name]
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == ("" if signature is not None else None)


@pytest.mark.parametrize("sub,name", CLASSES, ids=[n for _, n in CLASSES])
def test_classes_are_final(sub, name):
    cls = getattr(getattr(rz, sub), name)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", [n for n, s in SIGNATURES.items() if s is None])
def test_classes_without_constructor_refuse_construction(name):
    cls = next(getattr(getattr(rz, s), n) for s, n in CLASSES if n == name)
    with pytest.raises(TypeError):
        cls()


UNIT_CLASSES = [("datatype", n) for n in
                ["PyAny", "PyBool", "PyDateTime", "PyDuration", "PyFloat", "PyInt", "PyNull",
                 "PyString"]] + [("plugins", n) for n in ["PyClear", "PyFreezeSchema",
                                                          "PyUnfreezeSchema"]]


@pytest.mark.parametrize("sub,name", UNIT_CLASSES, ids=[n for _, n in UNIT_CLASSES])
def test_instances_have_no_dict_weakref_or_gc(sub, name):
    obj = getattr(getattr(rz, sub), name)()
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)
    with pytest.raises(TypeError):
        getattr(getattr(rz, sub), name)(1)


ENUMS = [
    ("quorvel", "PyEdgeDirection", ["Incoming", "Outgoing", "Both"]),
    ("quorvel", "PyOnConflict", ["Raise", "KeepSelf", "KeepOther"]),
    ("schema", "PyAttributeType", ["Categorical", "Continuous", "Temporal", "Unstructured"]),
    ("schema", "PySchemaType", ["Provided", "Inferred"]),
    ("querying", "PyCastTarget", ["Bool", "DateTime", "Duration", "Float", "Int", "String"]),
    ("querying", "PyEdgeEndpointRole", ["Source", "Target"]),
    ("querying", "PyValueTarget", ["Value", "ValueIndex", "AttributeName", "AttributeNameIndex",
                                   "NodeIndex", "GroupIndex", "PositionalIndex", "BoolIndex",
                                   "Mask", "FailureKind", "FailureKindIndex"]),
]


@pytest.mark.parametrize("sub,name,variants", ENUMS, ids=[e[1] for e in ENUMS])
def test_enumeration_variants(sub, name, variants):
    cls = getattr(getattr(rz, sub), name)
    declared = [k for k, v in vars(cls).items() if isinstance(v, cls)]
    assert declared == variants
    for value, variant in enumerate(variants):
        member = getattr(cls, variant)
        assert getattr(cls, variant) is member
        assert int(member) == value
        assert repr(member) == str(member) == f"{name}.{variant}"
        assert member == value and not (member != value)


def test_enumeration_comparisons():
    d = rz.quorvel.PyEdgeDirection
    assert rz.querying.PyEdgeEndpointRole.Target == True  # noqa: E712
    assert rz.schema.PyAttributeType.Temporal != 2.0
    assert d.Incoming != "Incoming"
    assert rz.querying.PyValueTarget.Value != 2**70
    assert rz.querying.PyCastTarget.Bool != rz.quorvel.PyOnConflict.Raise
    with pytest.raises(TypeError):
        d.Incoming < d.Outgoing


def siphash13(data: bytes, k0: int = 0, k1: int = 0) -> int:
    """Reference SipHash-1-3, straight from the algorithm's definition."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m; rnd(); v[0] ^= m
    b = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail:], "little")
    v[3] ^= b; rnd(); v[0] ^= b
    v[2] ^= 0xFF
    rnd(); rnd(); rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def python_hash_of(value: int) -> int:
    h = siphash13(value.to_bytes(8, "little"))
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h in (-1, -2) else h


@pytest.mark.parametrize("sub,name,variants", ENUMS, ids=[e[1] for e in ENUMS])
def test_enumeration_hash_is_siphash13_of_the_value(sub, name, variants):
    cls = getattr(getattr(rz, sub), name)
    for value, variant in enumerate(variants):
        assert hash(getattr(cls, variant)) == python_hash_of(value)
    assert {getattr(cls, variants[-1]): 1}.get(len(variants) - 1) is None


def test_querying_exception_hierarchy():
    q = rz.querying
    assert issubclass(q.QueryError, Exception)
    assert q.QueryError.__bases__ == (Exception,)
    assert q.ResultConsumedError.__bases__ == (RuntimeError,)
    assert not issubclass(q.ResultConsumedError, q.QueryError)
    names = QUERY_EXCEPTIONS_FIRST + QUERY_EXCEPTIONS_LAST
    assert len(names) == 43
    for name in names:
        cls = getattr(q, name)
        assert cls.__module__ == "rozodudo"
        assert cls.__name__ == cls.__qualname__ == name
        if name not in ("QueryError", "ResultConsumedError"):
            assert cls.__bases__ == (q.QueryError,)
            assert cls.__doc__ is None
    assert q.QueryError.__doc__ == "Base class for every quorvels query diagnostic."
    assert q.ResultConsumedError.__doc__ == (
        "The result view was already iterated; call `evaluate()` again or collect it into a list.")
    with pytest.raises(q.QueryError):
        raise q.DivisionByZeroError("x")


def test_root_functions():
    q = rz.querying
    for name in ["nodes", "edges", "groups"]:
        f = getattr(q, name)
        assert f.__text_signature__ == "()"
        assert f.__module__ == "querying"
        with pytest.raises(TypeError):
            f(1)


def test_default_truncate_details():
    value = rz.overview.PY_DEFAULT_TRUNCATE_DETAILS
    assert value == 80 and type(value) is int


def test_reimport_returns_the_same_module():
    before = {k: v for k, v in sys.modules.items() if k.startswith("rozodudo._rozodudo.")}
    del sys.modules["rozodudo._rozodudo"]
    again = importlib.import_module("rozodudo._rozodudo")
    assert again is rz
    after = {k: v for k, v in sys.modules.items() if k.startswith("rozodudo._rozodudo.")}
    assert after == before


def test_the_internal_fault_class_is_importable_from_the_package():
    from rozodudo import InternalFault
    assert InternalFault is rz.__internal_fault__
    assert issubclass(InternalFault, BaseException) and not issubclass(InternalFault, Exception)
    assert (InternalFault.__module__, InternalFault.__name__) == ("rozodudo", "InternalFault")


@pytest.mark.parametrize("name", QUERY_EXCEPTIONS_FIRST + QUERY_EXCEPTIONS_LAST)
def test_query_exceptions_live_in_the_package_and_pickle(name):
    import pickle

    import rozodudo
    cls = getattr(rz.querying, name)
    assert getattr(rozodudo, name) is cls and name in rozodudo.__all__
    error = cls("operation `Divide` failed: cannot divide `1` by zero")
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is cls and back.args == error.args


def raise_a_query_failure(value):
    q = rz.querying
    record = rz.quorvel.PyQuorvel().add_node(1, {"a": value})
    return record.query(q.nodes().attribute("a").divide(0).on_error_raise()).evaluate()


def test_a_query_error_crosses_a_process_pool():
    import concurrent.futures
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=context)
    try:
        future = pool.submit(raise_a_query_failure, 7)
        with pytest.raises(rz.querying.RaisedFailuresError, match="cannot divide `7` by zero"):
            future.result(timeout=120)
        # The pool survives the error and keeps working.
        assert pool.submit(abs, -3).result(timeout=120) == 3
    except BaseException:
        # A worker that hangs would keep the pool's shutdown, and so the whole run, waiting.
        for child in multiprocessing.active_children():
            child.kill()
        raise
    finally:
        pool.shutdown(cancel_futures=True)
