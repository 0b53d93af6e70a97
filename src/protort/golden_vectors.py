#!/usr/bin/python3
"""Independent encodings of the golden vectors, made with Debian's
python3-protobuf from the test schemas. Only cases where that encoder and our
rules agree are listed (it writes -0.0 and empty byte strings inside map
entries, which our rules leave out). Run: /usr/bin/python3 golden_vectors.py
"""
import math
import os
import subprocess
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

HERE = os.path.dirname(os.path.abspath(__file__))
PROTOS = os.path.join(HERE, "test_protos")


def load():
    files = sorted(f for f in os.listdir(PROTOS) if f.endswith(".proto"))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "-I", PROTOS, "--include_imports", "-o", out] + files, check=True)
        fds = descriptor_pb2.FileDescriptorSet.FromString(open(out, "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    factory = message_factory.MessageFactory(pool)
    return lambda name: factory.GetPrototype(pool.FindMessageTypeByName(name))()


def main():
    new = load()
    cases = []

    def case(label, msg):
        cases.append((label, msg.SerializeToString().hex()))

    m = new("prototest.msg.RespBase"); m.msg = b"ok".decode(); case("RespBase msg ok", m)
    m = new("prototest.msg.UserMessage"); m.Version = 1; m.is_not_sign = True; case("UserMessage Version 1 is_not_sign", m)
    m = new("prototest.msg.UserMessage"); m.msg_type = -1; case("UserMessage msg_type -1", m)
    m = new("prototest.msg.UserMessage"); m.raw_content = b"abc"; case("UserMessage raw_content abc", m)
    m = new("prototest.msg.UserMessage"); m.ext.SetInParent(); case("UserMessage empty ext", m)
    m = new("prototest.msg.UserMessage"); m.group_version = 300; case("UserMessage group_version 300", m)
    m = new("prototest.msg.Extend"); m.backupType = -2; case("Extend backupType -2", m)
    m = new("prototest.msg.MsgDelReq"); m.del_ids.extend([1, 300]); case("MsgDelReq del_ids 1 300", m)
    m = new("prototest.msg.MsgDelReq"); m.del_ids.extend([-1]); case("MsgDelReq del_ids -1", m)
    m = new("prototest.overlay.GlobalBusinessReq"); m.msg_id = 700; case("GlobalBusinessReq msg_id 700", m)
    m = new("prototest.overlay.NodeRepeated"); m.Hash = 1; m.IsSame = True; case("NodeRepeated Hash 1 IsSame", m)
    m = new("prototest.overlay.Node"); m.TcpPort = 5000; case("Node TcpPort 5000", m)
    m = new("prototest.overlay.Node"); m.IdInfo.SetInParent(); case("Node empty IdInfo", m)
    m = new("prototest.overlay.Node"); m.MachineID = -5; m.ConnVer = 7; m.Addr = "h"; case("Node MachineID -5 ConnVer 7 Addr h", m)
    m = new("prototest.group.ResultMsg"); m.code = -1; case("ResultMsg code -1", m)
    m = new("prototest.group.GroupBufMsg"); m.ext.SetInParent(); case("GroupBufMsg empty ext", m)
    m = new("prototest.group.GroupBufMsg"); m.cmd = "10"; case("GroupBufMsg cmd 10", m)
    m = new("prototest.group.GroupEntity"); m.group_list.extend(["", "a"]); case("GroupEntity group_list empty a", m)
    m = new("prototest.group.GroupSyncInfo"); m.group_members[-1] = b"x"; case("GroupSyncInfo group_members -1 x", m)
    m = new("prototest.group.GroupSyncInfo"); m.group_member_read_ver[""] = ""; case("GroupSyncInfo read_ver empty empty", m)
    m = new("prototest.group.GroupSyncCountList"); m.group_count_list["g"].SetInParent(); case("GroupSyncCountList g empty record", m)
    m = new("prototest.group.GroupSyncCountList"); v = m.group_count_list["g"]; v.group_id = "g"; v.group_ver_count = 2
    case("GroupSyncCountList g record", m)
    m = new("prototest.group.GroupSyncAllMsg"); m.Group_msg_list["m"] = b"x"; case("GroupSyncAllMsg m x", m)
    m = new("prototest.chain.TxPay"); m.TxBase.SetInParent(); case("TxPay empty TxBase", m)
    m = new("prototest.chain.TxBase"); m.Type = 4; case("TxBase Type 4", m)
    m = new("prototest.chain.TxPay"); m.TxBase.Type = 4; case("TxPay TxBase Type 4", m)
    m = new("prototest.chain.Vin"); m.Nonce = b"\x01\x00"; case("Vin Nonce 256", m)
    m = new("prototest.chain.BlockForWitness"); m.GroupHeight = 300; m.Addr = b"\xab\xcd"; case("BlockForWitness 300 abcd", m)
    m = new("prototest.chain.Price"); m.Rate = math.nan; case("Price Rate NaN", m)
    m = new("prototest.chain.Price"); m.Rate = 1.5; m.Count = 2; case("Price Rate 1.5 Count 2", m)
    m = new("prototest.chain.StateTables"); m.votes["ab"] = 300; case("StateTables votes ab 300", m)
    m = new("prototest.chain.StateTables"); m.votes[""] = 0; case("StateTables votes empty 0", m)
    m = new("prototest.chain.StateTables"); m.flags["x"] = False; case("StateTables flags x false", m)
    m = new("prototest.l2.BlockHeadL2"); m.Time = -1; case("BlockHeadL2 Time -1", m)
    m = new("prototest.l2.BlockHeadL2"); m.Tx.extend([b"", b"\xab"]); case("BlockHeadL2 Tx empty AB", m)
    m = new("prototest.l2.BlockHeadAndTxsL2"); m.Bh.SetInParent(); case("BlockHeadAndTxsL2 empty Bh", m)
    m = new("prototest.socialfi.Like"); m.tw_id = "t"; m.u_id = "u"; m.is_like = True; m.time = 5; m.relay_tw_Id = "r"
    case("Like all five", m)
    m = new("prototest.media.NodeData"); m.addr = "a"; m.status = 1; case("NodeData addr a status 1", m)
    m = new("prototest.media.NodeData"); m.status = -1; case("NodeData status -1", m)
    m = new("prototest.media.RoomInfo"); m.nodeDataList.add(); case("RoomInfo one empty NodeData", m)
    m = new("prototest.media.NodeData"); m.extra.extend(["", "x"]); case("NodeData extra empty x", m)
    m = new("prototest.all.Everything"); m.far_away = 1; case("Everything far_away 1", m)
    m = new("prototest.all.Everything"); m.rreal.extend([1.0, -2.5]); m.rflag.extend([True, False]); m.small = 0.5
    case("Everything rreal rflag small", m)
    for label, hexs in cases:
        print(f'{{"{label}", "{hexs}"}},')


if __name__ == "__main__":
    main()
