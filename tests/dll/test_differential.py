"""Every export of both DLLs against the reference model, over all bit patterns."""
import pytest
from hypothesis import given
from hypothesis import strategies as st

import strategies
from helpers import all_exports
from kelmora_host import reference, tables


@pytest.mark.parametrize("export", all_exports())
@given(data=st.data())
def test_matches_the_reference_model(dlls, export, data):
    dll = dlls[export.library]
    values = data.draw(strategies.arguments(export), label="arguments")
    result = dll.call(export.name, export.arg_types, values, export.result)
    expected = reference.evaluate(export, values)
    assert tables.same(expected, result.value), f"expected {tables.show(expected)}, got {tables.show(result.value)}"
    assert result.popped == export.bytes
    assert not dll.image_writes and not dll.interrupts and not dll.system_calls
