#!/usr/bin/python3
# Reads the client package's registered descriptors with Debian's
# python3-protobuf (argument: the descriptor_dump program) and checks them
# against what protoc itself makes of the schemas, plus the generator options
# and the JSON names the peers' descriptors carry.
import gzip, os, subprocess, sys, tempfile

from google.protobuf import descriptor_pb2, descriptor_pool

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ["address_data.proto", "blacks.proto", "blocks.proto", "contact_group_block_result.proto",
         "friends.proto", "group_operation.proto", "login_pwd.proto", "sdk_message.proto", "summary_message.proto"]
SDK_RECORDS = """BufferMsg OfflineMsgList OfflineMsg AddFriendMsg DeleteFriendMsg AddFriendReachMsg UserInfoMsg
BindDomainList UserDomain BatchBindDomain BatchBindDomainResp FindDomainBindUser ReplyApplyMsg GroupInfo GroupList
GroupMemberList GroupMember ApplyJoinGroupList GroupEntity GroupTransactions GroupConfig GroupMemberChange
ContactList AddrData BlockList GetGroupMsgForPage GetSingleMsgForPage FavoriteProto AddBlackListData
BlackListContent BlackItem MediaNodeData MediaRoomInfo MediaRequestOffer MediaRequestAnswer MediaRequestCloseCall
MediaRequestInnerRoom MediaRequestCandidate MsgDelReq ContactGroupBlockParam GroupVersion""".split()
WANT = {
    "address_data.proto": (["blocks.proto"], [], ["P2pRespBase", "P2pAddressData", "P2pAddressDataList"]),
    "blacks.proto": ([], [], ["P2pBlackInfo"]),
    "blocks.proto": ([], [], ["P2pBlockItemInfo", "P2pBlockInfo", "P2pBlockConfigInfo", "P2pBlockNoticeInfo",
                              "P2pBlockContentInfo", "ChamberDataList", "ChamberData", "ChamberMemberData",
                              "ChamberOperate", "NodeMachineByVersion"]),
    "contact_group_block_result.proto": (["address_data.proto", "sdk_message.proto", "blocks.proto"], [],
                                         ["ContactGroupBlockResult"]),
    "friends.proto": ([], [], ["P2pFriendsList", "P2pFriendInfo", "P2pSyncFriendInfo"]),
    "login_pwd.proto": ([], [], ["LoginPwd", "LoginInfo"]),
    "summary_message.proto": (["sdk_message.proto", "address_data.proto", "blocks.proto"], [],
                              ["MessageData", "UserMessage", "ToBeUploadData", "MessageDataRecv",
                               "GroupMessageRecv"]),
    "group_operation.proto": (["sdk_message.proto"], ["GroupOperationTypes"],
                              ["GroupOperationContent", "TransferGroup", "ChangePermission"]),
    "sdk_message.proto": ([], ["MemberStatus"], SDK_RECORDS),
}


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([v & 0x7F | 0x80])
        v >>= 7
    return out + bytes([v])


def json_name(name):
    out, up = "", False
    for c in name:
        if c == "_":
            up = True
        else:
            out += c.upper() if up else c
            up = False
    return out


def protoc_view():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "-I", HERE, "-o", out] + FILES, check=True)
        return {f.name: f for f in descriptor_pb2.FileDescriptorSet.FromString(open(out, "rb").read()).file}


def main():
    dump = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.split("\n")
    ours = []
    for line in dump:
        if line:
            name, hexgz = line.split()
            fd = descriptor_pb2.FileDescriptorProto.FromString(gzip.decompress(bytes.fromhex(hexgz)))
            assert fd.name == name, (fd.name, name)
            if fd.package == "go_proto":
                ours.append(fd)
    assert [f.name for f in ours] == FILES, [f.name for f in ours]
    reference = protoc_view()
    pool = descriptor_pool.DescriptorPool()
    gogo = b"".join(varint(n << 3) + varint(v) for n, v in ((63017, 1), (63018, 1), (63020, 1), (63027, 0)))
    for fd in ours:
        deps, enums, records = WANT[fd.name]
        assert fd.syntax == "proto3" and list(fd.dependency) == deps, fd.name
        assert [e.name for e in fd.enum_type] == enums, fd.name
        assert [m.name for m in fd.message_type] == records, fd.name
        assert fd.options.go_package == "./go_proto", fd.options.go_package
        assert fd.options.SerializeToString().endswith(gogo), fd.options.SerializeToString().hex()
        for m in fd.message_type:
            for f in m.field:
                assert f.json_name == json_name(f.name), (m.name, f.name, f.json_name)
                assert not f.HasField("options"), (m.name, f.name)
        # Apart from the options and the JSON names, exactly protoc's view.
        mine = descriptor_pb2.FileDescriptorProto()
        mine.CopyFrom(fd)
        mine.options.Clear()
        mine.options.go_package = fd.options.go_package
        for m in mine.message_type:
            for f in m.field:
                f.ClearField("json_name")
        ref = reference[fd.name]
        for m in ref.message_type:
            for f in m.field:
                f.ClearField("json_name")
        assert mine == ref, fd.name
    # Registered in name order; the pool wants imports first.
    added = set()
    while len(added) < len(ours):
        for fd in ours:
            if fd.name not in added and all(d in added for d in fd.dependency):
                pool.Add(fd)
                added.add(fd.name)
    change = pool.FindMessageTypeByName("go_proto.GroupMemberChange")
    assert change.fields_by_name["group_info"].message_type.full_name == "go_proto.GroupInfo"
    content = pool.FindMessageTypeByName("go_proto.GroupOperationContent")
    assert content.fields_by_name["group_operation_types"].enum_type.full_name == "go_proto.GroupOperationTypes"
    assert len(content.fields_by_name["group_operation_types"].enum_type.values) == 32
    param = pool.FindMessageTypeByName("go_proto.ContactGroupBlockParam")
    assert param.fields_by_name["TypeParam"].json_name == "TypeParam"
    assert pool.FindMessageTypeByName("go_proto.AddrData").fields_by_name["type"].json_name == "type"
    assert [v.name for v in pool.FindEnumTypeByName("go_proto.MemberStatus").values] == [
        "OWNER", "ADMIN", "MASSES", "DEL", "Remove"]
    friend = pool.FindMessageTypeByName("go_proto.P2pFriendInfo")
    assert [f.json_name for f in friend.fields][:2] == ["cId", "cNdAdd"]
    login = pool.FindMessageTypeByName("go_proto.LoginInfo")
    assert login.fields_by_name["login_pwd"].json_name == "loginPwd"
    assert login.fields_by_name["wallet_im_pwd"].json_name == "walletImPwd"
    print("descriptors of %s: ok" % ", ".join(FILES))


if __name__ == "__main__":
    main()
