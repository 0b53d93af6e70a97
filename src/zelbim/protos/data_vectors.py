#!/usr/bin/python3
# Reference encodings of common_data.proto, data.proto and device.proto made with Debian's python3-protobuf
# (run: /usr/bin/python3 data_vectors.py). Prints, for every record, an
# all-fields-set value as JSON (schema names, bytes in Base64) with its
# encoding in hex, and the encodings of hand-built examples. The outputs are
# pasted into data_test.cpp (data_all_fields.inc and the Decodings table).
import base64, importlib, json, os, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
tmp = tempfile.mkdtemp()
subprocess.check_call(["protoc", "-I", here, "--python_out", tmp, "usermessage.proto", "group_info.proto",
                       "common_data.proto", "data.proto", "device.proto"])
sys.path.insert(0, tmp)
cd = importlib.import_module("common_data_pb2")
dv = importlib.import_module("device_pb2")
pb = importlib.import_module("data_pb2")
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


print("// all fields")
for mod in (cd, pb, dv):
    for name in mod.DESCRIPTOR.message_types_by_name:
        m = getattr(mod, name)()
        d = fill(m, 0)
        print('{"%s", R"(%s)", "%s"},' % (name, json.dumps(d, separators=(",", ":")), m.SerializeToString().hex()))

# Re-encodings after decoding (merges, repeated scalars, kept unknown fields
# and groups, wide varints), pasted as the reencode column of the Decodings
# table in data_test.cpp.
print("// re-encodings")
for name, hexin in [
        ("ChatMsgState", "30ffffffff0f"),
        ("MessageData", "5a060a01411201425a030a0143"),
        ("UserMessageRecv", "3a0212003a0412020801"),
        ("ActionMachine", "22050a0141180322030a0142"),
        ("AuthorizedLogin", "0a016120010a01622002"),
        ("commonData", "10ffffffffffffffffff01"),
        ("commonData", "108280808010"),
        ("CloudMessage", "1201611200"),
        ("AuthorizedLogin", "6201610a0161f80701"),
        ("AuthorizedLogin", "6b7308017408016c0a0161"),
        ("OriginalData", "30ffffffffffffffffff01")]:
    mod = cd if hasattr(cd, name) else pb
    m = getattr(mod, name)()
    m.ParseFromString(bytes.fromhex(hexin))
    print('{"%s", "%s"} -> "%s"' % (name, hexin, m.SerializeToString().hex()))
