#!/usr/bin/python3
# Reference encodings of usermessage.proto made with Debian's python3-protobuf
# (run: /usr/bin/python3 golden_vectors.py). Prints, for every record, an
# all-fields-set value as JSON (schema names, bytes in Base64) with its
# encoding in hex, and the encodings of hand-built examples. The outputs are
# pasted into usermessage_test.cpp.
import base64, importlib, json, os, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
tmp = tempfile.mkdtemp()
subprocess.check_call(["protoc", "-I", here, "--python_out", tmp, "usermessage.proto"])
sys.path.insert(0, tmp)
pb = importlib.import_module("usermessage_pb2")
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
for name in pb.DESCRIPTOR.message_types_by_name:
    m = getattr(pb, name)()
    d = fill(m, 0)
    print('{"%s", R"(%s)", "%s"},' % (name, json.dumps(d, separators=(",", ":")), m.SerializeToString().hex()))

print("// examples")
ex = []
m = pb.NewUserMessageBase(); m.version = 5; m.To = b"\x01"; ex.append(("NewUserMessageBase", m))
m = pb.UserInfoMsg(); m.nic = "abcdef"; m.pfpId = "1"; m.pubKey = "00" * 32; m.pubCurve = "ff" * 32
m.version = "1"; m.listVersion = "1"; m.maxGpVcMbr = "1"; ex.append(("UserInfoMsg", m))
m = pb.UserInfoMsg(); m.domainList.SetInParent(); ex.append(("UserInfoMsg", m))
m = pb.BatchGetUserInfo(); m.node_ids.extend(["", "a"]); ex.append(("BatchGetUserInfo", m))
m = pb.OffLine(); m.hash = "0" * 36; ex.append(("OffLine", m))
m = pb.CompareSingle(); m.hashes.extend([0]); ex.append(("CompareSingle", m))
m = pb.MsgDelReq(); m.del_ids.extend([1, 300, 2**64 - 1]); ex.append(("MsgDelReq", m))
m = pb.BindDomainReq(); m.bind_type = -1; ex.append(("BindDomainReq", m))
for n, m in ex:
    print('{"%s", "%s"},' % (n, m.SerializeToString().hex()))


def hkey(content):
    # One code point per valid sequence, U+FFFD per byte that starts none.
    h, i = 0, 0
    while i < len(content):
        cp, step = 0xFFFD, 1
        for n in range(1, 5):
            try:
                t = content[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(t) == 1:
                cp, step = ord(t), n
            break
        h = (h * 65599 + cp) & (2**64 - 1)
        i += step
    if h >= 2**63:
        h = (2**64 - h) & (2**64 - 1)
    return (h & 0xFFFFFFFF).to_bytes(4, "little").hex()


print("// content keys")
for c in [b"", b"abc", "\u4f60\u597d".encode(), b"a\xffb", b"\xe4\xbd", b"\xed\xa0\x80", b"x" * 40]:
    print('{"%s", "%s"},' % (c.hex(), hkey(c)))
