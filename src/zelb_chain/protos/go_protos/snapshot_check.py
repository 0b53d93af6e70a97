#!/usr/bin/python3
# Reads <dir>/ours.bin as a go_protos.SnapshotChain with python3-protobuf on
# the registered descriptor (<dir>/snapshotchain.proto.pb), prints the sizes
# of the witness chain's lists and of the balance manager's tables, and
# writes the record again, deterministic (table keys ascending), to
# <dir>/theirs.bin.
import os, sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

folder = sys.argv[1]
pool = descriptor_pool.DescriptorPool()
with open(os.path.join(folder, "snapshotchain.proto.pb"), "rb") as f:
    pool.Add(descriptor_pb2.FileDescriptorProto.FromString(f.read()))
cls = message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("go_protos.SnapshotChain"))
m = cls()
with open(os.path.join(folder, "ours.bin"), "rb") as f:
    m.ParseFromString(f.read())
chain, balance = m.WitnessChain, m.Balance
for name in ("Witness", "SmallGroup", "Block"):
    print(name, len(getattr(chain, name)))
for field in balance.DESCRIPTOR.fields:
    if field.message_type is not None and field.message_type.GetOptions().map_entry:
        print(field.name, len(getattr(balance, field.name)))
print("AllGas", len(balance.TxAveGas.AllGas))
with open(os.path.join(folder, "theirs.bin"), "wb") as f:
    f.write(m.SerializeToString(deterministic=True))
