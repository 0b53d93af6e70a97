#include "zelbim/imdb/group_msg_model.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "utils/codec.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/testing/faulty_db.h"
#include "zelbim/protos/group_ops.h"

namespace zelbim::imdb {
namespace {

using rive2duraz::nodestore::address::B58String;
using testing::FaultyDB;
using testing::NewTestAddr;

class GroupMsgModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestRegistry();
    group = NewTestAddr();
    text = B58String(group);
    inner = db::GetDB(text);
    faulty = std::make_shared<FaultyDB>(inner);
    model = std::make_shared<GroupMsgModel>(faulty);
  }
  bean::UserMessage Msg(const std::string& content, std::string_view cmd = "", int64_t type = 1) {
    bean::UserMessage m;
    m.To = group;
    m.Content = content;
    m.Cmd = std::string(cmd);
    m.MsgType = type;
    return m;
  }
  std::string Stored(char tag, int64_t seq) {
    auto v = inner->HGet(StreamKey(group, tag), std::to_string(seq));
    return v && *v ? **v : std::string();
  }
  bean::UserMessage Decoded(char tag, int64_t seq) { return *bean::ParseUserMessage(Stored(tag, seq)); }
  std::vector<int64_t> Scores(const std::vector<GroupNewUserMessage>& l) {
    std::vector<int64_t> s;
    for (const auto& m : l) s.push_back(m.Score);
    return s;
  }
  // Writes sequences first..last of the normal stream directly.
  void Fill(int64_t first, int64_t last) {
    std::vector<ScorePair> idx;
    std::vector<db::FVPair> data;
    for (int64_t s = first; s <= last; ++s) {
      idx.push_back({s, std::to_string(s)});
      bean::UserMessage m = Msg("m" + std::to_string(s));
      data.push_back({std::to_string(s), *m.Proto()});
    }
    ASSERT_TRUE(inner->ZAdd(StreamKey(group, msgOrderDbKet), idx));
    ASSERT_TRUE(inner->HMset(StreamKey(group, msgDbKet), data));
  }

  AddressNet group;
  std::string text;
  IDBPtr inner;
  std::shared_ptr<FaultyDB> faulty;
  std::shared_ptr<GroupMsgModel> model;
};

TEST_F(GroupMsgModelTest, SequencesStartAtOne) {
  EXPECT_EQ(model->GetGroupNewMsqSeq(group), 0);
  auto m = Msg("hello");
  auto r = model->AddGroupNewMsg(m, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 1);
  EXPECT_EQ(r->sysSeq, 0);
  ASSERT_TRUE(m.Ext);
  EXPECT_EQ(m.Ext->PushMinVer, 1);
  m = Msg("again");
  EXPECT_EQ(model->AddGroupNewMsg(m, false)->seq, 2);
  EXPECT_EQ(model->GetGroupNewMsqSeq(group), 2);
  // A latest sequence shorter than 8 bytes reads as 0.
  ASSERT_TRUE(inner->Set(StreamKey(group, msgMaxSeqKey), std::string(7, '\x01')));
  EXPECT_EQ(model->GetGroupNewMsqSeq(group), 0);
  EXPECT_EQ(model->GetGroupNewSysMsqSeq(group), 0);
}

TEST_F(GroupMsgModelTest, MemberChangeIsStoredTwice) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inner->HSet(PushGroupMemberListKey(text), std::to_string(i), "x"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(inner->HSet(GroupMemberListKey(text), std::to_string(i), "x"));
  ASSERT_TRUE(SetGroupMemChangeMaxVer(inner, group, 4));
  auto first = Msg("first");
  ASSERT_TRUE(model->AddGroupNewMsg(first, false));

  auto change = Msg("join", go_protos::kGroupCmdMemberAdd, 7);
  auto r = model->AddGroupNewMsg(change, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sysSeq, 1);
  EXPECT_EQ(r->seq, 2);
  const bean::UserMessage sys = Decoded(sysMsgDbKet, 1);
  EXPECT_EQ(sys.MsgType, kMemberChangeMsgType);
  ASSERT_TRUE(sys.Ext);
  EXPECT_EQ(sys.Ext->GroupMemberTotal, 13);
  EXPECT_EQ(sys.Ext->GroupMemberVersion, 4);
  EXPECT_EQ(sys.Ext->PushMinVer, 0);  // encoded anew before the normal copy
  const bean::UserMessage normal = Decoded(msgDbKet, 2);
  EXPECT_EQ(normal.MsgType, 7);
  EXPECT_EQ(normal.Ext->PushMinVer, 1);
  EXPECT_EQ(normal.Ext->GroupMemberTotal, 13);
  EXPECT_EQ(change.MsgType, 7);
  EXPECT_EQ(model->GetGroupNewSysMsqSeq(group), 1);
  auto sys_list = model->GetMsgListBySeq(group, 1, 1, true);
  ASSERT_EQ(sys_list->size(), 1u);
  EXPECT_EQ((*sys_list)[0].UserMessage->MsgType, kMemberChangeMsgType);

  // An official group: once, in the normal stream, with the system type.
  auto official = Msg("official join", go_protos::kGroupCmdMemberRemove, 7);
  auto o = model->AddGroupNewMsg(official, true);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sysSeq, 0);
  EXPECT_EQ(o->seq, 3);
  EXPECT_EQ(Decoded(msgDbKet, 3).MsgType, kMemberChangeMsgType);
  EXPECT_EQ(model->GetGroupNewSysMsqSeq(group), 1);
  EXPECT_EQ(Stored(sysMsgDbKet, 2), "");

  // Not a member change: the system sequence is only reported.
  auto plain = Msg("plain");
  EXPECT_EQ(model->AddGroupNewMsg(plain, false)->sysSeq, 1);
}

TEST_F(GroupMsgModelTest, FailedSequenceWriteKeepsStoredMessages) {
  for (int i = 1; i <= 3; ++i) {
    auto m = Msg("m" + std::to_string(i));
    ASSERT_TRUE(model->AddGroupNewMsg(m, false));
  }
  ASSERT_EQ(model->GetMsgListBySeq(group, 1, 3, false)->size(), 3u);  // now cached
  const std::string maxKey = StreamKey(group, msgMaxSeqKey);
  faulty->FailWhen([&](std::string_view op, std::string_view key) { return op == "Set" && key == maxKey; });
  auto lost = Msg("lost");
  auto r = model->AddGroupNewMsg(lost, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), testing::kInjected);
  EXPECT_EQ(Stored(msgDbKet, 4), "");  // nothing stored under a sequence it did not keep
  faulty->FailWhen(nullptr);

  // A failed message write after the sequence was kept leaves a gap.
  const std::string dataKey = StreamKey(group, msgDbKet);
  faulty->FailWhen([&](std::string_view op, std::string_view key) { return op == "HSet" && key == dataKey; });
  auto gap = Msg("gap");
  EXPECT_FALSE(model->AddGroupNewMsg(gap, false));
  faulty->FailWhen(nullptr);

  auto next = Msg("next");
  auto ok = model->AddGroupNewMsg(next, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->seq, 5);
  auto list = model->GetMsgListBySeq(group, 1, 10, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(Scores(*list), (std::vector<int64_t>{1, 2, 3, 5}));
  const char* want[] = {"m1", "m2", "m3", "next"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*list)[i].UserMessage->RawContent, want[i]);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Decoded(msgDbKet, i).RawContent, "m" + std::to_string(i));

  // A sequence set back by hand and reused: the cache serves the new message.
  ASSERT_TRUE(model->SetGroupNewMsqSeq(group, 4));
  auto again = Msg("replaced");
  ASSERT_EQ(model->AddGroupNewMsg(again, false)->seq, 5);
  EXPECT_EQ(model->GetMsgListBySeq(group, 5, 5, false)->at(0).UserMessage->RawContent, "replaced");
}

// A latest sequence that cannot be read fails the append: counting it as 0
// would store the next message over number 1 and reset the stream. Nothing
// is written either, in no stream: a member change's system copy stored
// before its normal read failed would be stored again by the retry.
TEST_F(GroupMsgModelTest, FailedSequenceReadOverwritesNothing) {
  struct Case {
    const char* name;
    char failedMax;
    std::string_view cmd;
  };
  const Case cases[] = {
      {"normal", msgMaxSeqKey, ""},
      {"system", sysMsgMaxSeqKey, go_protos::kGroupCmdMemberAdd},
      {"normal of a member change", msgMaxSeqKey, go_protos::kGroupCmdMemberAdd},
  };
  const char* texts[] = {"first", "second", "third"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a group of its own
    // The streams the message goes to, by data and latest-sequence tags.
    std::vector<std::pair<char, char>> streams{{msgDbKet, msgMaxSeqKey}};
    if (!c.cmd.empty()) streams.emplace_back(sysMsgDbKet, sysMsgMaxSeqKey);
    for (const char* t : texts) {
      auto m = Msg(t, c.cmd);
      ASSERT_TRUE(model->AddGroupNewMsg(m, false));
    }
    const std::string failedKey = StreamKey(group, c.failedMax);
    faulty->FailWhen([&](std::string_view op, std::string_view key) { return op == "Get" && key == failedKey; });
    auto fourth = Msg("fourth", c.cmd);
    auto r = model->AddGroupNewMsg(fourth, false);
    faulty->FailWhen(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), testing::kInjected);
    for (const auto& [data, max] : streams) {
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(Decoded(data, i).RawContent, texts[i - 1]);
      EXPECT_EQ(Stored(data, 4), "");
      EXPECT_EQ(inner->Get(StreamKey(group, max)).value(), utils::Int64ToBytes(3));
    }
    auto next = Msg("next", c.cmd);
    ASSERT_TRUE(model->AddGroupNewMsg(next, false));
    for (const auto& [data, max] : streams) {
      EXPECT_EQ(Decoded(data, 4).RawContent, "next");
      EXPECT_EQ(Stored(data, 5), "");
    }
  }
}

TEST_F(GroupMsgModelTest, ReadsBySequence) {
  Fill(1, 1500);
  auto list = model->GetMsgListBySeq(group, 1, 1500, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1000u);
  EXPECT_EQ(list->front().Score, 1);
  EXPECT_EQ(list->back().Score, 1000);
  EXPECT_EQ(list->back().UserMessage->Version, 1000u);

  const std::string gone = "1400";
  ASSERT_TRUE(inner->HDel(StreamKey(group, msgDbKet), std::span(&gone, 1)));
  auto around = model->GetMsgListBySeq(group, 1399, 1401, false);
  EXPECT_EQ(Scores(*around), (std::vector<int64_t>{1399, 1401}));
  auto by_seq = model->GetGroupNewMsgBySeq(group, 1399, 3);
  ASSERT_TRUE(by_seq);
  ASSERT_EQ(Scores(*by_seq), (std::vector<int64_t>{1399, 1400, 1401}));
  EXPECT_EQ((*by_seq)[1].UserMessage->RawContent, "");
  EXPECT_EQ((*by_seq)[1].UserMessage->Version, 1400u);

  auto index = model->GetGroupNewMsgIndex(group, 1498, 10);
  EXPECT_EQ(index->size(), 3u);
  EXPECT_TRUE(model->GetGroupNewSysMsgIndex(group, 0, 10)->empty());
  EXPECT_TRUE(model->GetMsgListBySeq(group, 1, 10, true)->empty());

  // Undecodable bytes are skipped by both readers (1200 was never cached).
  ASSERT_TRUE(inner->HSet(StreamKey(group, msgDbKet), "1200", "\x0a\x09"));
  EXPECT_EQ(model->GetGroupNewMsgBySeq(group, 1200, 1)->size(), 0u);
  EXPECT_EQ(Scores(*model->GetMsgListBySeq(group, 1199, 1201, false)), (std::vector<int64_t>{1199, 1201}));
  // A message overwritten under a cached sequence is served as cached.
  ASSERT_TRUE(inner->HSet(StreamKey(group, msgDbKet), "5", "\x0a\x09"));
  EXPECT_EQ(Scores(*model->GetMsgListBySeq(group, 4, 6, false)), (std::vector<int64_t>{4, 5, 6}));
}

TEST_F(GroupMsgModelTest, CopyAndBackup) {
  auto none = model->GetMsgListToCopy(group, 1, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNotFoundData);
  const ScorePair idx[] = {{1, "1"}, {2, "2"}};
  ASSERT_TRUE(inner->ZAdd(StreamKey(group, msgOrderDbKet), idx));
  auto hollow = model->GetMsgListToCopy(group, 1, 10);
  ASSERT_TRUE(hollow);
  EXPECT_TRUE(hollow->record.MsgList.empty());
  EXPECT_EQ(hollow->highest, 0);
  EXPECT_TRUE(hollow->fields.empty());
  EXPECT_EQ(hollow->record.MsgType, 2);

  Fill(1, 5);
  ASSERT_TRUE(inner->HSet(StreamKey(group, msgDbKet), "3", "as stored"));
  auto copy = model->GetMsgListToCopy(group, 2, 4);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->fields, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(copy->record.MsgList.at(1), "as stored");
  EXPECT_EQ(copy->highest, 4);

  ASSERT_TRUE(model->SetBackupStartIndex(text, 1, 3));
  EXPECT_EQ(model->GetBackupStartIndex(text).value(), 4);
  EXPECT_EQ(Scores(*model->GetMsgListBySeq(group, 1, 10, false)), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(model->SetBackupStartIndex(text, 5, 4).error(), kErrBackupRange);
  EXPECT_EQ(model->GetBackupStartIndex(text).value(), 4);

  // Clearing keeps the numbering.
  ASSERT_TRUE(model->SetGroupNewMsqSeq(group, 5));
  ASSERT_TRUE(model->DelGroupMsg(group));
  EXPECT_TRUE(model->GetMsgListBySeq(group, 1, 10, false)->empty());
  auto m = Msg("after");
  EXPECT_EQ(model->AddGroupNewMsg(m, false)->seq, 6);
  model->ClearGroupMsg(group);
  EXPECT_TRUE(model->GetGroupNewMsgIndex(group, 0, 10)->empty());
  EXPECT_EQ(model->GetGroupNewMsqSeq(group), 6);
  EXPECT_EQ(model->AddGroupNewMsgIndex(group).value(), 6);
  EXPECT_EQ(model->GetGroupNewMsgIndex(group, 0, 10)->size(), 1u);
}

TEST_F(GroupMsgModelTest, DeviceRecords) {
  const std::string member = B58String(NewTestAddr());
  Fill(1, 9);
  std::vector<ScorePair> pairs;
  for (int s = 1; s <= 9; ++s) pairs.push_back({s, std::to_string(s)});
  EXPECT_EQ(model->MachineAddMsg(text, member, "mid", pairs).value(), 9);
  const int64_t seqs[] = {7, 3, 5};
  model->MachineDelMsg(text, member, "mid", seqs);
  model->MachineDelMsg(text, member, "mid", {});
  auto left = model->MachineGetScoreDesc(text, member, "mid", 100);
  ASSERT_TRUE(left);
  std::vector<int64_t> scores;
  for (const auto& p : *left) scores.push_back(p.Score);
  EXPECT_EQ(scores, (std::vector<int64_t>{9, 8, 2, 1}));  // 4 and 6 went too
  EXPECT_EQ(model->MachineGetScoreDesc(text, member, "mid", 2)->size(), 2u);

  const ScorePair wanted[] = {{2, "2"}, {50, "50"}};
  auto msgs = model->MachineGetMsg(text, wanted);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].UserMessage->RawContent, "m2");
  EXPECT_TRUE(model->MachineGetMsg(text, {}).empty());

  EXPECT_EQ(model->GetMinIndexKey(text, member, true).value(), 0);
  ASSERT_TRUE(model->SetMinIndexKey(text, member, true, 12));
  EXPECT_EQ(model->GetMinIndexKey(text, member, true).value(), 12);
  EXPECT_EQ(model->GetMinIndexKey(text, member, false).value(), 0);

  EXPECT_FALSE(model->IsMemberDisturb(text, member));
  ASSERT_TRUE(model->SetMemberDisturb(text, member, true));
  EXPECT_TRUE(model->IsMemberDisturb(text, member));
  ASSERT_TRUE(model->SetMemberDisturb(text, member, false));
  EXPECT_FALSE(model->IsMemberDisturb(text, member));
}

TEST_F(GroupMsgModelTest, RemovedMemberDevices) {
  const std::string member = B58String(NewTestAddr()), other = B58String(NewTestAddr());
  const OfflineMemberMessage a{text, member, "mid", 1, 5}, b{text, member, "mid", 6, 9}, c{other, member, "mid", 2, 3};
  ASSERT_TRUE(model->SetGroupRemoveMemberMachine(a));
  ASSERT_TRUE(model->SetGroupRemoveMemberMachine(b));
  ASSERT_TRUE(model->SetGroupRemoveMemberMachine(c));
  auto stored = inner->HGet(member + "mid" + std::string(removeGroupMemberListKey), text);
  EXPECT_EQ(stored.value().value_or(""),
            "[{\"GroupId\":\"" + text + "\",\"MemberId\":\"" + member +
                "\",\"MachineId\":\"mid\",\"StartSeq\":1,\"EndSeq\":5},{\"GroupId\":\"" + text + "\",\"MemberId\":\"" +
                member + "\",\"MachineId\":\"mid\",\"StartSeq\":6,\"EndSeq\":9}]");
  auto all = model->LoadAllGroupRemoveMemberMachine(member, "mid");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  ASSERT_TRUE(model->RemoveGroupRemoveMemberMachine(member, "mid", text));
  EXPECT_EQ(model->LoadAllGroupRemoveMemberMachine(member, "mid").value(), std::vector<OfflineMemberMessage>{c});

  ASSERT_TRUE(inner->HSet(member + "mid" + std::string(removeGroupMemberListKey), "bad", "{"));
  EXPECT_EQ(model->LoadAllGroupRemoveMemberMachine(member, "mid")->size(), 1u);
  const OfflineMemberMessage onto_bad{"bad", member, "mid", 1, 1};
  EXPECT_FALSE(model->SetGroupRemoveMemberMachine(onto_bad));
}

TEST_F(GroupMsgModelTest, SharedModelsAndConcurrentAppends) {
  EXPECT_EQ(NewGroupMsgModel(text), NewGroupMsgModel(text));
  EXPECT_NE(NewGroupMsgModel(text), NewGroupMsgModel(B58String(NewTestAddr())));
  auto shared = NewGroupMsgModel(text);
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<int64_t> seqs;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto m = Msg("c");
        auto r = shared->AddGroupNewMsg(m, false);
        ASSERT_TRUE(r);
        std::lock_guard lock(mu);
        seqs.insert(r->seq);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seqs.size(), 100u);
  EXPECT_EQ(*seqs.rbegin(), 100);
}

}  // namespace
}  // namespace zelbim::imdb
