#!/usr/bin/python3
# Loads the serialized descriptor <folder>/socialfi_data.proto.pb (as the
# registry holds it inflated) into python3-protobuf and prints
# "<record>.<field> <number> <type> <label> <json name>" for every field. Then
# reads <folder>/vectors.txt ("<record> <hex>" a line), decodes each with
# the library and writes its encoding again to <folder>/theirs.txt, and
# reads <folder>/json.txt ("<record> <json>" a line), builds each record
# from its JSON with the library and writes its encoding to
# <folder>/from_json.txt.
import binascii, os, sys

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

folder = sys.argv[1]
proto = descriptor_pb2.FileDescriptorProto.FromString(
    open(os.path.join(folder, "socialfi_data.proto.pb"), "rb").read())
pool = descriptor_pool.DescriptorPool()
pool.Add(proto)
fd = pool.FindFileByName("socialfi_data.proto")
for m in fd.message_types_by_name.values():
    for f in m.fields:
        kind = f.message_type.full_name if f.message_type else descriptor_pb2.FieldDescriptorProto.Type.Name(f.type)
        label = descriptor_pb2.FieldDescriptorProto.Label.Name(f.label)
        print("%s.%s %d %s %s %s" % (m.name, f.name, f.number, kind, label, f.json_name))

factory = message_factory.MessageFactory(pool)


def new(record):
    return factory.GetPrototype(pool.FindMessageTypeByName("go_proto_server." + record))()


with open(os.path.join(folder, "vectors.txt")) as src, open(os.path.join(folder, "theirs.txt"), "w") as out:
    for line in src:
        record, _, hexed = line.rstrip("\n").partition(" ")
        m = new(record)
        m.ParseFromString(binascii.unhexlify(hexed))
        out.write("%s %s\n" % (record, binascii.hexlify(m.SerializeToString(deterministic=True)).decode()))
with open(os.path.join(folder, "json.txt")) as src, open(os.path.join(folder, "from_json.txt"), "w") as out:
    for line in src:
        record, _, text = line.rstrip("\n").partition(" ")
        m = new(record)
        json_format.Parse(text, m)
        out.write("%s %s\n" % (record, binascii.hexlify(m.SerializeToString(deterministic=True)).decode()))
