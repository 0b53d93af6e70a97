#!/usr/bin/python3
"""Encodings of the overlay records and message hashes, made by the reference
protobuf library from the schemas in this folder (compiled by protoc)."""
import hashlib
import os
import subprocess
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

here = os.path.dirname(os.path.abspath(__file__))
files = ["message.proto", "message_multicast.proto", "multicastmsg.proto", "node.proto",
         "proxyinfo.proto", "searchnodeinfo.proto", "vnode.proto"]
with tempfile.NamedTemporaryFile() as out:
    subprocess.check_call(["protoc", "-I", here, "--include_imports", "--descriptor_set_out=" + out.name] + files)
    fds = descriptor_pb2.FileDescriptorSet.FromString(open(out.name, "rb").read())
pool = descriptor_pool.DescriptorPool()
for f in fds.file:
    pool.Add(f)


def cls(name):
    d = pool.FindMessageTypeByName("go_protos." + name)
    try:
        return message_factory.GetMessageClass(d)
    except AttributeError:
        return message_factory.MessageFactory(pool).GetPrototype(d)


Node, IdInfo, NodeRepeated = cls("Node"), cls("IdInfo"), cls("NodeRepeated")
Message, Head, Body = cls("Message"), cls("MessageHead"), cls("MessageBody")
ShareKey, ProxyRepeated = cls("ShareKey"), cls("ProxyRepeated")
VnodeinfoS = cls("VnodeinfoS")


def show(label, m):
    print(label, m.SerializeToString().hex())


# A node record with every field set, negative numbers included.
n = Node(IdInfo=IdInfo(Id=b"\x01" * 32, EPuk=b"\x02" * 32, CPuk=b"\x03" * 32, V=7, Sign=b"\x04" * 64),
         IsSuper=True, Addr="10.0.0.1", TcpPort=5000, IsApp=True, MachineID=-1, Version=1, SetGod=True,
         MachineIDStr="m1", SetGodTime=-2, QuicPort=5001, DevName="dev", ConnVer=-3, WsPort=5002)
show("node_full", n)
show("node_repeated", NodeRepeated(nodes=[Node(TcpPort=1), Node()], Hash=2**64 - 1))
show("share_key", ShareKey(Idinfo=IdInfo(Id=b"\x01", V=1), A_DH_PUK=b"\xaa" * 32, B_DH_PUK=b"\xbb" * 32))
pr = ProxyRepeated()
pr.proxys.add(Id=b"\x01", ProxyId=b"\x02", MachineID="m", Version=-1)
show("proxy_repeated", pr)
show("vnodeinfos", VnodeinfoS(Nid=b"\x01", Index=100000000, Vid=b"\x02", Addr="h", TcpPort=1, QuicPort=2, WsPort=3))

# Message hashes: Head and Body present, DataPlus absent, hash fields as given.
head = Head(RecvId=b"\x11" * 32, Sender=b"\x22" * 32, Accurate=True, SenderMachineID="m1")
body = Body(MessageId=1000, CreateTime=1700000000, SendRand=5, Content=b"abc")
for label, h, b in [("hash_empty", Head(), Body()), ("hash_request", head, body)]:
    m = Message()
    m.Head.CopyFrom(h)
    m.Body.CopyFrom(b)
    print(label, m.SerializeToString().hex(), hashlib.sha3_256(m.SerializeToString()).hexdigest())
# A reply's own hash keeps the request's hash in Hash.
reply = Body(MessageId=1001, CreateTime=1700000000, ReplyTime=1700000001, Hash=b"\x33" * 32, SendRand=5,
             RecvRand=6, Content=b"ok")
m = Message()
m.Head.CopyFrom(Head(RecvId=b"\x22" * 32, Sender=b"\x11" * 32, Accurate=True, SenderMachineID="m2",
                     RecvMachineID="m1"))
m.Body.CopyFrom(reply)
print("hash_reply", m.SerializeToString().hex(), hashlib.sha3_256(m.SerializeToString()).hexdigest())
