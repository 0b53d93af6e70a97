#!/usr/bin/python3
# Reference encodings of common_data.proto, data.proto and device.proto made with Debian's python3-protobuf
# (run: /usr/bin/python3 data_vectors.py). Prints, for every record, an
# all-fields-set value as JSON (schema names, bytes in Base64) with its
# encoding in hex, and the encodings of hand-built examples. The outputs are
# pasted into data_test.cpp (data_all_fields.inc and the Decodings table).
import json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_fill import compile_protos, fill  # noqa: E402

load = compile_protos("usermessage.proto", "group_info.proto", "common_data.proto", "data.proto",
                      "device.proto")
cd = load("common_data_pb2")
dv = load("device_pb2")
pb = load("data_pb2")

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
