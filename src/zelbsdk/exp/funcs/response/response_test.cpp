#include "zelbsdk/exp/funcs/response/response.h"

#include <gtest/gtest.h>

#include "zelbim/protos/usermessage.pb.h"

namespace zelbsdk::exp::funcs::response {
namespace {

TEST(ResponseTest, WritersGiveTheFixedShape) {
  struct Case {
    const char* name;
    void (*write)(Reply&);
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"text", [](Reply& w) { OkText(w, "OK"); }, 200, R"({"code":200,"msg":"","data":"OK"})"},
      {"raw list", [](Reply& w) { Ok(w, "[1,2]"); }, 200, R"({"code":200,"msg":"","data":[1,2]})"},
      {"fail", [](Reply& w) { Fail(w, "invalid query input"); }, 400,
       R"({"code":500,"msg":"invalid query input","data":""})"},
      {"fail escapes", [](Reply& w) { Fail(w, "a\"<b>"); }, 400, R"({"code":500,"msg":"a\"\u003cb\u003e","data":""})"},
      {"record", [](Reply& w) {
         go_protos::OnlineMachineRcv r;
         r.Hash = "h";
         r.Type = 1;
         OkRecord(w, r);
       }, 200, R"({"code":200,"msg":"","data":{"hash":"h","type":1}})"},
      {"empty record", [](Reply& w) { OkRecord(w, go_protos::OnlineMachineRcv{}); }, 200,
       R"({"code":200,"msg":"","data":{}})"},
  };
  for (const auto& c : cases) {
    Reply w;
    w.status = 0;
    c.write(w);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.contentType, "text/plain; charset=utf-8") << c.name;
  }
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::response
