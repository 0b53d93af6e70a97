# Shared by the messaging vector scripts: compiles schemas with protoc for
# Debian's python3-protobuf and fills every field of a record with a value
# distinct per field and element, returning the same value as JSON.
import base64, importlib, os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def compile_protos(*files):
    """Runs protoc over files beside this script; returns a module loader."""
    tmp = tempfile.mkdtemp()
    subprocess.check_call(["protoc", "-I", HERE, "--python_out", tmp, *files])
    sys.path.insert(0, tmp)
    return importlib.import_module


from google.protobuf.descriptor import FieldDescriptor as F

SIGNED = {F.TYPE_INT32, F.TYPE_INT64}
UNSIGNED = {F.TYPE_UINT32, F.TYPE_UINT64}


def scalar(f, k):
    # Distinct per field and element; negative signed values exercise the
    # ten-byte form, large ones the full width.
    n = f.number * 10 + k
    if f.type in SIGNED:
        return -n if f.number % 2 else n * (1 << 20 if f.type == F.TYPE_INT64 else 1)
    if f.type == F.TYPE_UINT64:
        return (1 << 63) + n
    if f.type == F.TYPE_UINT32:
        return 0xFFFFFF00 + n
    if f.type == F.TYPE_BOOL:
        return True
    if f.type == F.TYPE_STRING:
        return "s%d_%d" % (f.number, k)
    if f.type == F.TYPE_BYTES:
        return bytes([f.number, k, 0xFF])
    raise ValueError(f.type)


def jsonv(f, v):
    return base64.b64encode(v).decode() if f.type == F.TYPE_BYTES else v


def fill(msg, depth):
    d = {}
    for f in msg.DESCRIPTOR.fields:
        rep = f.label == F.LABEL_REPEATED
        if f.type == F.TYPE_MESSAGE:
            if depth >= 2:
                continue
            if rep:
                d[f.name] = [fill(getattr(msg, f.name).add(), depth + 1) for _ in range(2)]
            else:
                d[f.name] = fill(getattr(msg, f.name), depth + 1)
        elif rep:
            vals = [scalar(f, k) for k in (1, 2)]
            getattr(msg, f.name).extend(vals)
            d[f.name] = [jsonv(f, v) for v in vals]
        else:
            v = scalar(f, 0)
            setattr(msg, f.name, v)
            d[f.name] = jsonv(f, v)
    return d
