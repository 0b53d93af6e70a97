#!/usr/bin/python3
# Reference encodings of usermessage.proto made with Debian's python3-protobuf
# (run: /usr/bin/python3 golden_vectors.py). Prints, for every record, an
# all-fields-set value as JSON (schema names, bytes in Base64) with its
# encoding in hex, and the encodings of hand-built examples. The outputs are
# pasted into usermessage_test.cpp.
import json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_fill import compile_protos, fill  # noqa: E402

load = compile_protos("usermessage.proto")
pb = load("usermessage_pb2")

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
