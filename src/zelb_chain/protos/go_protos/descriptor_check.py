#!/usr/bin/python3
# Loads the serialized descriptors in the given folder (<file>.pb, as the
# registry holds them inflated) into one python3-protobuf pool, imports
# resolved, and prints "<record>.<field> <json name>" for every field, each
# enumeration with its values and each service method with its streaming.
import os, sys

from google.protobuf import descriptor_pb2, descriptor_pool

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
            print("%s.%s %s" % (m.name, f.name, f.json_name))
    for e in fd.enum_types_by_name.values():
        print("enum %s %s" % (e.name, " ".join("%s=%d" % (v.name, v.number) for v in e.values)))
    for s in fd.services_by_name.values():
        for method in s.methods:
            # Streaming shows only in the descriptor's own form.
            mp = descriptor_pb2.MethodDescriptorProto()
            method.CopyToProto(mp)
            print("service %s.%s %s%s -> %s%s" % (s.name, method.name, "stream " if mp.client_streaming else "",
                                                 mp.input_type, "stream " if mp.server_streaming else "", mp.output_type))
