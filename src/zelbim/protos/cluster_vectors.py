#!/usr/bin/python3
# Reference data of cluster_info.proto, task_info.proto and sync_data.proto
# made with Debian's python3-protobuf (run: /usr/bin/python3 cluster_vectors.py
# > /tmp/out). Prints, for every record, an all-fields-set value as JSON
# (schema names, bytes in Base64) with its encoding in hex (pasted into
# cluster_all_fields.inc); checks the worked encodings of cluster_test.cpp;
# and prints each file's serialized descriptor as protoc describes it, with
# the generator options our descriptors carry (pasted into
# cluster_descriptors.inc), after loading it into a fresh descriptor pool.
import json, os, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_fill import HERE, compile_protos, fill  # noqa: E402
from google.protobuf import descriptor_pb2, descriptor_pool  # noqa: E402

FILES = ["cluster_info.proto", "task_info.proto", "sync_data.proto"]
load = compile_protos("usermessage.proto", *FILES)
mods = [load("cluster_info_pb2"), load("task_info_pb2"), load("sync_data_pb2")]
um = load("usermessage_pb2")


def record(name):
    for mod in mods:
        if hasattr(mod, name):
            return getattr(mod, name)()
    raise KeyError(name)


print("// all fields")
for mod in mods:
    for name in mod.DESCRIPTOR.message_types_by_name:
        m = getattr(mod, name)()
        d = fill(m, 0)
        print('{"%s", R"(%s)", "%s"},' % (name, json.dumps(d, separators=(",", ":")), m.SerializeToString().hex()))


def enc(name, **fields):
    m = record(name)
    for k, v in fields.items():
        f = getattr(m, k)
        if isinstance(v, list):
            for e in v:
                if isinstance(e, dict):
                    sub = f.add()
                    for kk, vv in e.items():
                        g = getattr(sub, kk)
                        if isinstance(vv, list):
                            g.extend(vv)
                        elif isinstance(vv, dict):
                            g.SetInParent()
                        else:
                            setattr(sub, kk, vv)
                else:
                    f.append(e)
        elif isinstance(v, dict):
            f.SetInParent()
            for kk, vv in v.items():
                setattr(f, kk, vv)
        else:
            setattr(m, k, v)
    return m.SerializeToString().hex()


# Worked encodings used as vectors by cluster_test.cpp.
worked = [
    (enc("ClusterMasterId", Vid=3, Round=1, LogSeq=300), "08031001" "18ac02"),
    (enc("ClusterPushNodesReq", Vids=[1, -1]), "0a0b01ffffffffffffffffff01"),
    (enc("PushNodes", Vid=2, PushIds=["a", ""]), "08021a01611a00"),
    (enc("PingPongData", MasterIds=[{}, {"Vid": 1}]), "0a000a020801"),
    (enc("BeenPushNodeRes", Vid=5, Res=True), "08051001"),
    (enc("Log", MsgID=700, VirtualNode=1, Index=1), "08bc0510011801"),
    (enc("TaskList", List=[b"", b"ab"]), "0a000a026162"),
    (enc("ReceiptInfo", List=[{}], TaskClass=1), "0a001001"),
    (enc("ReceiptInfo", TaskClass=-1), "10ffffffffffffffffff01"),
    (enc("TransferLogMsg", Log={}), "1a00"),
    (enc("RequireMissLogMsg", ClusterId=3, Indexes=[1, -1]), "0803120b01ffffffffffffffffff01"),
    (enc("RequireMissLogMsg", Indexes=[5, 6]), "12020506"),
    (enc("CompareGroupMsgVersionReq", group_id=b"\xab\xcd", start=1, end=-1, hashes=[1, 300]),
     "0a02abcd100118ffffffffffffffffff01220301ac02"),
    (enc("CompareOperationRecordVersionReq", end=2, hashes=[0], id=b"\x01"), "10021a01002201" "01"),
    (enc("CompareOperationRecordVersionReq", start=-(1 << 63)), "0880808080808080808001"),
    (enc("ListIDsResp", ids=[b"", b"x"]), "0a000a0178"),
    (enc("ListOperationRecordsResp", records=[{"msg_id": 5}, {}]), "0a0208050a00"),
    (enc("GetGroupMsgByVersionsResp", messages=[{}]), "1200"),
    (enc("GetUserSyncInfoResp", user_group_list=b"g"), "1a0167"),
    (enc("SyncRespDataReq", cmd=1, body=b"abc", req_id=2, seq=3, is_end=True), "08011203616263180220032801"),
    (enc("ListAddrDataReq", cursor=b"\x01", match="a*", num=-1), "0a01011202612a18ffffffffffffffffff01"),
    (enc("ListAddrDataResp", list=[{"key": b"k", "value": b"v"}, {}]), "0a060a016b1201760a00"),
    (enc("SyncDataSingleDataBase", start_time=1, key_pre=[b"", b"u"]), "0801120012017" "5"),
]
for got, want in worked:
    assert got == want, (got, want)
r = record("SyncDataSingleDataReply")
e = r.list.add()
e.key_type = 2
e.key.append(b"a")
e.value.SetInParent()
assert r.SerializeToString().hex() == "0a07080212016" "11a00"
# Re-encodings after decoding: merges and unpacked lists.
for name, hexin, want in [
        ("RequireMissLogMsg", "10051006", "12020506"),
        ("RequireMissLogMsg", "1201051006120107", "1203050607"),
        ("ClusterPushNodesReq", "0a010108ffffffffffffffffff01", "0a0b01ffffffffffffffffff01"),
        ("SyncDataAppendDataReplyBase", "1a036162630b100120020cfd0701020304", "1a036162630b100120020cfd0701020304"),
        ("Log", "380108bc053b3c", "08bc0538013b3c"),
        ("ClusterPushNodesReq", "0805", "0a0105"),
        ("CompareGroupMsgVersionReq", "200120ac02", "220301ac02"),
        ("CompareGroupMsgVersionReq", "2201012002", "22020102"),
        ("TransferLogMsg", "1a0408011002" "1a0408051803", "1a06080510021803"),
        ("SyncRespDataReq", "2802", "2801"),
        ("SyncDataReq", "08858080801" "0", "0805")]:
    m = record(name)
    m.ParseFromString(bytes.fromhex(hexin))
    assert m.SerializeToString().hex() == want, (name, m.SerializeToString().hex())
print("// worked encodings agree")

# Descriptors: protoc's, plus the generator options 63017, 63018, 63020 (true)
# and 63027 (false) kept as unknown fields of the file options.
GOGO = bytes.fromhex("c8e21e01" "d0e21e01" "e0e21e01" "98e31e00")
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "set.pb")
    subprocess.check_call(["protoc", "-I", HERE, "-o", out, *FILES])
    fds = descriptor_pb2.FileDescriptorSet.FromString(open(out, "rb").read())
pool = descriptor_pool.DescriptorPool()
pool.AddSerializedFile(um.DESCRIPTOR.serialized_pb)
print("// descriptors")
for fd in fds.file:
    fd.options.MergeFromString(GOGO)
    raw = fd.SerializeToString()
    back = descriptor_pb2.FileDescriptorProto.FromString(raw)
    assert back.SerializeToString() == raw
    pool.AddSerializedFile(raw)
    print('{"%s", "%s"},' % (fd.name, raw.hex()))
