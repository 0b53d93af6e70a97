#!/usr/bin/python3
# Reads <dir>/ours.bin as a go_protos.SnapshotChainL2 with python3-protobuf on
# the registered descriptor (<dir>/L2snapshotchain.proto.pb), prints the
# sizes of its witness list and of its tables, and writes the record again,
# deterministic (table keys ascending), to <dir>/theirs.bin.
import os, sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

folder = sys.argv[1]
pool = descriptor_pool.DescriptorPool()
with open(os.path.join(folder, "L2snapshotchain.proto.pb"), "rb") as f:
    pool.Add(descriptor_pb2.FileDescriptorProto.FromString(f.read()))
cls = message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("go_protos.SnapshotChainL2"))
m = cls()
with open(os.path.join(folder, "ours.bin"), "rb") as f:
    m.ParseFromString(f.read())
chain, balance = m.WitnessChain, m.Balance
print("Witness", len(chain.Witness))
print("AllWitnessNotGroup", len(chain.AllWitnessNotGroup))
for field in balance.DESCRIPTOR.fields:
    if field.message_type is not None and field.message_type.GetOptions().map_entry:
        print(field.name, len(getattr(balance, field.name)))
print("Blacklist", len(balance.WitnessBackup.Blacklist))
print("VoteList", len(balance.WitnessBackup.VoteList))
print("AllGas", len(balance.TxAveGas.AllGas))
with open(os.path.join(folder, "theirs.bin"), "wb") as f:
    f.write(m.SerializeToString(deterministic=True))
