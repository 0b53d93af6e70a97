// Test stand-ins for the node side of the group layer: a key-agreement key
// and a network key of the test's choosing, a data-structure store in a
// temporary directory that can be closed and reopened (a restart), and a
// scripted renewal answer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/ledis/ledis.h"
#include "utils/testing/temp_dir.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im::testing {

struct FakeNode final : GroupNode {
  ::utils::ledis::DB* db = nullptr;
  bool keystore = true;
  bool throwOnKeyExchange = false;
  std::string dhPrivate = std::string(32, '\x07');
  std::string edPrivate = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x05'))->private_key;
  std::string edPublic = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x05'))->public_key;
  std::function<::utils::Result<go_protos::RespBase>(const go_protos::GroupMemberModel&)> renew;

  ::utils::ledis::DB* Db() const override { return db; }
  bool HasKeystore() const override { return keystore; }
  ::utils::Result<std::string> KeyExchange(std::string_view peer) const override {
    if (throwOnKeyExchange) throw std::runtime_error("key store fault");
    return crypt::KeyExchange(dhPrivate, peer);
  }
  ::utils::Result<rive2duraz::nodestore::IdInfo> Identity() const override {
    rive2duraz::nodestore::IdInfo id;
    id.Id = OwnAddress();
    id.EPuk = edPublic;
    const std::string c = DhPublic();
    std::copy(c.begin(), c.end(), id.CPuk.begin());
    return id;
  }
  ::utils::Result<std::string> Sign(std::string_view data) const override {
    if (!keystore) return ::utils::Fail(kErrKeystoreNil);
    return ::keystore::v1::crypto::Ed25519Sign(edPrivate, data);
  }
  ::utils::Result<go_protos::RespBase> CheckGroupMemberRetPwd(const go_protos::GroupMemberModel& m) const override {
    if (!renew) return ::utils::Fail(kErrNoRenewalSender);
    return renew(m);
  }

  std::string DhPublic() const {
    ::keystore::v1::crypto::Bytes32 k{};
    std::copy_n(dhPrivate.begin(), 32, k.begin());
    auto p = ::keystore::v1::crypto::X25519PublicKey(k);
    return std::string(reinterpret_cast<const char*>(p.data()), p.size());
  }
  std::string OwnAddress() const { return rive2duraz::nodestore::BuildAddr(edPublic); }
  std::string OwnB58() const { return rive2duraz::nodestore::address::B58String(OwnAddress()); }
};

inline GroupMember Member(std::string id, std::string curPuk) {
  GroupMember m;
  m.MemberId = std::move(id);
  m.CurPuk = std::move(curPuk);
  return m;
}

// A fresh store and secrets over a FakeNode; Restart closes the store,
// reopens it and starts with empty caches, as a new process would.
class GroupFixture : public ::testing::Test {
 protected:
  GroupFixture() : node_(std::make_shared<FakeNode>()) { Open(); }

  void Restart() {
    secrets_.reset();
    node_->db = nullptr;
    store_.reset();
    Open();
  }
  GroupSecrets& secrets() { return *secrets_; }

  ::utils::testutil::TempDir dir_{"groupsecrets"};
  std::shared_ptr<FakeNode> node_;
  std::unique_ptr<::utils::ledis::LedisDB> store_;
  std::unique_ptr<GroupSecrets> secrets_;

 private:
  void Open() {
    auto s = ::utils::ledis::CreateLedisDB(dir_.Sub("ledissdk"));
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
    node_->db = store_->GetDB();
    secrets_ = std::make_unique<GroupSecrets>(node_);
  }
};

}  // namespace zelbsdk::module::im::testing
