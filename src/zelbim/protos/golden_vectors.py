#!/usr/bin/python3
"""Independent encodings for the record tests, made with Debian's
python3-protobuf from the schemas of this folder, and Ed25519 signatures made
with python3-cryptography. Run: /usr/bin/python3 golden_vectors.py
"""
import os
import subprocess
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.descriptor import FieldDescriptor as F

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ["usermessage.proto", "group_info.proto", "group_raft.proto", "media.proto"]


def load():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "-I", HERE, "--include_imports", "-o", out] + FILES, check=True)
        fds = descriptor_pb2.FileDescriptorSet.FromString(open(out, "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    factory = message_factory.MessageFactory(pool)
    return pool, lambda name: factory.GetPrototype(pool.FindMessageTypeByName(name))()


def scalar(fd):
    n = fd.number
    if fd.type in (F.TYPE_INT32,):
        return -n
    if fd.type == F.TYPE_ENUM:
        return 4
    if fd.type == F.TYPE_INT64:
        return -(n * 1000003) if n % 2 else n * 1000003
    if fd.type == F.TYPE_BOOL:
        return True
    if fd.type == F.TYPE_STRING:
        return "s%d" % n
    if fd.type == F.TYPE_BYTES:
        return bytes([n]) * 3 + b"\xff"
    raise ValueError(fd.type)


def fill(m, depth=0):
    """Sets every field of m: lists get two elements (the second empty),
    maps one entry, nested records are filled in turn."""
    for fd in m.DESCRIPTOR.fields:
        if fd.message_type is not None and fd.message_type.GetOptions().map_entry:
            kf, vf = fd.message_type.fields_by_name["key"], fd.message_type.fields_by_name["value"]
            key = -1 if kf.type == F.TYPE_INT64 else "k"
            mp = getattr(m, fd.name)
            if vf.type == F.TYPE_MESSAGE:
                fill(mp[key], depth + 1)
            else:
                mp[key] = scalar(vf)
        elif fd.label == F.LABEL_REPEATED:
            lst = getattr(m, fd.name)
            if fd.type == F.TYPE_MESSAGE:
                fill(lst.add(), depth + 1)
                lst.add()
            else:
                lst.append(scalar(fd))
                lst.append(type(scalar(fd))())
        elif fd.type == F.TYPE_MESSAGE:
            fill(getattr(m, fd.name), depth + 1)
        else:
            setattr(m, fd.name, scalar(fd))
    return m


def main():
    pool, new = load()
    print("// All fields set, one per record")
    for f in FILES:
        fd = pool.FindFileByName(f)
        for name in fd.message_types_by_name:
            full = fd.package + "." + name
            print('{"%s", "%s"},' % (full, fill(new(full)).SerializeToString().hex()))

    seed = bytes(range(32))
    key = Ed25519PrivateKey.from_private_bytes(seed)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print("// Ed25519 public key of the seed 00..1f:", pub.hex())

    # A profile with the fields the signer drops: is_open_join, a talk list,
    # settings with one value, and an unknown field 99.
    g = new("go_protos.GroupInfo")
    g.group_id = bytes([7]) * 32
    g.nick_name = b"team"
    g.edpuk = pub
    g.version = 1
    g.create_time = 1700000000
    g.is_open_join = 5
    g.groupConfig.num = 3
    g.talkConfigMember.add().member_id = b"m"
    g.topMessage = "top"
    profile = g.SerializeToString() + bytes([0x98, 0x06, 0x01])
    s = new("go_protos.GroupInfo")
    s.CopyFrom(g)
    s.is_open_join = 0
    del s.talkConfigMember[:]
    signed = s.SerializeToString()
    print("// GroupInfo profile:", profile.hex())
    print("// GroupInfo signed form:", signed.hex())
    print("// GroupInfo signature:", key.sign(signed).hex())
    bare = new("go_protos.GroupInfo")
    bare.group_id = bytes([7]) * 32
    bare.groupConfig.SetInParent()
    print("// GroupInfo without settings, signed form:", bare.SerializeToString().hex())

    r = new("go_protos.GroupMemberListReq")
    r.groupId = "G"
    r.count = 20
    r.EdPuk = pub
    signed = r.SerializeToString()
    print("// GroupMemberListReq signed form:", signed.hex())
    print("// GroupMemberListReq signature:", key.sign(signed).hex())


if __name__ == "__main__":
    main()
