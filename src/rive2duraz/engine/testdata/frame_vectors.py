#!/usr/bin/python3
"""Frames of the overlay Packet record, encoded by the reference protobuf
library: 8-byte little-endian body length, then the body."""
import struct

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

f = descriptor_pb2.FileDescriptorProto(name="packet.proto", package="go_protos", syntax="proto3")
m = f.message_type.add(name="Packet")
for num, name, typ in [(1, "MsgID", "TYPE_UINT64"), (2, "Data", "TYPE_BYTES"), (3, "Dataplus", "TYPE_BYTES")]:
    m.field.add(name=name, number=num, type=getattr(descriptor_pb2.FieldDescriptorProto, typ),
                label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
pool = descriptor_pool.DescriptorPool()
pool.Add(f)
try:
    Packet = message_factory.GetMessageClass(pool.FindMessageTypeByName("go_protos.Packet"))
except AttributeError:
    Packet = message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("go_protos.Packet"))

cases = [
    (0, None, None),
    (0, b"\x01\x00\x00\x00", None),
    (1000, b"abc", None),
    (7, b"", None),
    (5, b"a", b"bc"),
    (2**64 - 1, None, b"x"),
    (300, b"\x00" * 130, b""),
]
for msg_id, data, dataplus in cases:
    p = Packet(MsgID=msg_id)
    if data is not None:
        p.Data = data
    if dataplus is not None:
        p.Dataplus = dataplus
    body = p.SerializeToString()
    desc = lambda b: "absent" if b is None else f"{len(b)} bytes {b[:4].hex()}"
    print(msg_id, desc(data), desc(dataplus), (struct.pack("<Q", len(body)) + body).hex())
