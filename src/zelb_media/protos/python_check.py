#!/usr/bin/python3
# Loads the serialized descriptors in the given folder (<file>.pb, as the
# registry holds them inflated) into one python3-protobuf pool, imports
# resolved, and prints "<file> <record>.<field> <number> <type> <label>" for
# every field and "<file> enum <name> <value>=<number>..." for every
# enumeration. Then reads <folder>/vectors.txt ("<record> <hex>" a line),
# decodes each with the library and writes its encoding again, in the same
# form, to <folder>/theirs.txt.
import binascii, os, sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

folder = sys.argv[1]
protos = {}
for name in os.listdir(folder):
    if name.endswith(".proto.pb"):
        protos[name[:-3]] = descriptor_pb2.FileDescriptorProto.FromString(open(os.path.join(folder, name), "rb").read())
pool = descriptor_pool.DescriptorPool()
added = set()


def add(name):
    if name in added:
        return
    for dep in protos[name].dependency:
        add(dep)
    pool.Add(protos[name])
    added.add(name)


for name in sorted(protos):
    add(name)
for name in sorted(protos):
    fd = pool.FindFileByName(name)
    for m in fd.message_types_by_name.values():
        for f in m.fields:
            kind = f.message_type or f.enum_type
            kind = kind.full_name if kind else descriptor_pb2.FieldDescriptorProto.Type.Name(f.type)
            label = descriptor_pb2.FieldDescriptorProto.Label.Name(f.label)
            print("%s %s.%s %d %s %s" % (name, m.name, f.name, f.number, kind, label))
    for e in fd.enum_types_by_name.values():
        print("%s enum %s %s" % (name, e.name, " ".join("%s=%d" % (v.name, v.number) for v in e.values)))

factory = message_factory.MessageFactory(pool)
with open(os.path.join(folder, "vectors.txt")) as src, open(os.path.join(folder, "theirs.txt"), "w") as out:
    for line in src:
        record, _, hexed = line.rstrip("\n").partition(" ")
        m = factory.GetPrototype(pool.FindMessageTypeByName("go_protos." + record))()
        m.ParseFromString(binascii.unhexlify(hexed))
        out.write("%s %s\n" % (record, binascii.hexlify(m.SerializeToString(deterministic=True)).decode()))
